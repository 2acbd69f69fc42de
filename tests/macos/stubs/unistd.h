// The system's unistd.h, and what macOS's declares besides: getpeereid, which
// glibc lacks.
#pragma once

#include_next <unistd.h>

extern "C" int getpeereid(int socket, uid_t* user, gid_t* group);
