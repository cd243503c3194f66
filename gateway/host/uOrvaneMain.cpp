/*
 * Defines the program entry OrvaneMain, which ignores its arguments and returns exit code 0.
 */
#include "gateway/host/uOrvaneMain.h"

int OrvaneMain(int, char**) { return 0; }
