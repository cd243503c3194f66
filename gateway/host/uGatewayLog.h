#pragma once
// The daily gateway log, logs/orvane-yyyymmdd.log under the program directory (local
// date at the time of writing): one TAB-separated line per gateway event with time,
// event, peer, computer and detail. Each field is made one-line strict UTF-8 (CR, LF and
// TAB become blanks, other control characters and invalid bytes U+FFFD) and cut to 300
// characters. A day's file stops growing at 5 MiB (further lines of that day are dropped);
// it is never rotated. Lines that any client can repeat at will (refusals) are thinned out
// and stop at half that size, so a flood cannot crowd out the other events. Writing never
// raises; one lock per log serialises the writers (HTTP connection threads and every
// worker thread).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/uMutex.h"

// Log callbacks handed to the workers; their lines carry the peer "127.0.0.1".
using TWorkerLogProc = std::function<void(const std::string& event, const std::string& detail)>;
using TWorkerComputerLogProc =
    std::function<void(const std::string& event, const std::string& computer, const std::string& detail)>;

inline constexpr size_t kGatewayLogFieldChars = 300;
inline constexpr std::uintmax_t kGatewayLogDayCapBytes = 5242880;
// Repeatable lines: one per key per this many ms, at most this many keys followed at once.
inline constexpr uint64_t kGatewayLogRepeatWindowMs = 60000;
inline constexpr size_t kGatewayLogRepeatKeys = 4096;

// The log line of one event, CR LF included, stamped with the current local time.
std::string FormatGatewayLogLine(std::string_view event, std::string_view peerIP, std::string_view computer,
                                 std::string_view detail);

class TGatewayLog {
 public:
  explicit TGatewayLog(const std::filesystem::path& programDir);
  TGatewayLog(const TGatewayLog&) = delete;
  TGatewayLog& operator=(const TGatewayLog&) = delete;

  void Write(std::string_view event, std::string_view peerIP, std::string_view computer, std::string_view detail);
  // A line that a client can make the gateway repeat at will (a refusal). Of the lines with
  // the same event, peer, computer and detail, one is written per minute (ticks); the ones
  // in between are only counted, and the next line written carries their number as
  // " suppressed=N" after the detail. While 4096 keys are followed within their minute, new
  // keys are dropped. Nothing of this kind is written once the day's file holds half its cap.
  void WriteRepeatable(std::string_view event, std::string_view peerIP, std::string_view computer,
                       std::string_view detail);
  // Callbacks bound to this log (valid while it lives), for the workers.
  TWorkerLogProc WorkerProc();
  TWorkerComputerLogProc WorkerComputerProc();
  // The file of the current local day.
  std::filesystem::path CurrentFile() const;

 private:
  struct TRepeat {
    uint64_t WindowStart = 0;  // tick of the last line written
    uint64_t Suppressed = 0;   // lines counted since
  };
  void Append(std::string_view event, std::string_view peerIP, std::string_view computer, std::string_view detail,
              std::uintmax_t dayCap);
  // The lines suppressed before this one, or nullopt when this one is suppressed too.
  std::optional<uint64_t> PassRepeatLocked(size_t key) REQUIRES(FLogLock);

  TMutex FLogLock;                                                    // serialises the appends and guards FRepeats
  std::filesystem::path FDirectory;                                   // the logs folder
  std::unordered_map<size_t, TRepeat> FRepeats GUARDED_BY(FLogLock);  // by hash of the line's fields
};
