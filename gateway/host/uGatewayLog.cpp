/*
 * Writes the daily gateway log. Each event becomes one cleaned, TAB-separated line, appended under
 * FLogLock to the file of its local day unless that file has reached its byte cap. WriteRepeatable
 * first passes a hash of the four fields through a per-key one-minute window kept in FRepeats,
 * under the same lock. It then appends with half the cap. The worker callbacks route into Write
 * with the loopback peer.
 */
#include "gateway/host/uGatewayLog.h"

#include "core/uClock.h"
#include "core/uPeerAddress.h"
#include "core/uText.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkerPeer = "127.0.0.1";

// LogSafeText blanks CR, LF and TAB, and the result is then cut to 300 characters.
std::string CleanField(std::string_view text) { return CutChars(LogSafeText(text, "\r\n\t"), kGatewayLogFieldChars); }

fs::path DayFile(const fs::path& directory, const TLocalDateTime& at) {
  return directory / ("orvane-" + FormatLocalDate8(at) + ".log");
}

// A missing or unreadable file gives an error and counts as below the cap, so the first line of a
// day is written.
bool DayFileHolds(const fs::path& file, std::uintmax_t bytes) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return !ec && size >= bytes;
}

// The peer is normalised before cleaning, so equal addresses in different spellings log alike.
std::string LineAt(const TLocalDateTime& at, std::string_view event, std::string_view peerIP, std::string_view computer,
                   std::string_view detail) {
  return FormatLocalDateTime(at, true) + "\t" + CleanField(event) + "\t" + CleanField(NormalizePeerIP(peerIP)) + "\t" +
         CleanField(computer) + "\t" + CleanField(detail) + "\r\n";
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
  Append(event, peerIP, computer, detail, kGatewayLogDayCapBytes);
}

void TGatewayLog::WriteRepeatable(std::string_view event, std::string_view peerIP, std::string_view computer,
                                  std::string_view detail) {
  try {
    std::string text;
    // Each field ends with a NUL, so ("ab","c") and ("a","bc") hash from different texts.
    for (std::string_view part : {event, peerIP, computer, detail}) (text += part) += '\0';
    // Only the hash is kept, so two different lines with equal hashes share one counter.
    const size_t key = std::hash<std::string>()(text);
    std::optional<uint64_t> suppressed;
    {
      TMutexLock lock(FLogLock);
      suppressed = PassRepeatLocked(key);
    }
    if (!suppressed) return;
    const std::string counted =
        *suppressed == 0 ? std::string(detail) : std::string(detail) + " suppressed=" + std::to_string(*suppressed);
    // Half of 5,242,880 is 2,621,440 bytes. Past that, repeatable lines stop while Write still has
    // room.
    Append(event, peerIP, computer, counted, kGatewayLogDayCapBytes / 2);
  } catch (...) {
  }
}

// Ticks are subtracted unsigned. Trace: a first line at 0 ms is stored as {0,0} and written. Lines
// at 10,000 and 20,000 ms raise Suppressed to 2 and are dropped. A line at 61,000 ms finds the
// window expired, returns 2 and restarts at {61000,0}.
std::optional<uint64_t> TGatewayLog::PassRepeatLocked(size_t key) {
  const uint64_t now = TickMs();
  const auto expired = [now](const TRepeat& repeat) { return now - repeat.WindowStart >= kGatewayLogRepeatWindowMs; };
  auto found = FRepeats.find(key);
  if (found == FRepeats.end()) {
    // With the table full, expired keys are purged first. If it is still full, the new key's line
    // is dropped and not counted anywhere.
    if (FRepeats.size() >= kGatewayLogRepeatKeys)
      std::erase_if(FRepeats, [&](const auto& entry) { return expired(entry.second); });
    if (FRepeats.size() >= kGatewayLogRepeatKeys) return std::nullopt;
    FRepeats.emplace(key, TRepeat{now, 0});
    return 0;
  }
  TRepeat& repeat = found->second;
  if (!expired(repeat)) {
    ++repeat.Suppressed;
    return std::nullopt;
  }
  const uint64_t suppressed = repeat.Suppressed;
  repeat = TRepeat{now, 0};
  return suppressed;
}

void TGatewayLog::Append(std::string_view event, std::string_view peerIP, std::string_view computer,
                         std::string_view detail, std::uintmax_t dayCap) {
  try {
    const TLocalDateTime now = LocalNow();
    const std::string line = LineAt(now, event, peerIP, computer, detail);
    const fs::path file = DayFile(FDirectory, now);
    TMutexLock lock(FLogLock);
    std::error_code ec;
    fs::create_directories(FDirectory, ec);
    // The size is read under the lock, so concurrent appenders see each other's growth. A line
    // that crosses the cap is still written whole, so the file may exceed it by up to one line.
    if (DayFileHolds(file, dayCap)) return;
    AppendToFile(file, line);
  } catch (...) {
    // A log that cannot be written must never disturb a request or a worker.
  }
}

// Worker lines carry the loopback peer and an empty computer.
TWorkerLogProc TGatewayLog::WorkerProc() {
  return [this](const std::string& event, const std::string& detail) { Write(event, kWorkerPeer, "", detail); };
}

TWorkerComputerLogProc TGatewayLog::WorkerComputerProc() {
  return [this](const std::string& event, const std::string& computer, const std::string& detail) {
    Write(event, kWorkerPeer, computer, detail);
  };
}
