#pragma once

// Entry of the gateway program: chooses console mode (-run), control-centre launch or
// service mode from the command line and the session, and runs it. Returns the exit code.
int OrvaneMain(int argc, char** argv);
