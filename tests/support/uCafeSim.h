#pragma once
// The café simulator: N seats and one cashier speaking the real signed LAN protocol to a
// running gateway (the program orvane-seats; end-to-end tests read its report).
//
// Seat k (1-based) is the computer "SEAT-kkk" on its own loopback address (SeatAddress),
// because the gateway admits one long-poll per address. The seats start spread over one
// second; each asks /getClient until the
// gateway answers (the store's web origin is confirmed after the gateway's first hello),
// registers (/register), then keeps one /waitNotice long-poll open, and every HeartbeatMs
// sends /getNotice: its heartbeat, which also brings its net-fee arrival receipts and
// reports the ones it has shown ("notice_shown"), followed by a read of the store's catalog
// from the gateway's edge projection (/edge/read): a confirmed copy, or "go to the cloud".
// Every answer's response signature is checked; an answer without a valid one counts as an
// error.
//
// With GameEveryMs, every registered seat also reports a finished game (/gameRecord) that
// often; the seats count the games the cloud took at once and those the gateway queued
// because the cloud could not take them (202 with "notify": true).
//
// With every heartbeat a seat also fetches one of the store web site's static files through
// the gateway's web cache (/cache?u=..., the files in turn) and counts how it was served
// (the answer's X-VX-Cache: HIT, MISS, REVALIDATED or STALE), or that the gateway sent it to
// the cloud (404 or 502).
//
// A seat whose heartbeat brings a net-fee arrival receipt it had not seen (money reached its
// member) asks the gateway for an early net-fee exchange (/netfee/wake) and checks the
// signed answer: scheduled, and never a funds authorisation.
//
// The first UpdateSeats seats run seat client "Tovrin" 3.2.1 (code 30201): with every
// heartbeat each asks the gateway for a newer one (/getUpdate), and when offered downloads
// it through the signed link (/downloadUpdate), checks its size and SHA-256, and from then on
// reports the new code.
//
// With ControlSecret (the store's BackendClientSecret), a control centre on 127.0.0.1 reads
// the gateway's signed status snapshot every ControlPollMs, as the control centre's window
// does, and counts the snapshots it verified and those it refused.
//
// The cashier (on 127.0.0.1) opens a cashier entry (/getCashier, then the ticket page on the
// cloud), fetches the cloud-signed notices that the cloud offers it and relays each to the
// gateway (/relayNotice). The delivery time of a notice is taken from the start of its relay
// to the moment a seat's long-poll answer carrying it was read.
//
// Thread safety: Start and Stop on the owner's thread; Snapshot from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/uJson.h"

struct TCafeOptions {
  uint16_t GatewayPort = 58001;
  std::string GatewayIP = "127.0.0.1";
  std::string GatewayKey;  // GatewayAccessKey
  std::string CashierKey;  // CashierAccessKey; empty: no cashier
  int Seats = 40;
  uint32_t HeartbeatMs = 10000;
  uint32_t CashierPollMs = 2000;
  uint32_t CashierEntryMs = 60000;  // a new cashier entry this often
  uint32_t GameEveryMs = 0;         // a finished game per seat this often; 0: none
  int UpdateSeats = 1;              // seats (from the first) that ask for seat client updates
  std::string ControlSecret;        // BackendClientSecret; empty: no control centre
  uint32_t ControlPollMs = 3000;
  // Trusted for the cashier's own HTTPS calls to the cloud pages (the ticket page and the
  // notice list), besides the system store.
  std::filesystem::path CloudCaFile;
};

// "127.0.0.11" for seat 1 up to "127.0.0.250" for seat 240, then on in 127.0.1.x and so on.
std::string SeatAddress(int seat);
std::string SeatComputer(int seat);  // "SEAT-001"

// One notice as the seats saw it.
struct TCafeNotice {
  std::string Key;
  int Seats = 0;         // seats that received it at least once
  int Duplicates = 0;    // further deliveries to a seat that had it already
  bool Relayed = false;  // relayed by this cashier (else it came from elsewhere)
};

