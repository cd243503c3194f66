#pragma once
// The reach sweep: watches the store's machine inventory directly on the LAN, for the
// machines whose seat client does not heartbeat.
//
// The cloud hands the gateway (through the presence report's answer, UpdateList) a list of
// machines (name and IPv4 address) and a list of bare computer names. The sweep thread
// probes every listed address about once a minute on up to 16 short-lived threads; a
// machine's state ("reachable" or "offline") counts only once two sweeps in a row agree,
// so one odd probe changes nothing. Machines whose seat client is heartbeating (the
// Tracked test, wired to the presence monitor) are not probed and have no state. A second
// thread resolves the bare names to addresses every 10 minutes on up to 8 threads; two
// names that resolve to the same address are both rejected.
//
// Lock order: the presence monitor may call Count and NamedCount while holding its own
// lock; the sweep never calls out (Tracked, Probe, Finder, the log) while holding its lock.
//
// Thread safety: every public member may be called from any thread, except that the
// callbacks and intervals are set up before Start.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/uJson.h"
#include "core/uMutex.h"
#include "platform/uWorkerThread.h"

// Does `ip` answer on the LAN; `mac` receives the MAC text learnt ("" when none). May raise
// (counts as not answering).
using TReachProbe = std::function<bool(const std::string& ip, std::string& mac)>;
// Is the seat client of this (upper-cased) computer name heartbeating?
using TReachTracked = std::function<bool(const std::string& computer)>;
// (event, computer, detail); whatever it raises is swallowed.
using TReachLog = std::function<void(const std::string& event, const std::string& computer, const std::string& detail)>;
// Resolves a computer name to its one LAN address: true with `ip` and `mac`, or false with
// a reason ("找不到" when nothing resolved). May raise (not found, the message as reason).
using TNameFinder =
    std::function<bool(const std::string& name, std::string& ip, std::string& mac, std::string& reason)>;

inline constexpr size_t kReachMaxItems = 2000;
inline constexpr size_t kReachMaxNames = 500;
inline constexpr size_t kReachNameChars = 64;
inline constexpr size_t kReachRevChars = 64;
inline constexpr size_t kReachProbeThreads = 16;
inline constexpr size_t kReachNameThreads = 8;
inline constexpr uint32_t kReachIntervalMs = 60000;
inline constexpr uint32_t kReachNameIntervalMs = 600000;

// One inventory machine.
struct TReachEntry {
  std::string Computer;  // as the cloud gave it, trimmed
  std::string IP;
  std::string Mac;     // learnt from a successful probe; "" until then
  bool Known = false;  // a confirmed state exists
  bool Up = false;     // the confirmed state
  int Pending = 0;     // 1 while a changed result waits for confirmation
  bool PendingUp = false;
  std::chrono::system_clock::time_point Since{};         // when the confirmed state began
  std::chrono::system_clock::time_point PendingSince{};  // when the pending result was first seen
};

// One resolved bare name.
struct TNamedEntry {
  std::string Computer;
  std::string IP;
  std::string Mac;
};

// An inventory address: four dot-separated decimal parts of 1 to 3 digits without leading
// zeros, each 0 to 255, the first neither 0 nor 255.
bool IsInventoryAddress(const std::string& text);

class TReachSweep {
 public:
  // Probe and finder default to the LAN probe and the name finder; no thread runs yet.
  explicit TReachSweep(TReachLog log);
  ~TReachSweep();  // Shutdown
  TReachSweep(const TReachSweep&) = delete;
  TReachSweep& operator=(const TReachSweep&) = delete;

  // Starts the sweep thread, which starts the name thread. Once; not after Shutdown.
  void Start();
  // Stops the name thread and the sweep thread and waits for both. Idempotent.
  void Shutdown();

  // Set up before Start.
  void SetProbe(TReachProbe probe) { FProbe = std::move(probe); }
  void SetFinder(TNameFinder finder) { FFinder = std::move(finder); }
  void SetTracked(TReachTracked tracked) { FTracked = std::move(tracked); }
  void SetIntervalMs(uint32_t ms) { FIntervalMs = ms; }
  void SetNameIntervalMs(uint32_t ms) { FNameIntervalMs = ms; }
  uint32_t IntervalMs() const { return FIntervalMs; }
  uint32_t NameIntervalMs() const { return FNameIntervalMs; }

  // Replaces the inventory with the valid machines of `items` (objects {"c","ip"}; at most
  // 2000, first of a name wins; a machine keeps its state while its address stays the
  // same) and the name list with the valid names of `names` (at most 500; none when
  // absent). Nothing happens when `items` is absent or not an array. Triggers a sweep at
  // once, and a name pass when the name list changed and is not empty.
  void UpdateList(const std::string& rev, const TJsonValue* items, const TJsonValue* names);

  std::string Rev() const;
  size_t Count() const;       // inventory machines
  size_t NameCount() const;   // names to resolve
  size_t NamedCount() const;  // names resolved

  // [{"c","ip","up":1|0,"since","mac" (when learnt)}] for every machine with a confirmed state.
  TJsonValue Snapshot() const;
  // [{"computer","ip","version":"","state","last_seen":""}] for every machine ("unknown",
  // "reachable" or "offline"), then one "unknown" item without address per listed name.
  TJsonValue InventorySnapshot() const;
  // [{"c","ip","mac"}] for every resolved name.
  TJsonValue NamedSnapshot() const;

  // One sweep, and one name pass; run by the threads, callable directly.
  void SweepOnce();
  void FindNamesOnce();

 private:
  struct TLogLine {
    std::string Event, Computer, Detail;
  };

  void Execute();
  void ExecuteNames();
  void Log(const TLogLine& line) const;
  void LogAll(const std::vector<TLogLine>& lines) const;

  TReachLog FLog;
  TReachProbe FProbe;
  TNameFinder FFinder;
  TReachTracked FTracked;
  std::atomic<uint32_t> FIntervalMs{kReachIntervalMs};
  std::atomic<uint32_t> FNameIntervalMs{kReachNameIntervalMs};

  mutable TMutex FLock;
  std::map<std::string, TReachEntry> FItems GUARDED_BY(FLock);  // by upper-cased computer name
  std::string FRev GUARDED_BY(FLock);
  std::vector<std::string> FNames GUARDED_BY(FLock);
  std::map<std::string, TNamedEntry> FNamed GUARDED_BY(FLock);  // by upper-cased name

  // Last: joined before the members they use go.
  TWorkerThread FWorker;      // the sweeps
  TWorkerThread FNameWorker;  // the name passes
};
