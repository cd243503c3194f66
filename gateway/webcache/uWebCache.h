#pragma once
// The disk cache of one cloud web origin's static files (scripts, style sheets, images,
// fonts, short videos, seat-map pictures) and of the store's catalog version document.
//
// A lookup (Get) is by PathQuery: the path and query of the cloud URL exactly as asked,
// starting with "/". Only paths that Allowed accepts are cached. A lookup answers from
// disk while the stored copy is fresh ("HIT"), otherwise revalidates it with the cloud
// ("REVALIDATED"), downloads it ("MISS"), or serves the old copy while the cloud fails
// with a transport error or a 5xx ("STALE"). A failed path is remembered for a back-off
// (600 s for redirects, refusals and missing files, 1800 s for answers that may not be
// cached, 20/30 s for transport and server errors, at most 10 s for a catalog path), so
// that the next lookup fails at once and the client goes to the cloud itself.
//
// On disk, under the root: "<k0k1>/<key>.bin" (the body byte for byte) and
// "<k0k1>/<key>.json" (the metadata), key = lower-case hex SHA-256 of PathQuery. Bodies
// stream from the network into "<key>.bin.<thread id>.tmp" and are renamed into place;
// nothing is held in memory. Metadata is published atomically through the file-system
// seam. The data file is in place before its metadata is written, so a crash leaves at
// worst a data file without metadata, which is fetched again.
//
// Thread safety: Get, MissCount and StatsJson may be called from any number of threads.
// A lookup holds the stripe lock of its key (256 stripes, by the key's first byte) for
// its whole duration, cloud request included, so one path is never fetched twice at
// once. The statistics lock guards counters and the failure memory; log callbacks run
// outside it. At most one prune runs at a time, on its own thread, without stripe locks.
//
// TWebCachePrefetch warms a cache from the cloud's manifest: first pass 90 s after
// Start, then every 15 minutes, at most 3000 entries, 20 ms between new files.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/uMutex.h"
#include "platform/uFileSystem.h"
#include "platform/uThread.h"
#include "platform/uWorkerThread.h"

// The answer of one lookup.
struct TWebCacheHit {
  // 200 when a file is served; otherwise the status of the failed attempt (the cloud's,
  // a remembered one, or 0 when no HTTP answer was obtained).
  int32_t Status = 0;
  std::string ContentType;
  std::string CacheControl;        // the cloud's, possibly empty
  std::filesystem::path FileName;  // the data file to send
  int64_t Size = 0;
  std::string Source;  // "HIT", "MISS", "REVALIDATED" or "STALE"
};

// (event, text). May be empty: logging is then skipped. Whatever it raises is swallowed.
using TWebCacheLog = std::function<void(const std::string& event, const std::string& text)>;

inline constexpr const char* kWebCacheUserAgent = "Orvane/1.0 WebCache";
inline constexpr const char* kCatalogPrefix = "/shop/catalog-version?NetBarId=";
inline constexpr const char* kCatalogPublicKind = "catalog-version-v1";
inline constexpr const char* kCacheManifestPath = "/shop/pc/cache-manifest?NetBarId=";

class TWebCache {
 public:
  // `origin`: scheme, host and optional port; trailing "/" removed. The limit is the larger
  // of `maxMB` and 64 MiB. Creates `root` with its parents. `extraCaFile` is trusted in
  // addition to the system store for the origin's certificate (tests); every file write,
  // rename and removal goes through `fs`.
  TWebCache(std::string origin, std::filesystem::path root, int32_t maxMB, TWebCacheLog log,
            std::filesystem::path extraCaFile = {}, TFileSystem& fs = DefaultFileSystem());
  // Waits for a running prune. The owner has stopped all lookups and the prefetch before.
  ~TWebCache();
  TWebCache(const TWebCache&) = delete;
  TWebCache& operator=(const TWebCache&) = delete;

