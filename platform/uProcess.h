#pragma once
// Facts about this process and machine.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The folder of the running executable (where Orvane.ini and the state folders live).
std::filesystem::path ProgramDirectory();
std::filesystem::path ExecutablePath();
int64_t CurrentProcessId();
// The environment variable COMPUTERNAME when set, else the host name.
std::string ComputerName();
// True when started from an interactive (graphical) desktop session.
bool IsInteractiveDesktopSession();
// Starts `program` with `args` detached from this process, `workDir` as its working folder.
// Never passes anything through a shell. Returns false when it could not be started.
// `quiet`: the program's stdin, stdout and stderr go to /dev/null instead of ours.
bool StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& workDir, bool quiet = false);
// The machine-wide program-data folder: the environment variable ProgramData when set
// (and not empty), else /var/lib.
std::filesystem::path ProgramDataDirectory();
