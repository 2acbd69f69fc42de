/*
 * Hands the process arguments to korvane::main and returns its exit status.
 */
#include "main/app.h"

int main(int argc, char** argv)
{
    return korvane::main(argc, argv);
}
