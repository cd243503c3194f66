// Lookups: the stored copy, its freshness, and what happens when it is stale or missing.
#include "gateway/webcache/uWebCache.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "net/uHttpsClient.h"
#include "platform/uFileTimes.h"
#include "platform/uFiles.h"

namespace {

// The lower bound of the size limit in MiB: a smaller or negative maxMB is raised to it, so
// FMaxBytes is never below 64 × 1024 × 1024 = 67108864.
constexpr int64_t kMinMaxMB = 64;
// Pause between the two attempts FetchMissing makes for an ordinary path after a transport error.
constexpr uint32_t kRetryPauseMs = 400;

std::string TrimOrigin(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace

TWebCache::TWebCache(std::string origin, std::filesystem::path root, int32_t maxMB, TWebCacheLog log,
                     std::filesystem::path extraCaFile, TFileSystem& fs)
    : FRoot(std::move(root)),
      FServerUrl(TrimOrigin(std::move(origin))),
      FMaxBytes(std::max<int64_t>(maxMB, kMinMaxMB) * 1024 * 1024),
      FLog(std::move(log)),
      FExtraCaFile(std::move(extraCaFile)),
      FFs(fs) {
  // Construction time becomes both the last stats log and the last prune, instead of zero;
  // FLastStatsLog is guarded, so it is written under FStatsLock even here.
  const uint64_t now = TickMs();
  {
    TMutexLock lock(FStatsLock);
    FLastStatsLog = now;
  }
  FLastPrune.store(now);
  FFs.CreateFolder(FRoot, /*ownerOnly=*/true);
}

TWebCache::~TWebCache() {
  // The stop flag is raised before the prune thread is joined through WaitForPrune.
  FStopping.store(1);
  WaitForPrune();
}

TWebCache::TPaths TWebCache::PathsFor(const std::string& pathQuery) const {
  TPaths paths;
  // The first two hex digits of the key name both the subdirectory and, in LockFor, the stripe
  // lock, so one directory's files share one lock.
  paths.Key = Sha256Hex(pathQuery);
  paths.Dir = FRoot / paths.Key.substr(0, 2);
  paths.Data = paths.Dir / (paths.Key + ".bin");
  paths.Meta = paths.Dir / (paths.Key + ".json");
  paths.CatalogCode = CatalogCode(pathQuery);
  paths.Versioned = IsVersionedQuery(pathQuery);
  return paths;
}

TMutex& TWebCache::LockFor(const std::string& key) {
  // Reads the key's first two hex digits as 0–255, e.g. "a3" → 163, so a key from PathsFor always
  // indexes one of the 256 stripes.
  return FLocks[static_cast<size_t>(std::stoul(key.substr(0, 2), nullptr, 16))];
}

bool TWebCache::Get(const std::string& pathQuery, TWebCacheHit& hit, bool prefetch) {
  // Cleared first so a false return never carries fields of an earlier answer; a path Allowed
  // rejects ends here with Status 0.
  hit = TWebCacheHit();
  if (!Allowed(pathQuery)) return false;
  const TPaths paths = PathsFor(pathQuery);
  bool served = false;
  {
    // Held across the cloud request too: a second lookup of the same path waits, then finds the
    // copy the first one stored.
    TMutexLock lock(LockFor(paths.Key));
    served = LookupLocked(pathQuery, paths, hit, prefetch);
  }
  // Runs after the stripe lock is released.
  MaybeMaintain();
  return served;
}

bool TWebCache::LookupLocked(const std::string& pathQuery, const TPaths& paths, TWebCacheHit& hit, bool prefetch) {
  // ReadStoredCopy already fills ContentType, CacheControl, FileName and Size, so a fresh hit only
  // sets Status and Source.
  const TStoredCopy copy = ReadStoredCopy(pathQuery, paths, hit);
  if (copy.Usable && copy.Fresh) {
    hit.Status = 200;
    hit.Source = "HIT";
    if (!prefetch) {
      MarkFileAccessed(paths.Data, WallNow());
      Count(TOutcome::Hit, hit.Size);
    }
    return true;
  }
  // Created only when a request follows, because Fetch writes its temporary file into this
  // directory.
  FFs.CreateFolder(paths.Dir, /*ownerOnly=*/true);
  if (!copy.Usable) return FetchMissing(pathQuery, paths, hit, prefetch);
  // Only a transport error raised by the revalidation request lands in the catch; hit still holds
  // the old copy's fields from ReadStoredCopy, while a catalog path gets false with Status 0.
  try {
    return Revalidate(pathQuery, paths, copy, hit, prefetch);
  } catch (const EHttpsError& e) {
    CountError();
    RecordFailure(paths.Key, pathQuery, std::string("网络：") + e.what(), "网络", 0, prefetch);
    if (!paths.CatalogCode.empty()) return false;
    // Served from the old copy without counting it as a stale answer.
    hit.Status = 200;
    hit.Source = "STALE";
    return true;
  }
}

bool TWebCache::FetchMissing(const std::string& pathQuery, const TPaths& paths, TWebCacheHit& hit, bool prefetch) {
  int32_t remembered = 0;
  // A remembered failure answers at once with its status and no request.
  if (KnownFailure(paths.Key, remembered)) {
    hit = TWebCacheHit();
    hit.Status = remembered;
    return false;
  }
  // Ordinary paths try twice with 400 ms between, catalog paths once; two transport failures leave
  // Ok false, Status 0 and the network reason.
  const int attempts = paths.CatalogCode.empty() ? 2 : 1;
  TFetchResult result;
  for (int attempt = 1;; ++attempt) {
    try {
      result = Fetch(pathQuery, paths, {}, {});
      break;
    } catch (const EHttpsError& e) {
      // Resets a failed attempt so it reports Status 0 and no leftover fields.
      result = TFetchResult();
      result.Reason = "网络";
      result.Detail = std::string("网络：") + e.what();
      if (attempt >= attempts) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
    }
  }
  if (result.Ok && result.Hit.Status == 200) {
    hit = result.Hit;
    hit.Source = "MISS";
    Count(TOutcome::Miss, hit.Size);
    return true;
  }
  hit = TWebCacheHit();
  hit.Status = result.Hit.Status;
  CountError();
  // An empty Detail falls back to a generic text.
  RecordFailure(paths.Key, pathQuery, result.Detail.empty() ? "取不到" : result.Detail, result.Reason,
                result.Hit.Status, prefetch);
  return false;
}

bool TWebCache::Revalidate(const std::string& pathQuery, const TPaths& paths, const TStoredCopy& copy,
                           TWebCacheHit& hit, bool prefetch) {
  const bool catalog = !paths.CatalogCode.empty();
  int32_t remembered = 0;
  if (KnownFailure(paths.Key, remembered)) {
    // A remembered 1–499 (redirect, refusal, missing file) serves nothing; 0 or 5xx lets an
    // ordinary path serve its old copy, never a catalog path.
    if (catalog || (remembered >= 1 && remembered <= 499)) {
      hit = TWebCacheHit();
      hit.Status = remembered;
      return false;
    }
    ServeStale(hit);
    return true;
  }
  // The stored validators let the cloud answer 304; a transport error propagates to LookupLocked.
  const TFetchResult result = Fetch(pathQuery, paths, copy.ETag, copy.LastModified);
  if (result.Ok && result.Hit.Status == 304) {
    // Only the metadata's "at" is renewed, so the body stays fresh for another "fresh" seconds.
    TouchRevalidated(paths, copy);
    hit.Status = 200;
    hit.Source = "REVALIDATED";
    Count(TOutcome::Revalidated, hit.Size);
    return true;
  }
  if (result.Ok && result.Hit.Status == 200) {
    hit = result.Hit;
    hit.Source = "MISS";
    Count(TOutcome::Miss, hit.Size);
    return true;
  }
  CountError();
  RecordFailure(paths.Key, pathQuery, result.Detail.empty() ? "再验证失败" : result.Detail, result.Reason,
                result.Hit.Status, prefetch);
  const int32_t status = result.Hit.Status;
  // E.g. 404 removes the copy and returns false with 404; 503 serves the old copy on an ordinary
  // path, but on a catalog path returns false and keeps it.
  if ((status >= 1 && status <= 499) || catalog) {
    if (status >= 1 && status <= 499) RemoveCopy(paths);
    hit = result.Hit;
    return false;
  }
  ServeStale(hit);
  return true;
}

void TWebCache::ServeStale(TWebCacheHit& hit) {
  hit.Status = 200;
  hit.Source = "STALE";
  Count(TOutcome::Stale, hit.Size);
}

// Every failed check returns the default copy (not usable), which LookupLocked treats as missing
// and fetches again.
TWebCache::TStoredCopy TWebCache::ReadStoredCopy(const std::string& pathQuery, const TPaths& paths, TWebCacheHit& hit) {
  TStoredCopy copy;
  try {
    std::optional<std::string> meta = FFs.ReadFile(paths.Meta);
    if (!meta) return copy;
    const std::optional<uint64_t> size = FFs.FileSize(paths.Data);
    if (!size) return copy;
    const std::optional<TJsonValue> document = TryParseJson(*meta);
    const bool object = document && document->IsObject();
    hit.ContentType =
        object ? document->GetString("ct").value_or("application/octet-stream") : "application/octet-stream";
    hit.CacheControl = object ? document->GetString("cc").value_or("") : "";
    hit.FileName = paths.Data;
    hit.Size = static_cast<int64_t>(*size);
    // A zero-byte body, or metadata naming another PathQuery than the one asked, makes the copy
    // unusable.
    if (!object || *size < 1 || document->GetString("path") != pathQuery) return copy;
    const bool catalog = !paths.CatalogCode.empty();
    const bool typeOk =
        catalog ? IsJsonType(hit.ContentType) && document->GetString("public_kind") == std::string(kCatalogPublicKind)
                : IsCacheableType(hit.ContentType);
    if (!typeOk || ForbidsStoring(hit.CacheControl)) return copy;
    copy.Usable = true;
    copy.ETag = document->GetString("etag").value_or("");
    copy.LastModified = document->GetString("lm").value_or("");
    copy.MetaText = std::move(*meta);
    const int64_t at = document->GetInt64("at").value_or(0);
    // Missing "fresh" means 600 s; a catalog copy is clamped to 0–10 s, e.g. 300 becomes 10.
    int64_t fresh = document->GetInt64("fresh").value_or(600);
    if (catalog) fresh = std::clamp<int64_t>(fresh, 0, 10);
    const int64_t now = UnixNow();
    // Versioned paths are always fresh; otherwise fresh for now in [at, at+fresh), e.g. at 1000
    // and fresh 600 give 1000–1599, and a clock set before "at" counts as stale.
    copy.Fresh = paths.Versioned || (now >= at && now < at + fresh);
  } catch (const std::exception&) {
    // Any exception while reading or parsing counts as no usable copy.
    copy = TStoredCopy();
  }
  return copy;
}

void TWebCache::TouchRevalidated(const TPaths& paths, const TStoredCopy& copy) {
  TJsonValue meta = ParseJson(copy.MetaText);
  // Removed before being added so the object holds a single "at".
  meta.Remove("at");
  meta.Add("at", TJsonValue::Int(UnixNow()));
  PublishFileAtomic(paths.Meta, WriteJson(meta), /*ownerOnly=*/true, FFs);
}

void TWebCache::RemoveCopy(const TPaths& paths) {
  // Each file is tried even when removing the other one failed.
  for (const auto& path : {paths.Data, paths.Meta}) {
    try {
      FFs.Remove(path);
    } catch (const EOSError&) {
      // A copy that cannot be removed now is judged again by the next lookup.
    }
  }
}

void TWebCache::Log(const std::string& event, const std::string& text) const {
  // Exceptions from the callback are swallowed so logging never changes a lookup's result.
  if (!FLog) return;
  try {
    FLog(event, text);
  } catch (...) {
  }
}