struct TCafeSnapshot {
  int Seats = 0;
  int Registered = 0;
  int Online = 0;   // a heartbeat answered within the last two heartbeat periods
  int Waiting = 0;  // long-polls open right now
  int64_t Heartbeats = 0;
  int64_t NoticesRelayed = 0;
  int64_t Deliveries = 0;
  int64_t Duplicates = 0;
  int64_t ReceiptsShown = 0;  // receipts the seats have displayed and reported
  int64_t CashierEntries = 0;
  int64_t GamesAccepted = 0;                // finished games the cloud took at once
  int64_t GamesQueued = 0;                  // finished games the gateway queued for later
  int64_t CatalogConfirmed = 0;             // catalog reads the gateway answered from its projection
  int64_t CatalogCloudRequired = 0;         // catalog reads it sent to the cloud
  std::map<std::string, int64_t> WebCache;  // "HIT", "MISS", …, "cloud" (404/502) -> files
  int64_t NetfeeWakes = 0;                  // early net-fee exchanges the gateway scheduled
  int64_t UpdatesDownloaded = 0;            // seat client packages downloaded and checked
  std::string UpdateVersion;                // the last one: "Tovrin 3.2.2 (30202)"
  int64_t ControlVerified = 0;              // status snapshots the control centre verified
  int64_t ControlRefused = 0;               // status reads that failed or were refused
  int64_t ControlMachines = 0;              // machines the last verified snapshot listed
  std::string ControlStore;                 // store of the last verified snapshot
  std::string ControlError;                 // why the last refused read failed
  double P50Ms = 0;
  double P99Ms = 0;
  std::map<std::string, int64_t> Errors;  // kind ("register 503", "wait no answer") -> count
  std::vector<TCafeNotice> Notices;       // ascending by first sight
};

// The snapshot as a JSON object (the report file of orvane-seats).
TJsonValue CafeSnapshotJson(const TCafeSnapshot& snapshot);
// The one-screen summary, several lines, each ending with "\n".
std::string CafeSummaryText(const TCafeSnapshot& snapshot);

class TCafeSim {
 public:
  explicit TCafeSim(TCafeOptions options);
  ~TCafeSim();  // Stop
  TCafeSim(const TCafeSim&) = delete;
  TCafeSim& operator=(const TCafeSim&) = delete;

  void Start();
  // Ends every open exchange at once and waits for the threads. Idempotent.
  void Stop();
  TCafeSnapshot Snapshot() const;

 private:
  struct TSeat;
  class TCashier;

  void RunSeat(TSeat& seat);
  void RunHeartbeats(size_t first, size_t step);
  bool Enroll(TSeat& seat);
  void Heartbeat(TSeat& seat);
  void ReportGame(TSeat& seat);
  void ReadCatalog(TSeat& seat);
  void CheckForUpdate(TSeat& seat);
  void WakeNetfee(TSeat& seat);
  void FetchStaticFile(TSeat& seat);
  void Wait(TSeat& seat);
  void Delivered(TSeat& seat, const TJsonValue& items, std::chrono::steady_clock::time_point at);
  void RunControlCentre();
  void CountError(const std::string& kind);
  void NoteRelay(const std::string& key, std::chrono::steady_clock::time_point at);
  bool Sleep(std::chrono::milliseconds duration);

  const TCafeOptions FOptions;
  std::atomic<bool> FStopping{false};
  std::vector<std::unique_ptr<TSeat>> FSeats;
  std::unique_ptr<TCashier> FCashier;
  std::vector<std::thread> FThreads;
  std::mutex FSleepLock;
  std::condition_variable FSleepWake;

  mutable std::mutex FLock;
  std::map<std::string, std::chrono::steady_clock::time_point> FRelayedAt;  // key -> relay start
  std::map<std::string, TCafeNotice> FNotices;
  std::vector<std::string> FNoticeOrder;
  std::vector<double> FLatenciesMs;
  std::map<std::string, int64_t> FErrors;
  int64_t FHeartbeats = 0;
  int64_t FNoticesRelayed = 0;
  int64_t FDeliveries = 0;
  int64_t FDuplicates = 0;
  int64_t FReceiptsShown = 0;
  int64_t FCashierEntries = 0;
  int64_t FGamesAccepted = 0;
  int64_t FGamesQueued = 0;
  int64_t FCatalogConfirmed = 0;
  int64_t FCatalogCloudRequired = 0;
  int64_t FUpdatesDownloaded = 0;
  int64_t FNetfeeWakes = 0;
  std::string FUpdateVersion;
  std::map<std::string, int64_t> FWebCache;
  uint64_t FStaticFetches = 0;
  int64_t FControlVerified = 0;
  int64_t FControlRefused = 0;
  int64_t FControlMachines = 0;
  std::string FControlStore;
  std::string FControlError;
};
