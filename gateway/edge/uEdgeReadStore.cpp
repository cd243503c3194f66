/*
 * Keeps each channel's confirmed pages in SQLite and serves single entities from them only while
 * the channel's confirmation lease runs. Apply checks a page, continues or resets the channel's
 * stored epoch and cursor, writes the page's entities in one transaction and only then records a
 * lease in memory. Read, Revoke, Forget and Maintain consult or clear that lease map and the
 * tables. FLock guards both the prepared statements and FLeases, and the methods named Locked
 * expect it held. Leases live only in memory, so after construction nothing is served until an
 * Apply succeeds.
 */
#include "gateway/edge/uEdgeReadStore.h"

#include <set>
#include <utility>

#include "core/uClock.h"
#include "gateway/edge/uEdgePage.h"

// Every statement of the store, prepared once; parameters are numbered ?1, ?2, ...
struct TEdgeReadStore::TStatements {
  // The statements are shared, bindings and step position included, so each use must hold FLock.
  // The expiry statements spare the catalog channel, and DropOrphanVersions removes payload
  // versions whose channel has no state left.
  explicit TStatements(TEdgeSqlite& db)
      : SelectState(db.Prepare("SELECT epoch,cursor,tenant_id,store_id FROM edge_state WHERE channel=?1")),
        SelectPayloadVersion(db.Prepare("SELECT version FROM edge_versions WHERE channel=?1")),
        SelectRow(db.Prepare("SELECT version,deleted,body FROM edge_rows WHERE channel=?1 AND kind=?2 AND id=?3")),
        DeleteRows(db.Prepare("DELETE FROM edge_rows WHERE channel=?1")),
        WriteRow(db.Prepare("INSERT OR REPLACE INTO edge_rows(channel,kind,id,version,deleted,body,updated_at) "
                            "VALUES(?1,?2,?3,?4,?5,?6,?7)")),
        CountRows(db.Prepare("SELECT COUNT(*) FROM edge_rows")),
        WriteState(db.Prepare("INSERT OR REPLACE INTO edge_state(channel,tenant_id,store_id,epoch,cursor,updated_at) "
                              "VALUES(?1,?2,?3,?4,?5,?6)")),
        WritePayloadVersion(db.Prepare("INSERT OR REPLACE INTO edge_versions(channel,version) VALUES(?1,?2)")),
        DeleteState(db.Prepare("DELETE FROM edge_state WHERE channel=?1")),
        DeletePayloadVersion(db.Prepare("DELETE FROM edge_versions WHERE channel=?1")),
        ExpireRows(db.Prepare("DELETE FROM edge_rows WHERE channel<>'catalog' AND updated_at<?1")),
        ExpireStates(db.Prepare("DELETE FROM edge_state WHERE channel<>'catalog' AND updated_at<?1")),
        DropOrphanVersions(
            db.Prepare("DELETE FROM edge_versions WHERE channel NOT IN (SELECT channel FROM edge_state)")),
        Begin(db.Prepare("BEGIN IMMEDIATE")),
        Commit(db.Prepare("COMMIT")),
        Rollback(db.Prepare("ROLLBACK")) {}

  TEdgeStatement SelectState, SelectPayloadVersion, SelectRow, DeleteRows, WriteRow, CountRows, WriteState,
      WritePayloadVersion, DeleteState, DeletePayloadVersion, ExpireRows, ExpireStates, DropOrphanVersions, Begin,
      Commit, Rollback;
};

namespace {

int64_t CheckedRowBudget(int64_t maxRows) {
  // A budget outside kEdgeMinRows..kEdgeMaxRows makes the constructor fail.
  if (maxRows < kEdgeMinRows || maxRows > kEdgeMaxRows) throw EEdgeError("Edge row budget invalid");
  return maxRows;
}

// Binds one text parameter and runs the statement (a delete by channel).
void RunForChannel(TEdgeStatement& statement, const std::string& channel) {
  statement.BindText(1, channel);
  statement.Run();
}

// The members every confirmed read starts with.
TJsonValue HitHead(const std::string& store) {
  // Built once in the constructor and copied for each hit.
  TJsonValue head = TJsonValue::Object();
  head.Add("ok", TJsonValue::Boolean(true));
  head.Add("confirmed", TJsonValue::Boolean(true));
  head.Add("source", TJsonValue::String("gateway-sqlite"));
  head.Add("protocol", TJsonValue::String(kEdgeProtocol));
  head.Add("store", TJsonValue::String(store));
  return head;
}

}  // namespace

