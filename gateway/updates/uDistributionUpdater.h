#pragma once
// The distribution updater keeps the store's copies of every software component current.
// From its own thread, at once and then every UpdateIntervalMinutes (after failures with a
// back-off of 60 s doubling up to the interval), it asks the cloud component by component
// ("/pc-update/check") whether a newer version exists, downloads the package from the
// cloud root (at most 300 MiB), verifies it completely, and publishes it:
//   Tillmere, Tovrin, Chimeon, Benchwick  unpacked into the component's distribution
//                                         folder, which replaces the old one
//   Sonvire                               only recorded (the package itself is served)
//   Orvane                                unpacked into a stage and handed to the updater
//                                         script, which replaces the running service
// and records it ("<component>.latest.json") for the LAN update endpoints. Each step is
// reported to the cloud ("/pc-update/status") and logged as an UPDATE_… service-log line.
// It also keeps every component's INI file (gateway address, port, keys) current.
//
// A package that fails verification is deleted and its SHA-256 remembered with the reason
// for the life of the process: it is neither downloaded nor verified again.
//
// Thread safety: Start and Stop from one controlling thread; RunCycle from one thread at a
// time (the worker, or a test without a worker).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/uJson.h"
#include "core/uMutex.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/host/uConfig.h"
#include "gateway/host/uServiceLog.h"  // TUpdateLogProc
#include "gateway/updates/uPackageVerify.h"
#include "gateway/updates/uReleaseKeys.h"
#include "platform/uFileSystem.h"
#include "platform/uWorkerThread.h"

inline constexpr const char* kUpdateCheckPath = "/pc-update/check";
inline constexpr const char* kUpdateStatusPath = "/pc-update/status";
inline constexpr const char* kUpdateDownloadPrefix = "/pc-update/download?";
inline constexpr uint64_t kUpdatePackageLimit = 300ull * 1024 * 1024;
// From this version code on a gateway package must bring its control centre along.
inline constexpr int64_t kLastGatewayCodeWithoutControlCentre = 20377;
// The gateway's and the control centre's program files in a gateway package.
inline constexpr const char* kGatewayProgramFile = "Orvane";
inline constexpr const char* kControlCentreProgramFile = "Orvanedesk";

// A verified gateway package unpacked for the updater script.
struct TGatewayUpdate {
  std::filesystem::path Stage;       // the unpacked package
  std::filesystem::path InstallDir;  // the program directory
  int64_t VersionCode = 0;
  std::string Version;
};

struct TUpdaterOptions {
  std::filesystem::path ProgramDir;   // holds "updates", the version files, the folders
  std::filesystem::path ExtraCaFile;  // trusted for cloud calls besides the system store
  // Adds the gateway's identity headers to every cloud call and download (may be empty).
  TInstanceHeadersProc IdentityHeaders;
  std::vector<TReleaseKey> Keys;  // empty: ReleaseKeys()
  // The gateway PC's LAN address for the component INI files (may return "").
  std::function<std::string()> LocalIP;
  // Where a gateway package is staged; empty: the system's temporary folder.
  std::filesystem::path TempDir;
  // Starts the updater script for a staged gateway package; false when it could not be
  // started. Empty: StartGatewayUpdater of uUpdaterScript.
  std::function<bool(const TGatewayUpdate&)> StartGatewayUpdater;
  // Waits between cycles and between rename tries; false ends the wait because the
  // updater stops. Empty: the worker's stop-aware wait.
  std::function<bool(uint32_t ms)> Wait;
  TFileSystem* Files = nullptr;  // empty: the real file system
};

class TDistributionUpdater {
 public:
  TDistributionUpdater(const TOrvaneConfig& config, TUpdateLogProc log, TUpdaterOptions options);
  ~TDistributionUpdater();  // Stop
  TDistributionUpdater(const TDistributionUpdater&) = delete;
  TDistributionUpdater& operator=(const TDistributionUpdater&) = delete;

  // Starts the thread unless it runs.
  void Start();
  // Asks the thread to stop (aborting a download), waits for it and frees it.
  void Stop();

  // One cycle on the calling thread: the folders and INI files, then every component in
  // order. True when every component completed (an update, nothing to do, or a cloud that
  // does not know the seat-machine component yet).
  bool RunCycle();

  // The wait after `failures` failed cycles in a row: the interval without failures, else
  // min(60 s × 2^(failures − 1, at most 6), interval).
  static uint32_t RetryWaitMs(int failures, uint32_t intervalMs);

 private:
  struct TCurrent {
    int64_t Code = 0;
    std::string Version;
  };
  struct TOffer {
    std::string Url;
    std::string Sha256;
    std::string Version;
    int64_t Code = 0;
  };

  void Execute();
  void PrepareFolders();
  void UpdateComponent(const std::string& component);
  std::optional<TOffer> CheckForUpdate(const std::string& component, const TCurrent& current);
  TCurrent CurrentVersion(const std::string& component) const;
  void Download(const std::string& component, const TOffer& offer, const std::filesystem::path& package);
  void PublishDistributed(const std::string& component, const TOffer& offer, const std::filesystem::path& package,
                          const TPackageVerdict& verdict);
  void PublishVoicePack(const TOffer& offer, const std::filesystem::path& package);
  void PublishGateway(const TOffer& offer, const std::filesystem::path& package, const TPackageVerdict& verdict);
  void WritePublicationRecord(const std::string& component, const TOffer& offer, const std::filesystem::path& package);
  void ReportStatus(const std::string& component, const TCurrent& current, const std::string& state,
                    const std::string& message);
  TJsonValue StampedBody(const std::string& component, const TCurrent& current) const;
  bool Wait(uint32_t ms);
  bool StopRequested() const { return FStopRequested.load(std::memory_order_acquire); }
  void Log(const std::string& line) const;
  std::string Address() const;

  const TOrvaneConfig FConfig;
  const TUpdateLogProc FLog;
  TUpdaterOptions FOptions;
  const std::filesystem::path FRoot;
  const std::filesystem::path FUpdatesDir;
  TFileSystem& FFiles;
  std::atomic<bool> FStopRequested{false};

  mutable TMutex FRejectedLock;
  // Package SHA-256 → why it was refused; lives for the process.
  std::map<std::string, std::string> FRejected GUARDED_BY(FRejectedLock);

  std::unique_ptr<TWorkerThread> FWorker;  // last: joined before the rest goes
};
