#pragma once
// How the benchmark's server processes are driven by their scripts: SIGTERM or SIGINT stops
// them, SIGUSR1 asks for a status line.
#include <signal.h>

#include <functional>

// Blocks the control signals in every thread (threads started later inherit the mask), so
// that only WaitForStop receives them. Call before any thread starts.
sigset_t BlockControlSignals();
// Waits on the calling thread: SIGUSR1 runs `status`, any other control signal returns.
void WaitForStop(const sigset_t& signals, const std::function<void()>& status);
