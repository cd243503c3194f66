#pragma once
// The presence monitor: the gateway's picture of which seat PCs run the seat client.
//
// Every heartbeat of a seat (and every accepted seat registration) refreshes one machine
// record. The monitor's thread wakes every 20 s, probes the machines whose heartbeats
// stopped more than "minutes" ago (3 at start, then as the cloud says, 1..30), turns a
// machine that fails two probes in a row into an offline event, silently drops one that
// still answers after 30 minutes without heartbeats, and reports the picture to the cloud
// ("/pc-presence"): at once while events are pending, every 30 s or so while anything is
// known, otherwise every 5 minutes. The answer tunes "minutes" and hands the reach sweep
// its inventory. Events live until a report carried them or 15 minutes passed. Nothing is
// stored on disk.
//
// Lock order: the monitor's lock may be held while asking the sweep for Count and
// NamedCount, never the other way round; probes and cloud calls run without the lock.
//
// Thread safety: Heartbeat, IsTracked, ControlSnapshot and the accessors may be called from
// any thread. SetSweep, SetProbe and SetCycleMs are set up before Start. RunCycle,
// CheckMisses and SendReport are the thread's own steps; call them directly only while the
// thread is not running.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/uJson.h"
#include "core/uMutex.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/host/uConfig.h"
#include "gateway/presence/uReachSweep.h"
#include "platform/uWorkerThread.h"

// (event, computer, detail); whatever it raises is swallowed.
using TPresenceLog =
    std::function<void(const std::string& event, const std::string& computer, const std::string& detail)>;

inline constexpr size_t kPresenceMaxMachines = 2000;
inline constexpr uint32_t kPresenceCycleMs = 20000;
inline constexpr uint64_t kPresenceTrackedMs = 120000;      // heartbeat age of a tracked seat
inline constexpr uint64_t kPresenceStaleMs = 1800000;       // silent but answering: removed
inline constexpr uint64_t kPresenceEventLifeMs = 900000;    // offline events, reported or not
inline constexpr uint64_t kPresenceReportGapMs = 30000;     // while anything is known
inline constexpr uint64_t kPresenceQuietReportMs = 300000;  // while nothing is known
inline constexpr int64_t kPresenceDefaultMinutes = 3;
inline constexpr int64_t kPresenceMaxIdleSeconds = 34560000;  // 400 days
inline constexpr const char* kPresencePath = "/pc-presence";
// The answer carries the whole inventory (2000 machines, 500 names) and is read in full.
inline constexpr uint64_t kPresenceAnswerLimitBytes = 8 * 1024 * 1024;

// One seat.
struct TPresenceRec {
  std::string Computer;  // as reported (trimmed), or the IP when no name is known
  std::string IP;
  std::string Mac;
  std::string NetGateway;
  std::string BootAt;
  std::string Version;
  std::chrono::system_clock::time_point FirstSeen{};
  std::chrono::system_clock::time_point LastSeen{};
  std::chrono::system_clock::time_point InputAt{};  // last user input; valid with HasInput
  bool HasInput = false;
  bool HasLockScr = false;
  bool LockScr = false;
  uint64_t LastTick = 0;  // tick of the last heartbeat
  int Misses = 0;         // failed probes in a row since the heartbeats stopped
};

// An offline event waiting to be reported.
struct TPresenceEvent {
  std::string Key;  // lower-case GUID with hyphens
  std::string Computer;
  std::string IP;
  std::chrono::system_clock::time_point Since{};  // FirstSeen of the machine
  std::chrono::system_clock::time_point LastSeen{};
  std::chrono::system_clock::time_point OfflineAt{};
  uint64_t CreatedTick = 0;
};

class TPresenceMonitor {
 public:
  // Keeps a copy of `config` (NetBarId, BackendClientSecret); reports go through `cloud`,
  // which must outlive the monitor. No thread runs yet.
  TPresenceMonitor(const TOrvaneConfig& config, TPresenceLog log, const TCloudClient& cloud);
  ~TPresenceMonitor();  // Shutdown
  TPresenceMonitor(const TPresenceMonitor&) = delete;
  TPresenceMonitor& operator=(const TPresenceMonitor&) = delete;

  // Starts the thread. Once; not after Shutdown.
  void Start();
  // Ends the thread and waits for it. Idempotent.
  void Shutdown();

  // The reach sweep fed and read by the reports (not owned; may stay unset). It must
  // outlive the monitor's thread.
  void SetSweep(TReachSweep* sweep) { FSweep = sweep; }
  TReachSweep* Sweep() const { return FSweep; }
  // The probe of silent machines; the LAN probe by default.
  void SetProbe(TReachProbe probe) { FProbe = std::move(probe); }
  void SetCycleMs(uint32_t ms) { FCycleMs = ms; }

  // A heartbeat of the seat `computer` from peer `ip`. `idle` (seconds since the last
  // input, 0..34560000) and `lockScr` (0 or 1) outside their ranges mean "not reported";
  // invalid optional fields are ignored one by one. A new machine beyond the 2000th is
  // dropped silently. Nothing happens for an empty `ip`.
  void Heartbeat(const std::string& computer, const std::string& ip, const std::string& mac,
                 const std::string& netGateway, const std::string& bootAt, const std::string& version, int64_t idle,
                 int64_t lockScr);
  // True when the machine (name trimmed, case ignored) heartbeat within the last 120 s.
  bool IsTracked(const std::string& computer) const;
  // The "machines" object of the control status snapshot (uMachineList.h): the sweep's
  // inventory merged with the heartbeating machines ("online", or "stale" after 120 s).
  TJsonValue ControlSnapshot(int64_t page, const std::string& query) const;

  int64_t Minutes() const;
  std::optional<TPresenceRec> Machine(const std::string& computer) const;
  size_t MachineCount() const;
  std::vector<TPresenceEvent> Events() const;

  // One cycle of the thread after its wait: the miss check, then a report when one is due.
  // Never raises ("PRESENCE_ERROR").
  void RunCycle();
  // Probes the overdue machines and turns their results into removals and events.
  void CheckMisses();
  // Sends the presence report and applies the answer; its failures are counted and
  // logged here. Raises only when the body cannot be built.
  void SendReport();

 private:
  struct TLogLine {
    std::string Event, Computer, Detail;
  };

  void Execute();
  bool IsReportDue() const;
  std::string BuildReportBody(std::vector<std::string>& sentKeys) const;
  void ApplyAnswer(const TJsonValue& answer, const std::vector<std::string>& sentKeys);
  void Log(const TLogLine& line) const;

  const TOrvaneConfig FConfig;
  const TPresenceLog FLog;
  const TCloudClient& FCloud;
  TReachSweep* FSweep = nullptr;
  TReachProbe FProbe;
  std::atomic<uint32_t> FCycleMs{kPresenceCycleMs};

  mutable TMutex FLock;
  std::map<std::string, TPresenceRec> FMachines GUARDED_BY(FLock);     // by upper-cased computer name
  std::map<std::string, std::string> FComputerByIP GUARDED_BY(FLock);  // IP to the last name reported from it
  std::vector<TPresenceEvent> FEvents GUARDED_BY(FLock);
  int64_t FMinutes GUARDED_BY(FLock) = kPresenceDefaultMinutes;

  // The thread's own (or the test's, while no thread runs).
  std::atomic<uint64_t> FLastReport{0};
  std::atomic<uint64_t> FReportFailures{0};

  TWorkerThread FWorker;  // last: joined before the members it uses go
};
