/*
 * Formats each message as a service log line and writes it to the given console stream, then
 * appends it with CR LF to the service log without rotation. Proc hands this same path to the
 * updater.
 */
#include "gateway/host/uConsoleLog.h"

TConsoleLog::TConsoleLog(const std::filesystem::path& programDir, std::ostream& console)
    : FProgramDir(programDir), FConsole(console) {}

void TConsoleLog::Log(const std::string& message) {
  try {
    const std::string line = FormatServiceLogLine(message);
    TMutexLock lock(FLock);
    // A failing console write is swallowed on its own, so the file append still runs.
    try {
      FConsole << line << '\n' << std::flush;
    } catch (...) {
    }
    AppendServiceLogLine(FProgramDir, line + "\r\n", false);
  } catch (...) {
  }
}

TUpdateLogProc TConsoleLog::Proc() {
  return [this](const std::string& line) { Log(line); };
}