TEdgeReadStore::TEdgeReadStore(const std::filesystem::path& databasePath, std::string storeCode, int64_t maxMB,
                               int64_t maxRows, TFileSystem& fs)
    : FMaxRows(CheckedRowBudget(maxRows)),
      FDB(databasePath, maxMB, fs),
      FStore(std::move(storeCode)),
      FHitHead(HitHead(FStore)) {
  // The schema must exist before the statements are prepared against its tables. Maintain then
  // drops private data that has expired since earlier runs.
  FDB.Exec(kEdgeSchema);
  {
    TMutexLock lock(FLock);
    FSql = std::make_unique<TStatements>(FDB);
  }
  Maintain();
}

TEdgeReadStore::~TEdgeReadStore() {
  TMutexLock lock(FLock);
  FSql.reset();  // finalise every statement before the database closes
}

template <class TWork>
void TEdgeReadStore::InTransactionLocked(TWork&& work) {
  // The caller must hold FLock. On any exception the rollback runs and the first exception is
  // rethrown; a rollback that itself fails with EEdgeError is ignored.
  FSql->Begin.Run();
  try {
    work();
    FSql->Commit.Run();
  } catch (...) {
    try {
      FSql->Rollback.Run();
    } catch (const EEdgeError&) {
      // SQLite may already have rolled back by itself (a full disk); the first failure counts.
    }
    throw;
  }
}

std::optional<TEdgeReadStore::TChannelState> TEdgeReadStore::LoadStateLocked(const std::string& channel) {
  TEdgeStatement& query = FSql->SelectState;
  TEdgeStatementScope scope(query);
  query.BindText(1, channel);
  if (!query.Step()) return std::nullopt;
  return TChannelState{query.Text(0), query.Int64(1), query.Int64(2), query.Int64(3)};
}

std::string TEdgeReadStore::LoadPayloadVersionLocked(const std::string& channel) {
  TEdgeStatement& query = FSql->SelectPayloadVersion;
  TEdgeStatementScope scope(query);
  query.BindText(1, channel);
  // A missing row gives an empty string, and ReadEdgePage refuses an empty version, so a channel
  // with no stored version never counts as the same payload version in Apply.
  return query.Step() ? query.Text(0) : std::string();
}

std::optional<TEdgeReadStore::TStoredRow> TEdgeReadStore::LoadRowLocked(const std::string& channel,
                                                                        const std::string& kind,
                                                                        const std::string& id) {
  // The scope is opened before stepping so that it covers the not-found return as well.
  TEdgeStatementScope scope(FSql->SelectRow);
  if (!StepRowLocked(channel, kind, id)) return std::nullopt;
  const TEdgeStatement& row = FSql->SelectRow;
  return TStoredRow{row.Int64(0), row.Int64(1) != 0, row.Text(2)};
}

// Leaves the row current for the caller, who must hold a TEdgeStatementScope on SelectRow; both
// LoadRowLocked and Read use it.
bool TEdgeReadStore::StepRowLocked(const std::string& channel, const std::string& kind, const std::string& id) {
  TEdgeStatement& query = FSql->SelectRow;
  query.BindText(1, channel);
  query.BindText(2, kind);
  query.BindText(3, id);
  return query.Step();
}

TJsonValue TEdgeReadStore::State(const std::string& channel) {
  TMutexLock lock(FLock);
  const auto state = LoadStateLocked(channel);
  TJsonValue result = TJsonValue::Object();
  // A channel never applied gives epoch "", cursor 0 and no owner ids, which is what a first sync
  // request starts from.
  result.Add("epoch", TJsonValue::String(state ? state->Epoch : std::string()));
  result.Add("cursor", TJsonValue::Int(state ? state->Cursor : 0));
  if (state) {
    result.Add("tenant_id", TJsonValue::Int(state->TenantId));
    result.Add("store_id", TJsonValue::Int(state->StoreId));
  }
  result.Add("version", TJsonValue::String(LoadPayloadVersionLocked(channel)));
  return result;
}

