#pragma once
// Running a system tool (systemctl, nft) and collecting what it printed. The program is
// looked up on PATH and started with an argument vector, never through a shell.
//
// Thread safety: safe to call from any number of threads at once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/uErrors.h"

struct TCommandResult {
  int ExitCode = -1;   // the exit status; -1 when the program was ended by a signal
  std::string Output;  // standard output
  std::string Errors;  // standard error
};

// Starts `program` with `args`, writes `input` to its standard input and closes it, and
// waits for the end, at most `timeoutMs` (then the program is killed and EOSError raised).
// Raises EOSError when the program cannot be started (not found on PATH, not executable).
TCommandResult RunCommand(const std::string& program, const std::vector<std::string>& args, std::string_view input = {},
                          uint32_t timeoutMs = 60000);
