#pragma once

// Entry of the control centre program. Returns the exit code.
int ControlMain(int argc, char** argv);
