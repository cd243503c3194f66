#pragma once
// The edge projection: fills the edge read store from the cloud and answers the reads of
// seats and the cashier (the "/edge/read" endpoint calls Read).
//
// A read is served from the local database only while the cloud's confirmation lease for
// its channel runs. Otherwise the channel is fetched from the cloud on the spot (one
// fetch at a time for the whole gateway), and when that fails too the caller is told to
// ask the cloud itself ("cloud-required"), never given stale data: a failed channel is
// revoked and not fetched again for 5 s, and a cloud answer of 404 or 429 pauses every
// fetch for 60 s.
//
// Private channels (member orders and games, cashier orders) are bound to the cloud's
// session grant: a page is kept only with the scope the cloud signed for it (grant,
// computer, session, end of the grant), its lease never outlives the grant, and a read
// from another computer or session revokes the channel. Invalidations bump a generation
// number, so a page fetched for a session that was revoked meanwhile is never published.
//
// The catalog is refreshed by a background thread (Start) every 15 s, every 30 s after a
// failure and every 60 s after five; the same thread expires private data and scopes.
// Without the thread the catalog is fetched on demand like the private pages.
//
// Lock order: FNetworkLock (held across the cloud request), then FCycleLock (never held
// across a request), then the store's own lock.
//
// Thread safety: Read may be called from any number of threads; Start, Shutdown and the
// destructor from the owner's thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/uJson.h"
#include "core/uMutex.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/edge/uEdgeCloud.h"
#include "gateway/edge/uEdgeReadStore.h"
#include "gateway/host/uConfig.h"
#include "platform/uFileSystem.h"
#include "platform/uWorkerThread.h"

// (event, text): "EDGE_SYNC_CONFIRMED", "EDGE_SYNC_UNCONFIRMED", "EDGE_READ_UNCONFIRMED".
using TEdgeAudit = std::function<void(const std::string& event, const std::string& text)>;

inline constexpr int64_t kEdgeRowBudget = 20000;
inline constexpr size_t kEdgeMaxScopes = 1024;
inline constexpr uint64_t kEdgeRetryMs = 5000;
inline constexpr uint64_t kEdgeCloudPauseMs = 60000;
inline constexpr uint32_t kEdgeCycleMs = 15000;
inline constexpr uint32_t kEdgeFailingCycleMs = 30000;
inline constexpr uint32_t kEdgeFailedCycleMs = 60000;

struct TEdgeSyncOptions {
  // The root is EdgeCacheDir, or cache/edge under this folder when that is empty.
  std::filesystem::path ProgramDir;
  // Every folder and file of the projection is written through it.
  TFileSystem* FileSystem = &DefaultFileSystem();
};

class TEdgeSync {
 public:
  // Prepares the namespace folder of this configuration and opens its database (with a
  // budget of EdgeCacheMaxMB and 20 000 rows). Syncs go through `cloud`, which must
  // outlive this object. The thread is not started. Raises
  // EEdgeError ("Edge SQLite requires a local disk" for a UNC root, the namespace and
  // SQLite refusals) or EOSError; the gateway then runs without the projection.
  TEdgeSync(const TOrvaneConfig& config, const TCloudClient& cloud, TEdgeAudit audit, TEdgeSyncOptions options);
  // Shutdown, waits for the thread, closes the database.
  ~TEdgeSync();
  TEdgeSync(const TEdgeSync&) = delete;
  TEdgeSync& operator=(const TEdgeSync&) = delete;

  // Starts the background thread (once).
  void Start();
  // From now on nothing is fetched, applied or served ("gateway-stopping"); wakes the
  // thread, which ends after its current step. Does not wait.
  void Shutdown() EXCLUDES(FCycleLock);

  // The answer to one read request {"kind","grant","computer","session","min_version",
  // "action"} of a seat, or of the cashier when `cashier`: a confirmed row (the store's
  // Read answer), {"ok":true,"confirmed":false,"source":"session-revoked"} for a revoke,
  // or {"ok":false,"confirmed":false,"source":"cloud-required","reason",..."retryable":true}.
  // Raises EEdgeError for a request it refuses ("Edge read scope invalid", "Cashier
  // authentication required", "Cloud session grant required", "Private grant required for
  // revoke", "Edge revoke scope mismatch", "Edge active revoke scope mismatch", "Cloud
  // session grant expired or mismatched") and on database failures.
  TJsonValue Read(const TJsonValue& request, bool cashier) EXCLUDES(FNetworkLock, FCycleLock);

