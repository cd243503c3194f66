/*
 * Hands the command line to RunControlCentre and exits with its returned status.
 */
#include "control/uControlEntry.h"

int main(int argc, char** argv) { return RunControlCentre(argc, argv); }