  // Path rules (pure functions of the text).
  // Paths that may be cached at all: a catalog path, a seat-map path, or a printable ASCII
  // path of at most 512 characters under one of the static prefixes.
  static bool Allowed(std::string_view pathQuery);
  // The store code of "/shop/catalog-version?NetBarId=<code>" (1–32 of A–Z a–z 0–9 _ -),
  // else empty.
  static std::string CatalogCode(std::string_view pathQuery);
  // Allowed, and for a catalog path the code equals `storeCode` ignoring ASCII case.
  static bool AllowedForStore(std::string_view pathQuery, std::string_view storeCode);
  static bool IsSeatmapPath(std::string_view pathQuery);
  static bool IsCacheableType(std::string_view contentType);
  static bool IsJsonType(std::string_view contentType);
  // The content type the path's extension names (".js" → "application/javascript"), or "".
  static std::string ContentTypeForPath(std::string_view pathQuery);
  static int64_t MaxFileBytes(std::string_view pathQuery);
  // A query piece "v=<1–64 of A–Z a–z 0–9 . _ ->" marks a versioned (never revalidated)
  // path; never a catalog path.
  static bool IsVersionedQuery(std::string_view pathQuery);
  // The cache control contains "no-store" or "private" (ignoring case).
  static bool ForbidsStoring(std::string_view cacheControl);
  // Seconds a copy stays fresh, from the answer's Cache-Control.
  static int64_t FreshSeconds(std::string_view cacheControl, bool catalog);
  // "ok" true, "store" = `catalogCode`, "v" 16 lower-case hex digits; nothing else.
  static bool IsValidCatalogBody(std::string_view body, std::string_view catalogCode);

  // Looks `pathQuery` up (see the top of this file). True when `hit` names a file to send.
  // A prefetch lookup counts nothing and leaves the last-access stamp alone. Raises only
  // for failures of the local disk (EOSError) outside the cases the cache handles.
  bool Get(const std::string& pathQuery, TWebCacheHit& hit, bool prefetch = false);
  int64_t MissCount() const EXCLUDES(FStatsLock);
  // {"ok":true,"hits":..,"misses":..,"revalidated":..,"stale":..,"errors":..,
  //  "bytes_served":..,"bytes_fetched":..,"known_fail":..,"fail_reasons":{...}}
  std::string StatsJson() const EXCLUDES(FStatsLock);

  const std::string& ServerUrl() const { return FServerUrl; }
  const std::filesystem::path& Root() const { return FRoot; }
  int64_t MaxBytes() const { return FMaxBytes; }
  // Waits until no prune runs (the destructor does so too).
  void WaitForPrune() EXCLUDES(FPruneLock);

 private:
  // Where one PathQuery lives on disk, and how it is treated.
  struct TPaths {
    std::string Key;  // 64 lower-case hex digits
    std::filesystem::path Dir, Data, Meta;
    std::string CatalogCode;  // empty for an ordinary path
    bool Versioned = false;
  };
  // The outcome of one cloud request.
  struct TFetchResult {
    bool Ok = false;
    TWebCacheHit Hit;
    std::string Detail;  // for the log line; empty on success
    std::string Reason;  // the short reason counted in the statistics
  };
  // The copy on disk as its metadata describes it.
  struct TStoredCopy {
    bool Usable = false;
    bool Fresh = false;
    std::string ETag, LastModified;
    std::string MetaText;  // the metadata as read
  };
  enum class TOutcome { Hit, Miss, Revalidated, Stale };

  TPaths PathsFor(const std::string& pathQuery) const;

  TFetchResult Fetch(const std::string& pathQuery, const TPaths& paths, const std::string& etag,
                     const std::string& lastModified);
  bool LookupLocked(const std::string& pathQuery, const TPaths& paths, TWebCacheHit& hit, bool prefetch);
  bool FetchMissing(const std::string& pathQuery, const TPaths& paths, TWebCacheHit& hit, bool prefetch);
  bool Revalidate(const std::string& pathQuery, const TPaths& paths, const TStoredCopy& copy, TWebCacheHit& hit,
                  bool prefetch);
  TStoredCopy ReadStoredCopy(const std::string& pathQuery, const TPaths& paths, TWebCacheHit& hit);
  void RemoveCopy(const TPaths& paths);
  void ServeStale(TWebCacheHit& hit);
  void TouchRevalidated(const TPaths& paths, const TStoredCopy& copy);

