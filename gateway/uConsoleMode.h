#pragma once
// Console mode ("Orvane -run"): the gateway in the foreground of a terminal, for diagnosis.
// Log lines go to the terminal and to the service log; Ctrl+C (or SIGTERM, or closing the
// terminal) stops it. A failed start shows the error and waits for Enter.
#include <filesystem>
#include <istream>
#include <ostream>

// Runs console mode in `programDir` until stopped; returns the process exit code (0 after
// a normal stop, 1 after a failed start). `in` is read for the Enter after a failure.
int RunConsoleMode(const std::filesystem::path& programDir, std::istream& in, std::ostream& out);
