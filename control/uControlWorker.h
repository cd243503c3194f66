#pragma once
// The control centre's one background thread. Everything that may block — querying and
// changing the gateway service, the firewall rule, the signed status snapshot of the
// running gateway, reading logs — runs here, so the window never waits.
//
// The window's contract (what it may rely on):
// - One job at a time. Submit returns false, and changes nothing, while a job runs or while
//   the result of the last job has not been taken; otherwise the job is accepted and Busy()
//   is true until the job has finished.
// - Poll TakeResult from the window's thread (the window's timer): it returns the finished
//   job's result once and then "" until the next job finishes. Busy() turns false when the
//   result is stored, so a window that sees !Busy() and an empty TakeResult() has nothing
//   waiting.
// - Mutating() is true while a job other than "poll" and "logs" runs.
// - A result is one JSON text (pure ASCII). ParseControlResult turns it into
//   TControlResult; absent members stay empty. A failed job yields only {"error":…}.
//   Every text in a result (error, status_error, logs, instance_last) has passed the
//   secret redaction already; "status" is the gateway's verified snapshot, unchanged.
// - Submit, TakeResult, Busy and Mutating are safe from any thread; the window calls them
//   from its own. The destructor waits for a running job to finish.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/uJson.h"
#include "core/uMutex.h"
#include "platform/uWorkerThread.h"

class TServiceControl;
class TFirewall;
class TFileSystem;

// Job names.
inline constexpr std::string_view kJobPoll = "poll";
inline constexpr std::string_view kJobLogs = "logs";
inline constexpr std::string_view kJobInstall = "install";
inline constexpr std::string_view kJobStart = "start";
inline constexpr std::string_view kJobStop = "stop";
inline constexpr std::string_view kJobRestart = "restart";
inline constexpr std::string_view kJobUninstall = "uninstall";
inline constexpr std::string_view kJobFirewall = "firewall";

// One job as the window submits it.
struct TControlJob {
  std::string Job;      // one of the job names above
  std::string Query;    // search text of the machine list
  std::string LogName;  // log file of the logs folder to read, or empty
  int32_t Page = 1;     // page of the machine list
};

// The "service" member of a result.
struct TControlServiceView {
  std::string Text;  // state label
  std::string Name;  // service name found, empty when none
  int64_t Pid = 0;
  int64_t State = 0;  // 1 stopped, 2 starting, 3 stopping, 4 running; 0 not installed
  bool Installed = false;
  bool Owned = false;  // runs this directory's gateway program
};

// A job's result; the members in the order they are written.
struct TControlResult {
  std::string Job;
  std::optional<std::string> Operation;  // message of a service or firewall job
  std::optional<TControlServiceView> Service;
  std::optional<std::string> InstanceLast;  // "上次登记记录：\r\n" + start of instance-status.txt
  std::optional<TJsonValue> Status;         // the verified snapshot of the running gateway
  std::optional<std::string> StatusError;   // why there is no snapshot
  std::optional<std::string> Logs;          // tail of the chosen log
  std::optional<std::string> Error;         // set alone when the job failed
};

// The JSON text of a result (pure ASCII, members in order, absent members left out).
std::string WriteControlResult(const TControlResult& result);
// The result of a JSON text written by WriteControlResult; raises EJsonError otherwise.
TControlResult ParseControlResult(std::string_view json);

// What the worker touches of the machine. Empty members mean the real ones; tests pass
// fakes. The pointed-to objects must outlive the worker.
struct TControlSystem {
  TServiceControl* Services = nullptr;
  TFirewall* Firewall = nullptr;
  TFileSystem* Files = nullptr;
  std::function<bool()> IsElevated;
};

class TControlWorker {
 public:
  // Starts the thread at once. `directory` is the program directory (Orvane, Orvane.ini,
  // logs/, instance-status.txt).
  explicit TControlWorker(std::filesystem::path directory, TControlSystem system = {});
  // Waits for a running job to finish, then ends the thread.
  virtual ~TControlWorker();
  TControlWorker(const TControlWorker&) = delete;
  TControlWorker& operator=(const TControlWorker&) = delete;

  bool Submit(const TControlJob& job) EXCLUDES(FLock);
  std::string TakeResult() EXCLUDES(FLock);
  bool Busy() const EXCLUDES(FLock);
  bool Mutating() const EXCLUDES(FLock);

  const std::filesystem::path& Directory() const { return FDirectory; }

 protected:
  // The body of one job on the worker thread; raises on failure (the thread turns that
  // into {"error":…}). A subclass that overrides it must call StopThread() first in its
  // own destructor.
  virtual TControlResult RunJob(const TControlJob& job);
  void StopThread() { FThread.Shutdown(); }

 private:
  void Execute();

  const std::filesystem::path FDirectory;
  const TControlSystem FSystem;

  mutable TMutex FLock;
  TControlJob FJob GUARDED_BY(FLock);
  bool FPending GUARDED_BY(FLock) = false;  // submitted, not yet taken up by the thread
  std::string FResult GUARDED_BY(FLock);
  bool FBusy GUARDED_BY(FLock) = false;

  TWorkerThread FThread;  // last: joined before the fields above go
};
