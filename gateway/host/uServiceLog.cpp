/*
 * Appends lines to the single service log file under one process-wide lock. The optional rotation
 * renames a file over 2 MiB to ".1", replacing the older copy. The message helpers stamp the local
 * time and add CR LF before handing the line to AppendServiceLogLine.
 */
#include "gateway/host/uServiceLog.h"

#include "core/uClock.h"
#include "core/uMutex.h"
#include "core/uText.h"
#include "platform/uFiles.h"
#include "platform/uProcess.h"

namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use and shared by every caller in the process.
TMutex& ServiceLogLock() {
  static TMutex lock;
  return lock;
}

void RotateWhenFull(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // A missing file, or one of exactly 2,097,152 bytes, is left alone; only larger files rotate.
  // Errors of remove and rename are ignored, and the append follows either way.
  if (ec || size <= kServiceLogRotateBytes) return;
  fs::path older = file;
  older += ".1";
  fs::remove(older, ec);
  fs::rename(file, older, ec);
}

}  // namespace

fs::path ServiceLogPath(const fs::path& programDir) { return programDir / "logs" / "orvane-service.log"; }

std::string FormatServiceLogLine(std::string_view message) {
  return FormatLocalDateTime(LocalNow(), true) + "\t" + LogSafeText(message, "\r\n");
}

void AppendServiceLogLine(const fs::path& programDir, std::string_view lineWithEnd, bool rotate) {
  try {
    const fs::path file = ServiceLogPath(programDir);
    TMutexLock lock(ServiceLogLock());
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // The console log passes false, so its appends never rotate.
    if (rotate) RotateWhenFull(file);
    AppendToFile(file, lineWithEnd);
  } catch (...) {
    // A log that cannot be written must never stop the gateway.
  }
}

void WriteServiceLogAt(const fs::path& programDir, const std::string& message) {
  try {
    AppendServiceLogLine(programDir, FormatServiceLogLine(message) + "\r\n", true);
  } catch (...) {
  }
}

void WriteServiceLog(const std::string& message) {
  try {
    WriteServiceLogAt(ProgramDirectory(), message);
  } catch (...) {
  }
}
