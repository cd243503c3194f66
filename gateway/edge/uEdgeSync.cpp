/*
 * Serves edge reads for seats and the cashier and keeps the edge read store fed from the cloud.
 * Read checks a request, answers from the store when it can (catalog hits without the cycle lock),
 * and otherwise fetches the channel's next page under the network lock and reads again; a
 * background thread fetches the catalog each cycle and then expires store rows, session scopes and
 * retry marks. FNetworkLock keeps one fetch in flight and is always taken before FCycleLock, which
 * guards scopes, generations, retry marks, the pause time and the fields naming the active fetch.
 * Each invalidation stamps its channel with a new generation, and a read or fetch that began under
 * an older stamp is dropped instead of confirming stale data.
 */
#include "gateway/edge/uEdgeSync.h"

#include <utility>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/edge/uEdgeNamespace.h"
#include "gateway/edge/uEdgePage.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxGrantChars = 4096;
constexpr size_t kMaxComputerChars = 100;
constexpr size_t kMaxSessionChars = 128;
constexpr const char* kPrivateRowId = "page";

// The catalog channel name also serves as its kind.
bool IsEdgeKind(const std::string& kind) { return kind == kEdgeCatalogChannel || IsPrivateEdgeKind(kind); }

// An optional string member: `fallback` when absent, refused when of another type.
std::string OptionalText(const TJsonValue& request, std::string_view name, std::string fallback = {}) {
  const TJsonValue* value = request.Find(name);
  // An absent member gives the fallback; a present member that is not a string is refused.
  if (!value) return fallback;
  std::optional<std::string> text = value->AsString();
  if (!text) throw EEdgeError("Edge read scope invalid");
  return std::move(*text);
}

TJsonValue CloudRequired(const std::string& reason) {
  TJsonValue answer = TJsonValue::Object();
  answer.Add("ok", TJsonValue::Boolean(false));
  answer.Add("confirmed", TJsonValue::Boolean(false));
  answer.Add("source", TJsonValue::String("cloud-required"));
  answer.Add("reason", TJsonValue::String(reason));
  // ok is false but the caller may retry, since the answer only means the edge could not confirm.
  answer.Add("retryable", TJsonValue::Boolean(true));
  return answer;
}

TJsonValue SessionRevoked() {
  TJsonValue answer = TJsonValue::Object();
  answer.Add("ok", TJsonValue::Boolean(true));
  // ok is true yet unconfirmed: the revoke succeeded and there is no data.
  answer.Add("confirmed", TJsonValue::Boolean(false));
  answer.Add("source", TJsonValue::String("session-revoked"));
  return answer;
}

fs::path EdgeRoot(const TOrvaneConfig& config, const fs::path& programDir) {
  if (config.EdgeCacheDir.empty()) return programDir / "cache" / "edge";
  // A network share is refused for the SQLite file; an empty setting uses "cache/edge" under the
  // program folder.
  if (IsUncPath(config.EdgeCacheDir)) throw EEdgeError("Edge SQLite requires a local disk");
  return fs::path(config.EdgeCacheDir);
}

}  // namespace

// One checked read request.
struct TEdgeSync::TReadRequest {
  std::string Kind;
  std::string Grant;
  std::string Computer;
  std::string Session;
  int64_t MinVersion = 0;
  std::string Action;

