#pragma once
// Entry of the gateway program: chooses console mode (-run), control-centre launch or
// service mode from the command line and the session, and runs it. Returns the exit code.
#include <string>
#include <vector>

enum class TRunMode { Console, LaunchControlCentre, Service };

// "-run" or "/run" in any letter case → console mode; otherwise, started by hand in a
// graphical session and not by the service manager → only launch the control centre;
// otherwise the service.
TRunMode ChooseRunMode(const std::vector<std::string>& args, bool interactiveDesktop, bool underServiceManager);

int OrvaneMain(int argc, char** argv);
