#include "gui/theme.h"