  TReadRequest(const TJsonValue& request, bool cashier) {
    Kind = OptionalText(request, "kind", kEdgeCatalogChannel);
    Grant = OptionalText(request, "grant");
    Computer = OptionalText(request, "computer");
    Session = OptionalText(request, "session");
    Action = OptionalText(request, "action");
    if (const TJsonValue* minVersion = request.Find("min_version")) {
      const std::optional<int64_t> value = minVersion->AsInt64();
      if (!value) throw EEdgeError("Edge read scope invalid");
      MinVersion = *value;
    }
    // Limits count characters, not bytes: a grant of 4097 characters is refused, and a negative
    // min_version too.
    if (!IsEdgeKind(Kind) || CharCount(Grant) > kMaxGrantChars || CharCount(Computer) > kMaxComputerChars ||
        CharCount(Session) > kMaxSessionChars || MinVersion < 0)
      throw EEdgeError("Edge read scope invalid");
    if (Kind == "cashier_orders" && !cashier) throw EEdgeError("Cashier authentication required");
    // Private kinds need grant and session; an empty computer is allowed and must then match an
    // empty computer in the scope.
    if (IsPrivate() && (Grant.empty() || Session.empty())) throw EEdgeError("Cloud session grant required");
  }

  bool IsPrivate() const { return IsPrivateEdgeKind(Kind); }
};

TEdgeSync::TEdgeSync(const TOrvaneConfig& config, const TCloudClient& cloud, TEdgeAudit audit, TEdgeSyncOptions options)
    : FConfig(config), FAudit(std::move(audit)), FCloud(cloud) {
  TFileSystem& files = *options.FileSystem;
  const std::string name = EdgeNamespaceName(FConfig.ServerUrl, FConfig.NetBarId, FConfig.BackendClientSecret);
  FFolder = PrepareEdgeNamespace(EdgeRoot(FConfig, options.ProgramDir), name, files);
  // A failure to prepare the folder or open the store raises from the constructor, so no TEdgeSync
  // exists without its store.
  FStore = std::make_unique<TEdgeReadStore>(FFolder / kEdgeDatabaseName, FConfig.NetBarId, FConfig.EdgeCacheMaxMB,
                                            kEdgeRowBudget, files);
}

TEdgeSync::~TEdgeSync() {
  // Shutdown first, then stop the worker, then take both locks in their usual order, so any Read
  // still inside a fetch or locked section has finished before the store is destroyed.
  Shutdown();
  FWorker.Shutdown();
  TMutexLock network(FNetworkLock);
  TMutexLock cycle(FCycleLock);
  FStore.reset();
}

void TEdgeSync::Start() {
  FWorker.Start([this] { Execute(); });
}

void TEdgeSync::Shutdown() {
  {
    TMutexLock cycle(FCycleLock);
    FTerminating = true;
  }
  FWorker.Wake();
}

void TEdgeSync::Audit(const std::string& event, const std::string& text) const {
  if (!FAudit) return;
  try {
    // Any exception from the audit callback is swallowed.
    FAudit(event, text);
  } catch (...) {
    // the log must never stop the projection
  }
}

// ---- generations and invalidation ----

TEdgeSync::TGenerations TEdgeSync::GenerationsLocked(const std::string& channel) const {
  const auto found = FChannelGeneration.find(channel);
  // A channel never invalidated has stamp 0, so comparisons still work before its first
  // invalidation.
  return TGenerations{FGlobalGeneration, found == FChannelGeneration.end() ? 0 : found->second};
}

void TEdgeSync::InvalidateLocked(const std::string& channel, bool forget) {
  // The serial only rises, so every invalidation gives a stamp no earlier read could have seen.
  ++FGenerationSerial;
  // When the stamp map is full and the channel is new, the global generation rises and all stamps
  // are cleared, so every saved TGenerations then differs and every in-flight read or fetch is
  // dropped.
  if (FChannelGeneration.size() >= kEdgeMaxScopes && !FChannelGeneration.contains(channel)) {
    ++FGlobalGeneration;
    FChannelGeneration.clear();
  }
  FChannelGeneration[channel] = FGenerationSerial;
  FScopes.erase(channel);
  FRetryAfter.erase(channel);
  // Forget deletes the channel's rows; Revoke only drops its lease so the rows stay but are not
  // served.
  if (forget)
    FStore->Forget(channel);
  else
    FStore->Revoke(channel);
}

// ---- reads ----

