#pragma once
// The edge read store: the gateway's local copy of cloud pages that the cloud has
// confirmed, kept in one SQLite database (read-model.db) so that seats and the cashier can
// read them while the cloud is slow or away.
//
// Data lives in channels: the public "catalog" and private channels of one member or
// cashier session ("member_orders:<grant hash>", "member_games:...", "cashier_orders:...").
// The cloud sends a channel as a versioned, cursor-numbered feed of entities. A page is
// applied only when it continues the stored feed exactly or is a complete reset, never
// moves an entity back in version, and is applied whole in one transaction or not at all.
// A row is served only while the channel's confirmation lease runs; leases live in memory
// only, so after a restart every channel is unconfirmed until its next apply. Private
// channels not applied for 600 s are expired by Maintain; the catalog never is.
//
// Every statement is prepared once and run with bound parameters; no SQL text is built
// from data.
//
// Thread safety: every call may come from any thread; one lock serialises them (Apply holds
// it from reading the channel state to storing the lease). Callers that hold locks of their
// own take them before this store's lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/uJson.h"
#include "core/uMutex.h"
#include "gateway/edge/uEdgeErrors.h"
#include "gateway/edge/uEdgeSqlite.h"
#include "platform/uFileSystem.h"

inline constexpr int64_t kEdgeMinRows = 100;
inline constexpr int64_t kEdgeMaxRows = 100000;
inline constexpr int64_t kEdgePrivateExpirySeconds = 600;

// The schema, run at every start.
inline constexpr const char* kEdgeSchema =
    "CREATE TABLE IF NOT EXISTS edge_state(channel TEXT PRIMARY KEY,tenant_id INTEGER NOT NULL,store_id INTEGER NOT "
    "NULL,epoch TEXT NOT NULL,cursor INTEGER NOT NULL,updated_at INTEGER NOT NULL);CREATE TABLE IF NOT EXISTS "
    "edge_rows(channel TEXT NOT NULL,kind TEXT NOT NULL,id TEXT NOT NULL,version INTEGER NOT NULL,deleted INTEGER NOT "
    "NULL,body TEXT NOT NULL,updated_at INTEGER NOT NULL,PRIMARY KEY(channel,kind,id));CREATE INDEX IF NOT EXISTS "
    "edge_expiry ON edge_rows(updated_at);CREATE TABLE IF NOT EXISTS edge_versions(channel TEXT PRIMARY KEY,version "
    "TEXT NOT NULL);";

class TEdgeReadStore {
 public:
  // Opens (creating when needed) the database at `databasePath` for the store `storeCode`
  // with a disk budget of `maxMB` and a budget of `maxRows` rows, creates the schema and
  // runs Maintain. Raises EEdgeError "Edge row budget invalid" unless 100 <= maxRows <=
  // 100000, and whatever TEdgeSqlite raises.
  TEdgeReadStore(const std::filesystem::path& databasePath, std::string storeCode, int64_t maxMB, int64_t maxRows,
                 TFileSystem& fs = DefaultFileSystem());
  // Closes the database (checkpointing its log) and frees its lease.
  ~TEdgeReadStore();
  TEdgeReadStore(const TEdgeReadStore&) = delete;
  TEdgeReadStore& operator=(const TEdgeReadStore&) = delete;

  // The stored feed position of `channel` as {"epoch", "cursor", "tenant_id", "store_id",
  // "version"}; without a state row "epoch" is "", "cursor" 0 and the owner members are
  // absent; "version" is the stored payload version or "". Raises EEdgeError on a database
  // failure.
  TJsonValue State(const std::string& channel) EXCLUDES(FLock);

  // Applies one page of `channel`, whose request started `confirmationAgeMs` ago, and
  // confirms the channel until now + lease_seconds * 1000 - confirmationAgeMs. On any
  // refusal (EEdgeError with the broken rule, e.g. "Edge cursor gap requires snapshot",
  // "Edge entity rollback", "Edge row budget reached") nothing is written and the previous
  // lease stays; when the lease ended while the page was being committed, the page stays
  // written but the channel's lease is removed ("Edge confirmation lease expired while
  // committing").
  void Apply(const TJsonValue& response, const std::string& channel, uint64_t confirmationAgeMs) EXCLUDES(FLock);

  // The confirmed row (channel, kind, id) at version `minVersion` or later, as {"ok",
  // "confirmed", "source", "protocol", "store", "channel", "version", "payload_version",
  // "cursor", "data", "remaining_lease_ms"}, with `reason` "cache-hit". Without a result
  // `reason` says why: "cache-unconfirmed" (no running lease), "cache-missing",
  // "cache-deleted", "cache-version-behind". Raises EEdgeError on a database failure.
  std::optional<TJsonValue> Read(const std::string& channel, const std::string& kind, const std::string& id,
                                 int64_t minVersion, std::string& reason) EXCLUDES(FLock);

  // Drops the channel's lease: its rows stay but are no longer served. Never raises.
  void Revoke(const std::string& channel) EXCLUDES(FLock);
  // Deletes everything of a private channel and its lease. Raises EEdgeError "Public cache
  // is not a member session" for the catalog, or on a database failure (nothing deleted).
  void Forget(const std::string& channel) EXCLUDES(FLock);
  // Deletes rows and states of private channels not applied for 600 s and payload versions
  // without a state, then truncates the write-ahead log. Raises EEdgeError on a database
  // failure (nothing deleted).
  void Maintain() EXCLUDES(FLock);

 private:
  struct TStatements;
  struct TChannelState {
    std::string Epoch;
    int64_t Cursor = 0;
    int64_t TenantId = 0;
    int64_t StoreId = 0;
  };
  // A running confirmation, with the feed position it confirmed (what the database holds
  // for the channel until its next apply), so a read needs only the row itself.
  struct TLease {
    uint64_t End = 0;  // tick
    int64_t Cursor = 0;
    std::string PayloadVersion;
  };
  struct TStoredRow {
    int64_t Version = 0;
    bool Deleted = false;
    std::string Body;
  };

  std::optional<TChannelState> LoadStateLocked(const std::string& channel) REQUIRES(FLock);
  std::string LoadPayloadVersionLocked(const std::string& channel) REQUIRES(FLock);
  // Binds the row query to (channel, kind, id) and steps it: true with the row's version,
  // deleted flag and body as columns 0, 1, 2. The caller resets the query.
  bool StepRowLocked(const std::string& channel, const std::string& kind, const std::string& id) REQUIRES(FLock);
  std::optional<TStoredRow> LoadRowLocked(const std::string& channel, const std::string& kind, const std::string& id)
      REQUIRES(FLock);
  // Runs `work` in one immediate transaction: committed when it returns, rolled back when
  // it (or the commit) raises, and the failure raised again.
  template <class TWork>
  void InTransactionLocked(TWork&& work) REQUIRES(FLock);

  const int64_t FMaxRows;
  TEdgeSqlite FDB;
  const std::string FStore;
  const TJsonValue FHitHead;  // "ok" to "store" of a confirmed read, copied by each

  TMutex FLock;
  std::unique_ptr<TStatements> FSql GUARDED_BY(FLock);      // destroyed before FDB closes
  std::map<std::string, TLease> FLeases GUARDED_BY(FLock);  // by channel
};
