#include "control/uControlMain.h"

int main(int argc, char** argv) { return ControlMain(argc, argv); }