std::optional<TJsonValue> TEdgeSync::LocalReadLocked(const TReadRequest& read, const std::string& channel,
                                                     std::string& reason) {
  // This is the answer for a private channel with no scope yet.
  reason = "cache-unconfirmed";
  if (FTerminating) {
    reason = "gateway-stopping";
    return std::nullopt;
  }
  if (!read.IsPrivate()) return FStore->Read(channel, kEdgeCatalogChannel, "store", read.MinVersion, reason);

  const auto scope = FScopes.find(channel);
  if (scope == FScopes.end()) return std::nullopt;
  // A wrong computer or session, or an expired scope, drops the lease and scope and raises, so the
  // rows are not served to another session holding the same grant.
  if (scope->second.Computer == read.Computer && scope->second.Session == read.Session &&
      scope->second.ExpiresAt > UnixNow())
    return FStore->Read(channel, read.Kind, kPrivateRowId, read.MinVersion, reason);
  InvalidateLocked(channel, /*forget=*/false);
  throw EEdgeError("Cloud session grant expired or mismatched");
}

TJsonValue TEdgeSync::RevokeLocked(const TReadRequest& read, const std::string& channel) {
  if (!read.IsPrivate()) throw EEdgeError("Private grant required for revoke");
  const auto scope = FScopes.find(channel);
  // A channel without a scope can still be revoked; only a scope of another computer or session
  // refuses it.
  if (scope != FScopes.end() && (scope->second.Computer != read.Computer || scope->second.Session != read.Session))
    throw EEdgeError("Edge revoke scope mismatch");
  // A fetch in flight for this channel on behalf of another session also refuses the revoke.
  if (FActiveChannel == channel && (FActiveComputer != read.Computer || FActiveSession != read.Session))
    throw EEdgeError("Edge active revoke scope mismatch");
  InvalidateLocked(channel, /*forget=*/true);
  return SessionRevoked();
}

TJsonValue TEdgeSync::Read(const TJsonValue& request, bool cashier) {
  const TReadRequest read(request, cashier);
  const std::string channel = EdgeChannel(read.Kind, read.Grant);

  TGenerations seen;
  std::string reason;
  // The catalog is public: its hit needs neither the session scopes nor the generations
  // that the cycle lock guards, and the store orders it against every change under its
  // own lock. So catalog hits do not queue behind each other and the sync cycle.
  if (read.Action != "revoke" && !read.IsPrivate() && !FTerminating) {
    if (auto hit = FStore->Read(channel, kEdgeCatalogChannel, "store", read.MinVersion, reason)) return std::move(*hit);
  }
  {
    TMutexLock cycle(FCycleLock);
    if (read.Action == "revoke") return RevokeLocked(read, channel);
    // The generations are saved before the first local read and compared again once the network
    // lock is held.
    seen = GenerationsLocked(channel);
    if (auto result = LocalReadLocked(read, channel, reason)) return std::move(*result);
  }
  // No network lock is taken while shutting down.
  if (FTerminating) return CloudRequired(reason);

  // Held to the end of Read: a second reader of the same channel waits here and usually hits in
  // the local read below, after the first one's apply.
  TMutexLock network(FNetworkLock);
  bool fetch = false;
  {
    TMutexLock cycle(FCycleLock);
    if (FTerminating) {
      reason = "gateway-stopping";
    } else if (GenerationsLocked(channel) != seen) {
      reason = "session-revoked";
    } else {
      if (auto result = LocalReadLocked(read, channel, reason)) return std::move(*result);
      const auto retry = FRetryAfter.find(channel);
      // After a failed fetch the channel is not fetched again until its retry mark passes; until
      // then the answer is cloud-required.
      fetch = retry == FRetryAfter.end() || retry->second <= TickMs();
    }
  }
  if (!fetch) return CloudRequired(reason);

  try {
    SyncChannel(read.Kind, read.Grant, read.Computer, read.Session, seen);
  } catch (const std::exception& e) {
    {
      TMutexLock cycle(FCycleLock);
      // The lease is dropped only when nobody invalidated the channel meanwhile, so a newer stamp
      // is not replaced.
      if (GenerationsLocked(channel) == seen) InvalidateLocked(channel, /*forget=*/false);
    }
    Audit("EDGE_READ_UNCONFIRMED", "kind=" + read.Kind + " reason=" + e.what());
  }

  TMutexLock cycle(FCycleLock);
  std::optional<TJsonValue> result;
  // A read is tried only when no invalidation happened since the first check; otherwise the reason
  // stays as set.
  if (GenerationsLocked(channel) == seen) result = LocalReadLocked(read, channel, reason);
  if (result) {
    FRetryAfter.erase(channel);
    return std::move(*result);
  }
  // The retry map is capped too: when full, a new channel gets no mark and may fetch again at
  // once.
  if (FRetryAfter.size() < kEdgeMaxScopes || FRetryAfter.contains(channel))
    FRetryAfter[channel] = TickMs() + kEdgeRetryMs;
  return CloudRequired(reason);
}