  // One round of the background thread: the catalog sync (unless an on-demand read just
  // did one), then expiry. Returns how long to wait before the next round.
  uint32_t RunBackgroundCycle() EXCLUDES(FNetworkLock, FCycleLock);
  // The wait after a round with `failures` failed catalog syncs in a row.
  static uint32_t BackgroundWaitMs(int failures);

  const std::filesystem::path& NamespaceFolder() const { return FFolder; }
  TEdgeReadStore& Store() { return *FStore; }

 private:
  struct TGenerations {
    uint64_t Global = 0;
    uint64_t Channel = 0;
    bool operator==(const TGenerations&) const = default;
  };
  struct TReadRequest;

  void Execute();
  // Fetches and applies one channel unless the generations moved since `seen` (then, and
  // during a pause or at shutdown, false without a request). Raises what the fetch or the
  // apply raised.
  bool SyncChannel(const std::string& kind, const std::string& grant, const std::string& computer,
                   const std::string& session, const TGenerations& seen) REQUIRES(FNetworkLock) EXCLUDES(FCycleLock);
  bool FetchAndApply(const std::string& kind, const std::string& grant, const std::string& computer,
                     const std::string& session, const std::string& channel, const TGenerations& seen)
      REQUIRES(FNetworkLock) EXCLUDES(FCycleLock);
  void EndFetch(const std::string& kind) EXCLUDES(FCycleLock);
  // The row the caller may read now, with the reason; raises "Cloud session grant expired
  // or mismatched" (after revoking) for a private channel held by another session.
  std::optional<TJsonValue> LocalReadLocked(const TReadRequest& read, const std::string& channel, std::string& reason)
      REQUIRES(FCycleLock);
  TJsonValue RevokeLocked(const TReadRequest& read, const std::string& channel) REQUIRES(FCycleLock);
  // Revokes (or with `forget` deletes) a channel and makes every fetch of it that is in
  // flight stale.
  void InvalidateLocked(const std::string& channel, bool forget) REQUIRES(FCycleLock);
  TGenerations GenerationsLocked(const std::string& channel) const REQUIRES(FCycleLock);
  void ExpireLocked() REQUIRES(FCycleLock);
  void Audit(const std::string& event, const std::string& text) const;

  const TOrvaneConfig FConfig;
  const TEdgeAudit FAudit;
  const TCloudClient& FCloud;
  std::filesystem::path FFolder;
  std::unique_ptr<TEdgeReadStore> FStore;  // internally locked; freed after the thread ended

  TMutex FNetworkLock ACQUIRED_BEFORE(FCycleLock);  // one cloud sync at a time

  TMutex FCycleLock;
  std::atomic<bool> FTerminating{false};  // set under FCycleLock, read anywhere
  std::map<std::string, TEdgeScope> FScopes GUARDED_BY(FCycleLock);
  std::map<std::string, uint64_t> FRetryAfter GUARDED_BY(FCycleLock);  // channel -> tick
  int FFailures GUARDED_BY(FCycleLock) = 0;
  uint64_t FUnavailableUntil GUARDED_BY(FCycleLock) = 0;                      // tick
  std::map<std::string, uint64_t> FChannelGeneration GUARDED_BY(FCycleLock);  // absent = 0
  uint64_t FGenerationSerial GUARDED_BY(FCycleLock) = 0;
  uint64_t FGlobalGeneration GUARDED_BY(FCycleLock) = 0;
  uint64_t FLastCatalogAttempt GUARDED_BY(FCycleLock) = 0;
  std::string FActiveChannel GUARDED_BY(FCycleLock);
  std::string FActiveComputer GUARDED_BY(FCycleLock);
  std::string FActiveSession GUARDED_BY(FCycleLock);

  TWorkerThread FWorker;  // last: joined before the members above go
};
