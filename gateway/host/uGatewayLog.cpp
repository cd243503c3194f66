#include "gateway/host/uGatewayLog.h"

#include "core/uClock.h"
#include "core/uText.h"
#include "core/uPeerAddress.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkerPeer = "127.0.0.1";

std::string CleanField(std::string_view text) {
  std::string clean(text);
  for (char& c : clean)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return CutChars(clean, kGatewayLogFieldChars);
}

fs::path DayFile(const fs::path& directory, const TLocalDateTime& at) {
  return directory / ("orvane-" + FormatLocalDate8(at) + ".log");
}

bool DayFileFull(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return !ec && size >= kGatewayLogDayCapBytes;
}

std::string LineAt(const TLocalDateTime& at, std::string_view event, std::string_view peerIP,
                   std::string_view computer, std::string_view detail) {
  return FormatLocalDateTime(at, true) + "\t" + CleanField(event) + "\t" + CleanField(NormalizePeerIP(peerIP)) +
         "\t" + CleanField(computer) + "\t" + CleanField(detail) + "\r\n";
}

}  // namespace

std::string FormatGatewayLogLine(std::string_view event, std::string_view peerIP, std::string_view computer,
                                 std::string_view detail) {
  return LineAt(LocalNow(), event, peerIP, computer, detail);
}

TGatewayLog::TGatewayLog(const fs::path& programDir) : FDirectory(programDir / "logs") {}

fs::path TGatewayLog::CurrentFile() const { return DayFile(FDirectory, LocalNow()); }

void TGatewayLog::Write(std::string_view event, std::string_view peerIP, std::string_view computer,
                        std::string_view detail) {
  try {
    const TLocalDateTime now = LocalNow();
    const std::string line = LineAt(now, event, peerIP, computer, detail);
    const fs::path file = DayFile(FDirectory, now);
    std::lock_guard lock(FLogLock);
    std::error_code ec;
    fs::create_directories(FDirectory, ec);
    if (DayFileFull(file)) return;
    AppendToFile(file, line);
  } catch (...) {
    // A log that cannot be written must never disturb a request or a worker.
  }
}

TWorkerLogProc TGatewayLog::WorkerProc() {
  return [this](const std::string& event, const std::string& detail) { Write(event, kWorkerPeer, "", detail); };
}

TWorkerComputerLogProc TGatewayLog::WorkerComputerProc() {
  return [this](const std::string& event, const std::string& computer, const std::string& detail) {
    Write(event, kWorkerPeer, computer, detail);
  };
}