// ---- sync ----

bool TEdgeSync::SyncChannel(const std::string& kind, const std::string& grant, const std::string& computer,
                            const std::string& session, const TGenerations& seen) {
  const std::string channel = EdgeChannel(kind, grant);
  bool applied = false;
  try {
    applied = FetchAndApply(kind, grant, computer, session, channel, seen);
  } catch (...) {
    // EndFetch runs on both paths so the active fetch fields are cleared even when the fetch
    // raised.
    EndFetch(kind);
    throw;
  }
  EndFetch(kind);
  return applied;
}

bool TEdgeSync::FetchAndApply(const std::string& kind, const std::string& grant, const std::string& computer,
                              const std::string& session, const std::string& channel, const TGenerations& seen) {
  // Taken before waiting for the lock and the fetch, so the lease given to Apply is shortened by
  // the whole round trip.
  const uint64_t started = TickMs();
  const std::string nonce = NewGuidHex();
  std::string body;
  {
    TMutexLock cycle(FCycleLock);
    // While the cloud is paused or the channel was invalidated, nothing is fetched and false is
    // returned.
    if (FTerminating || TickMs() < FUnavailableUntil || GenerationsLocked(channel) != seen) return false;
    // The request carries the store's current feed position so the cloud can send the page that
    // continues it; the active fields let RevokeLocked see this fetch.
    body = EdgeSyncBody(FConfig.NetBarId, UnixNow(), nonce, channel, grant, FStore->State(channel));
    FActiveChannel = channel;
    FActiveComputer = computer;
    FActiveSession = session;
  }

  TJsonValue page;
  try {
    page =
        FetchEdgePage(FCloud, body, nonce, static_cast<uint32_t>(FConfig.EdgeTimeoutMS), FConfig.BackendClientSecret);
  } catch (const EEdgeCloudPaused&) {
    TMutexLock cycle(FCycleLock);
    // From now until kEdgeCloudPauseMs has passed, every fetch is skipped.
    FUnavailableUntil = TickMs() + kEdgeCloudPauseMs;
    throw;
  }

  {
    TMutexLock cycle(FCycleLock);
    // An invalidation during the fetch discards the page unapplied.
    if (FTerminating || GenerationsLocked(channel) != seen) return false;
    std::optional<TEdgeScope> scope;
    if (IsPrivateEdgeKind(kind)) {
      // A private page is checked against the requesting computer and session before anything is
      // written.
      scope = CheckPrivateScope(page, kind, grant, computer, session, UnixNow());
      if (FScopes.size() >= kEdgeMaxScopes && !FScopes.contains(channel)) throw EEdgeError("Edge scope budget");
    }
    // With a lease of 30 s and 400 ms since start, the channel is confirmed for 29.6 s; if Apply
    // raises, the new scope is not stored.
    FStore->Apply(page, channel, TickMs() - started);
    if (scope) FScopes[channel] = std::move(*scope);
  }
  const TJsonValue* cursor = page.Find("cursor");
  Audit("EDGE_SYNC_CONFIRMED", "kind=" + kind + " cursor=" + (cursor ? cursor->NumberText().value_or("") : ""));
  return true;
}

