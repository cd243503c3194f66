#pragma once
// The daily gateway log, logs/orvane-yyyymmdd.log under the program directory (local
// date at the time of writing): one TAB-separated line per gateway event with time,
// event, peer, computer and detail. Each field is cleaned of CR, LF and TAB and cut to
// 300 characters. A day's file stops growing at 5 MiB (further lines of that day are
// dropped); it is never rotated. Writing never raises; one lock per log serialises the
// writers (HTTP connection threads and every worker thread).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// Log callbacks handed to the workers; their lines carry the peer "127.0.0.1".
using TWorkerLogProc = std::function<void(const std::string& event, const std::string& detail)>;
using TWorkerComputerLogProc =
    std::function<void(const std::string& event, const std::string& computer, const std::string& detail)>;

inline constexpr size_t kGatewayLogFieldChars = 300;
inline constexpr std::uintmax_t kGatewayLogDayCapBytes = 5242880;

// The log line of one event, CR LF included, stamped with the current local time.
std::string FormatGatewayLogLine(std::string_view event, std::string_view peerIP, std::string_view computer,
                                 std::string_view detail);

class TGatewayLog {
 public:
  explicit TGatewayLog(const std::filesystem::path& programDir);
  TGatewayLog(const TGatewayLog&) = delete;
  TGatewayLog& operator=(const TGatewayLog&) = delete;

  void Write(std::string_view event, std::string_view peerIP, std::string_view computer,
             std::string_view detail);
  // Callbacks bound to this log (valid while it lives), for the workers.
  TWorkerLogProc WorkerProc();
  TWorkerComputerLogProc WorkerComputerProc();
  // The file of the current local day.
  std::filesystem::path CurrentFile() const;

 private:
  std::mutex FLogLock;
  std::filesystem::path FDirectory;  // the logs folder
};