  bool KnownFailure(const std::string& key, int32_t& status) EXCLUDES(FStatsLock);
  void RecordFailure(const std::string& key, const std::string& pathQuery, const std::string& detail,
                     const std::string& reason, int32_t status, bool prefetch) EXCLUDES(FStatsLock);
  void Count(TOutcome outcome, int64_t size) EXCLUDES(FStatsLock);
  void CountError() EXCLUDES(FStatsLock);
  TMutex& LockFor(const std::string& key);
  void MaybeMaintain() EXCLUDES(FStatsLock, FPruneLock);
  void StartPrune() EXCLUDES(FPruneLock);
  std::string StatsLineLocked() const REQUIRES(FStatsLock);
  void Prune();
  void Log(const std::string& event, const std::string& text) const;

  const std::filesystem::path FRoot;
  const std::string FServerUrl;
  const int64_t FMaxBytes;
  const TWebCacheLog FLog;
  const std::filesystem::path FExtraCaFile;
  TFileSystem& FFs;
  std::array<TMutex, 256> FLocks;

  mutable TMutex FStatsLock;
  int64_t FHits GUARDED_BY(FStatsLock) = 0;
  int64_t FMisses GUARDED_BY(FStatsLock) = 0;
  int64_t FRevalidated GUARDED_BY(FStatsLock) = 0;
  int64_t FStale GUARDED_BY(FStatsLock) = 0;
  int64_t FErrors GUARDED_BY(FStatsLock) = 0;
  int64_t FBytesServed GUARDED_BY(FStatsLock) = 0;
  int64_t FBytesFetched GUARDED_BY(FStatsLock) = 0;
  uint64_t FLastStatsLog GUARDED_BY(FStatsLock) = 0;
  std::map<std::string, uint64_t> FFailUntil GUARDED_BY(FStatsLock);
  std::map<std::string, int32_t> FFailStatus GUARDED_BY(FStatsLock);
  std::map<std::string, uint64_t> FFailLogged GUARDED_BY(FStatsLock);
  std::map<std::string, int32_t> FFailReasons GUARDED_BY(FStatsLock);
  int64_t FKnownFail GUARDED_BY(FStatsLock) = 0;
  int32_t FFailLines GUARDED_BY(FStatsLock) = 0;
  int32_t FFailUnlogged GUARDED_BY(FStatsLock) = 0;
  uint64_t FFailHour GUARDED_BY(FStatsLock) = 0;
  std::string FLastStatsLine GUARDED_BY(FStatsLock);

  std::atomic<int32_t> FPruning{0};
  std::atomic<int32_t> FStopping{0};
  std::atomic<uint64_t> FLastPrune{0};
  TMutex FPruneLock;  // serialises starting and joining the prune thread
  TThread FPruneThread GUARDED_BY(FPruneLock);
};

// Warms one cache from "<origin>/shop/pc/cache-manifest?NetBarId=<store code>": a JSON
// object whose "urls" array lists PathQuery texts. Created stopped; the owner calls Start
// once and Shutdown (or destroys it) before the cache goes away.
class TWebCachePrefetch {
 public:
  static constexpr uint64_t kFirstPassMs = 90000;
  static constexpr uint64_t kPassGapMs = 900000;
  static constexpr size_t kMaxEntries = 3000;
  static constexpr uint32_t kNewFilePauseMs = 20;

  // `cache` is not owned and must outlive this object.
  TWebCachePrefetch(TWebCache& cache, std::string storeCode, TWebCacheLog log, std::filesystem::path extraCaFile = {});
  ~TWebCachePrefetch();  // Shutdown
  TWebCachePrefetch(const TWebCachePrefetch&) = delete;
  TWebCachePrefetch& operator=(const TWebCachePrefetch&) = delete;

  void Start();
  // Ends the thread (a pass stops before its next entry) and waits for it. Idempotent.
  void Shutdown();
  // Makes the thread look at the clock again at once (a test that moved the clock).
  void Wake() { FWorker.Wake(); }

  // One pass over the manifest; raises EOrvane with the Chinese message when the manifest
  // cannot be had. The thread's own step; call it directly only while it is not running.
  void RunPrefetchPass();

 private:
  void Execute(uint64_t firstPassAt);
  // Sleeps until the tick clock reaches `deadline`; false when shutting down.
  bool WaitUntil(uint64_t deadline);
  void Log(const std::string& event, const std::string& text) const;

  TWebCache& FCache;
  const std::string FStoreCode;
  const TWebCacheLog FLog;
  const std::filesystem::path FExtraCaFile;
  TWorkerThread FWorker;  // last: joined before the rest goes away
};