void TEdgeSync::EndFetch(const std::string& kind) {
  TMutexLock cycle(FCycleLock);
  FActiveChannel.clear();
  FActiveComputer.clear();
  FActiveSession.clear();
  // A catalog fetch that ended, by Read or by the background, lets the background cycle skip its
  // own fetch.
  if (kind == kEdgeCatalogChannel) ++FLastCatalogAttempt;
}

// ---- background thread ----

uint32_t TEdgeSync::BackgroundWaitMs(int failures) {
  // 0 failures waits kEdgeCycleMs, 1 to 4 kEdgeFailingCycleMs, 5 or more kEdgeFailedCycleMs.
  if (failures > 4) return kEdgeFailedCycleMs;
  if (failures > 0) return kEdgeFailingCycleMs;
  return kEdgeCycleMs;
}

void TEdgeSync::ExpireLocked() {
  try {
    FStore->Maintain();
  } catch (const std::exception& e) {
    // A maintenance failure is audited and scope expiry below still runs.
    Audit("EDGE_SYNC_UNCONFIRMED", std::string("reason=") + e.what());
  }
  const int64_t now = UnixNow();
  std::vector<std::string> ended;
  // Collected first because InvalidateLocked erases from FScopes, which would break this loop.
  for (const auto& [channel, scope] : FScopes)
    if (scope.ExpiresAt <= now) ended.push_back(channel);
  for (const std::string& channel : ended) InvalidateLocked(channel, /*forget=*/false);
  const uint64_t tick = TickMs();
  std::erase_if(FRetryAfter, [tick](const auto& retry) { return retry.second <= tick; });
}

uint32_t TEdgeSync::RunBackgroundCycle() {
  uint64_t attemptsBefore = 0;
  {
    TMutexLock cycle(FCycleLock);
    // Saved before waiting for the network lock: if a Read fetched the catalog meanwhile, the
    // counter moves and this cycle skips its fetch.
    attemptsBefore = FLastCatalogAttempt;
  }
  {
    TMutexLock network(FNetworkLock);
    bool sync = false;
    TGenerations seen;
    {
      TMutexLock cycle(FCycleLock);
      sync = !FTerminating && FLastCatalogAttempt == attemptsBefore;
      seen = GenerationsLocked(kEdgeCatalogChannel);
    }
    if (sync) {
      bool applied = false;
      std::optional<std::string> failure;
      try {
        applied = SyncChannel(kEdgeCatalogChannel, "", "", "", seen);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      {
        TMutexLock cycle(FCycleLock);
        if (!FTerminating) {
          if (failure) InvalidateLocked(kEdgeCatalogChannel, /*forget=*/false);
          // A fetch that applied nothing, such as one skipped while the cloud is paused, also
          // counts as a failure.
          FFailures = applied ? 0 : FFailures + 1;
        }
      }
      if (failure) Audit("EDGE_SYNC_UNCONFIRMED", "reason=" + *failure);
    }
  }
  TMutexLock cycle(FCycleLock);
  if (!FTerminating) ExpireLocked();
  return BackgroundWaitMs(FFailures);
}

void TEdgeSync::Execute() {
  while (!FTerminating) {
    // A cycle that raised waits the longest interval.
    uint32_t waitMs = kEdgeFailedCycleMs;
    try {
      waitMs = RunBackgroundCycle();
    } catch (const std::exception& e) {
      Audit("EDGE_SYNC_UNCONFIRMED", std::string("reason=") + e.what());
    }
    if (!FWorker.WaitForWake(waitMs)) return;
  }
}
