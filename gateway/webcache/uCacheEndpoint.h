#pragma once
// The LAN side of the web cache: one TWebCache per cloud web origin of the store (at most
// four in one run, each with its prefetch thread when prefetch is on), created lazily on
// the first request that needs it; GET "/cache?u=<PathQuery>", which answers the cached
// file streamed from disk; and the statistics request.
//
// Answers of GET "/cache":
//   200  the file, with its content type (text types as UTF-8), its Cache-Control (or
//        "public, max-age=600") and "X-VX-Cache" HIT, MISS, REVALIDATED or STALE
//   400  {"ok":false,"error":"这个地址不经网关缓存"}: not cacheable, or a catalog path of
//        another store (checked before the origin, so also while it is pending)
//   404  {"ok":false,"error":"云端没有这个文件"}: the cloud has no such file (also remembered)
//   502  {"ok":false,"error":"网关暂时取不到，请直连云端"}: any other failure, or no cache
//   503  the origin-pending answer while the store's web origin is unconfirmed, the gateway
//        stops, or a fifth origin would be needed
//   502  {"ok":false,"error":"网关缓存出错：<message>"} for anything else that goes wrong
// A 404 or 502 tells the client to fetch the file from the cloud itself.
//
// Thread safety: every function may be called from any request thread; CacheForOrigin
// is serialised by the cache lock, lookups run in parallel under each cache's own locks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/uMutex.h"
#include "gateway/webcache/uWebCache.h"
#include "net/uHttpServer.h"

struct TOrvaneConfig;

inline constexpr size_t kMaxWebCaches = 4;

// What the caches need of the configuration.
struct TWebCacheSettings {
  bool Enabled = false;
  int32_t MaxMB = 4096;  // shared by all origins: each cache gets a quarter
  bool Prefetch = false;
  std::filesystem::path Dir;  // each origin's files under Dir/<sha256(origin "|" store)>
  std::string NetBarId;
  std::filesystem::path ExtraCaFile;  // trusted for the origins in addition to the system store

  static TWebCacheSettings FromConfig(const TOrvaneConfig& config, std::filesystem::path extraCaFile);
};

// The store's confirmed web origin; raises EGatewayOriginPending while there is none.
using TWebOriginProc = std::function<std::string()>;

class TWebCaches {
 public:
  TWebCaches(TWebCacheSettings settings, TWebCacheLog log, TFileSystem& fs = DefaultFileSystem());
  // Shuts every prefetch thread down and waits for it, then frees the caches (each waits
  // for its running prune). The files stay on disk.
  ~TWebCaches();
  TWebCaches(const TWebCaches&) = delete;
  TWebCaches& operator=(const TWebCaches&) = delete;

  const TWebCacheSettings& Settings() const { return FSettings; }

  // The cache of `origin`, created with its prefetch thread when new; nullptr while the
  // cache is off. Raises EGatewayOriginPending once Stop was called and when a fifth
  // origin would be added.
  TWebCache* CacheForOrigin(const std::string& origin) EXCLUDES(FCacheLock);
  // No cache is handed out afterwards (the gateway is stopping).
  void Stop() EXCLUDES(FCacheLock);

 private:
  const TWebCacheSettings FSettings;
  const TWebCacheLog FLog;
  TFileSystem& FFs;

  TMutex FCacheLock;
  std::map<std::string, std::unique_ptr<TWebCache>> FWebCaches GUARDED_BY(FCacheLock);
  std::vector<std::unique_ptr<TWebCachePrefetch>> FPrefetches GUARDED_BY(FCacheLock);
  bool FCacheStopping GUARDED_BY(FCacheLock) = false;
};

// The content type sent for a stored type: text, script, JSON, SVG and XML types as their
// base type with "; charset=utf-8"; anything else trimmed but unchanged.
std::string NormalizeContentType(std::string_view contentType);

// GET "/cache": answers as listed at the top of this file.
void HandleCacheRequest(const THttpRequest& request, THttpResponse& response, TWebCaches& caches,
                        const TWebOriginProc& origin);
// "/__gateway/cache-stats": 200 with the statistics JSON of the current origin's cache.
void HandleCacheStats(THttpResponse& response, TWebCaches& caches, const TWebOriginProc& origin);