void TEdgeReadStore::Apply(const TJsonValue& response, const std::string& channel, uint64_t confirmationAgeMs) {
  const TEdgePage page = ReadEdgePage(response, channel, FStore, confirmationAgeMs);
  // The lease counts from the request's start: TickMs 10000, lease 5 s and age 1200 ms give an end
  // of 13800. ReadEdgePage has already refused an age at or over the lease, so the end lies ahead
  // of now.
  const uint64_t leaseEnd = TickMs() + static_cast<uint64_t>(page.LeaseSeconds) * 1000 - confirmationAgeMs;

  TMutexLock lock(FLock);
  const auto state = LoadStateLocked(channel);
  if (state && (state->TenantId != page.TenantId || state->StoreId != page.StoreId))
    throw EEdgeError("Edge owner changed");
  // A non-reset page must continue the stored channel exactly: a stored epoch E with cursor 40
  // accepts previous_cursor 40 in epoch E and refuses 38. With no stored state only a reset is
  // accepted. A reset in the same epoch may not go below the stored cursor, while a new epoch may
  // start anywhere.
  if (!page.Reset) {
    if (!state || state->Epoch != page.Epoch || state->Cursor != page.PreviousCursor)
      throw EEdgeError("Edge cursor gap requires snapshot");
  } else if (state && state->Epoch == page.Epoch && page.Cursor < state->Cursor) {
    throw EEdgeError("Edge snapshot rollback");
  }
  // Content conflicts are checked only while the payload version is unchanged; a new payload
  // version may rewrite an entity at its old version.
  const bool samePayloadVersion = LoadPayloadVersionLocked(channel) == page.Version;
  const int64_t now = UnixNow();

  InTransactionLocked([&] {
    FLock.AssertHeld();
    // Because the channel is cleared first, the rollback and conflict checks below never find a
    // stored row on a reset.
    if (page.Reset) RunForChannel(FSql->DeleteRows, channel);
    std::set<std::pair<std::string, std::string>> seen;
    for (const TJsonValue& item : page.Entities->Items()) {
      const TEdgeEntity entity = ReadEdgeEntity(item, channel);
      // A repeated kind and id is refused; INSERT OR REPLACE would otherwise let the later copy
      // win silently.
      if (!seen.emplace(entity.Kind, entity.Id).second) throw EEdgeError("Edge duplicate identity");
      if (const auto stored = LoadRowLocked(channel, entity.Kind, entity.Id)) {
        if (entity.Version < stored->Version) throw EEdgeError("Edge entity rollback");
        // An equal version with identical content passes and is rewritten, which refreshes its
        // updated_at.
        if (entity.Version == stored->Version && samePayloadVersion &&
            (entity.Deleted != stored->Deleted || entity.Body != stored->Body))
          throw EEdgeError("Edge version payload conflict");
      }
      TEdgeStatement& write = FSql->WriteRow;
      write.BindText(1, channel);
      write.BindText(2, entity.Kind);
      write.BindText(3, entity.Id);
      write.BindInt64(4, entity.Version);
      write.BindInt64(5, entity.Deleted ? 1 : 0);
      write.BindText(6, entity.Body);
      write.BindInt64(7, now);
      write.Run();
    }
    {
      TEdgeStatementScope scope(FSql->CountRows);
      // The count covers every channel in the database after this page's writes; going over
      // FMaxRows throws and rolls back the whole page.
      if (FSql->CountRows.Step() && FSql->CountRows.Int64(0) > FMaxRows) throw EEdgeError("Edge row budget reached");
    }
    TEdgeStatement& writeState = FSql->WriteState;
    writeState.BindText(1, channel);
    writeState.BindInt64(2, page.TenantId);
    writeState.BindInt64(3, page.StoreId);
    writeState.BindText(4, page.Epoch);
    writeState.BindInt64(5, page.Cursor);
    writeState.BindInt64(6, now);
    writeState.Run();
    TEdgeStatement& writeVersion = FSql->WritePayloadVersion;
    writeVersion.BindText(1, channel);
    writeVersion.BindText(2, page.Version);
    writeVersion.Run();
  });

  // The rows stay committed when this throws; only the lease is dropped, so Read answers
  // cache-unconfirmed until a later Apply succeeds.
  if (leaseEnd <= TickMs()) {
    FLeases.erase(channel);
    throw EEdgeError("Edge confirmation lease expired while committing");
  }
  // The lease is set only after the commit, so no read sees a lease for rows that were rolled
  // back.
  FLeases[channel] = TLease{leaseEnd, page.Cursor, page.Version};
}

std::optional<TJsonValue> TEdgeReadStore::Read(const std::string& channel, const std::string& kind,
                                               const std::string& id, int64_t minVersion, std::string& reason) {
  // This reason stands when the lease runs but the row is absent.
  reason = "cache-missing";
  TLease lease;
  int64_t version = 0;
  std::string body;
  {
    // Only the lookup holds the lock; the row's JSON is parsed after it, so readers on
    // other threads wait for one SELECT at most.
    TMutexLock lock(FLock);
    const auto found = FLeases.find(channel);
    if (found == FLeases.end() || found->second.End <= TickMs()) {
      reason = "cache-unconfirmed";
      return std::nullopt;
    }
    lease = found->second;
    const TEdgeStatement& query = FSql->SelectRow;
    TEdgeStatementScope scope(FSql->SelectRow);
    if (!StepRowLocked(channel, kind, id)) return std::nullopt;
    // Columns follow SelectRow: version, deleted, body.
    if (query.Int64(1) != 0) {
      reason = "cache-deleted";
      return std::nullopt;
    }
    version = query.Int64(0);
    if (version < minVersion) {
      reason = "cache-version-behind";
      return std::nullopt;
    }
    // The body is copied out before the lock is released.
    body = query.Text(2);
  }

  TJsonValue result = FHitHead;
  result.Add("channel", TJsonValue::String(channel));
  result.Add("version", TJsonValue::Int(version));
  result.Add("payload_version", TJsonValue::String(lease.PayloadVersion));
  result.Add("cursor", TJsonValue::Int(lease.Cursor));
  result.Add("data", ParseJson(body));

  // The lease is checked again because the parse runs outside the lock and may outlast it.
  const uint64_t now = TickMs();
  if (lease.End <= now) {
    reason = "cache-unconfirmed";
    return std::nullopt;
  }
  result.Add("remaining_lease_ms", TJsonValue::Int(static_cast<int64_t>(lease.End - now)));
  reason = "cache-hit";
  return result;
}

void TEdgeReadStore::Revoke(const std::string& channel) {
  // Only the lease goes; rows and state stay, so the next non-reset page can still continue from
  // the stored cursor.
  TMutexLock lock(FLock);
  FLeases.erase(channel);
}

void TEdgeReadStore::Forget(const std::string& channel) {
  // The lease is dropped before the transaction, so Read stops serving the channel even when the
  // deletes fail.
  if (channel == kEdgeCatalogChannel) throw EEdgeError("Public cache is not a member session");
  TMutexLock lock(FLock);
  FLeases.erase(channel);
  InTransactionLocked([&] {
    FLock.AssertHeld();
    RunForChannel(FSql->DeleteRows, channel);
    RunForChannel(FSql->DeleteState, channel);
    RunForChannel(FSql->DeletePayloadVersion, channel);
  });
}

void TEdgeReadStore::Maintain() {
  TMutexLock lock(FLock);
  // Each private row is judged by its own updated_at and each state by its channel's last Apply;
  // anything older than kEdgePrivateExpirySeconds is deleted.
  const int64_t cutoff = UnixNow() - kEdgePrivateExpirySeconds;
  InTransactionLocked([&] {
    FLock.AssertHeld();
    FSql->ExpireRows.BindInt64(1, cutoff);
    FSql->ExpireRows.Run();
    FSql->ExpireStates.BindInt64(1, cutoff);
    FSql->ExpireStates.Run();
    // This runs after ExpireStates, so the payload versions of channels that just expired go too.
    FSql->DropOrphanVersions.Run();
  });
  // The checkpoint runs after the commit, outside the transaction.
  FDB.Exec("PRAGMA wal_checkpoint(TRUNCATE)");

  // Ended leases serve nothing; dropping them keeps the map to the channels still confirmed.
  const uint64_t now = TickMs();
  std::erase_if(FLeases, [now](const auto& lease) { return lease.second.End <= now; });
}
