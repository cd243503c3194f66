/*
 * Serves the LAN web cache. TWebCaches creates one TWebCache per cloud origin on demand under its
 * lock, adds a prefetch thread when prefetch is enabled, and hands out no cache after Stop. The
 * handlers get the origin through the callback, look the file up and fill the response.
 * AnswerGuarded turns thrown errors into the fixed 503 or 502 answers.
 */
#include "gateway/webcache/uCacheEndpoint.h"

#include <algorithm>

#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/host/uConfig.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uResponses.h"

namespace {

constexpr const char* kNotCacheableBody = R"({"ok":false,"error":"这个地址不经网关缓存"})";
constexpr const char* kCloudHasNoFileBody = R"({"ok":false,"error":"云端没有这个文件"})";
constexpr const char* kGoToCloudBody = R"({"ok":false,"error":"网关暂时取不到，请直连云端"})";
constexpr const char* kCacheErrorPrefix = "网关缓存出错：";
constexpr const char* kStoppingMessage = "网关正在停止，请稍后重试";
constexpr const char* kTooManyOriginsMessage = "本店网站地址变化过多，请核对后重启网关";
constexpr const char* kDefaultCacheControl = "public, max-age=600";

// Returns the first matching value. A missing parameter gives an empty string, which
// AllowedForStore then judges.
std::string QueryValue(const THttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.QueryParams)
    if (key == name) return value;
  return {};
}

// Runs `serve`; the origin-pending error and any other failure get their fixed answers.
template <class TServe>
void AnswerGuarded(THttpResponse& response, TServe serve) {
  try {
    serve();
  } catch (const EGatewayOriginPending&) {
    // The response is reset first, so headers or a body file that serve set before throwing do not
    // leak into the error answer.
    response = THttpResponse();
    SendOriginPending(response);
  } catch (const std::exception& e) {
    response = THttpResponse();
    SendJson(response, 502, ErrorBody(std::string(kCacheErrorPrefix) + e.what()));
  }
}

}  // namespace

TWebCacheSettings TWebCacheSettings::FromConfig(const TOrvaneConfig& config, std::filesystem::path extraCaFile) {
  TWebCacheSettings settings;
  settings.Enabled = config.CacheEnabled;
  settings.MaxMB = config.CacheMaxMB;
  settings.Prefetch = config.CachePrefetch;
  settings.Dir = config.CacheDir;
  settings.NetBarId = config.NetBarId;
  settings.ExtraCaFile = std::move(extraCaFile);
  return settings;
}

TWebCaches::TWebCaches(TWebCacheSettings settings, TWebCacheLog log, TFileSystem& fs)
    : FSettings(std::move(settings)), FLog(std::move(log)), FFs(fs) {}

TWebCaches::~TWebCaches() {
  // The prefetch threads are shut down before the caches are freed, because each prefetch is built
  // on a cache in FWebCaches.
  TMutexLock lock(FCacheLock);
  for (auto& prefetch : FPrefetches) prefetch->Shutdown();
  FPrefetches.clear();
  FWebCaches.clear();
}

TWebCache* TWebCaches::CacheForOrigin(const std::string& origin) {
  if (!FSettings.Enabled) return nullptr;
  TMutexLock lock(FCacheLock);
  // This check comes before the lookup, so after Stop even origins that are already cached are
  // refused.
  if (FCacheStopping) throw EGatewayOriginPending(kStoppingMessage);
  if (const auto found = FWebCaches.find(origin); found != FWebCaches.end()) return found->second.get();
  // Known origins are still returned at the limit. With four in the map, only a fifth distinct
  // origin throws and gets the 503 answer.
  if (FWebCaches.size() >= kMaxWebCaches) throw EGatewayOriginPending(kTooManyOriginsMessage);
  // The folder name hashes the origin together with the store id, so the same origin used for
  // another store gets separate files.
  const std::filesystem::path root = FSettings.Dir / Sha256Hex(origin + "|" + FSettings.NetBarId);
  // Each cache gets a quarter of the total, at least 1 MB: 4096 gives 1024, while 3 gives 0 and is
  // raised to 1.
  const int32_t maxMB = std::max<int32_t>(FSettings.MaxMB / 4, 1);
  auto cache = std::make_unique<TWebCache>(origin, root, maxMB, FLog, FSettings.ExtraCaFile, FFs);
  TWebCache* created = cache.get();
  FWebCaches.emplace(origin, std::move(cache));
  if (FSettings.Prefetch) {
    FPrefetches.push_back(
        std::make_unique<TWebCachePrefetch>(*created, FSettings.NetBarId, FLog, FSettings.ExtraCaFile));
    FPrefetches.back()->Start();
  }
  return created;
}

void TWebCaches::Stop() {
  TMutexLock lock(FCacheLock);
  FCacheStopping = true;
}

std::string NormalizeContentType(std::string_view contentType) {
  const std::string trimmed = Trim(contentType);
  // Parameters after the first ';' are dropped before the test. ' Application/JSON ;
  // charset=latin1' becomes 'Application/JSON; charset=utf-8', keeping the base's case.
  const std::string base = Trim(std::string_view(trimmed).substr(0, trimmed.find(';')));
  const std::string lower = LowerAscii(base);
  if (lower.starts_with("text/") || lower.find("javascript") != std::string::npos ||
      lower.find("json") != std::string::npos || lower.find("svg") != std::string::npos ||
      lower.find("xml") != std::string::npos)
    return base + "; charset=utf-8";
  // Other types keep their parameters, only trimmed.
  return trimmed;
}

void HandleCacheRequest(const THttpRequest& request, THttpResponse& response, TWebCaches& caches,
                        const TWebOriginProc& origin) {
  AnswerGuarded(response, [&] {
    const std::string pathQuery = QueryValue(request, "u");
    // The path is checked before the origin callback runs, so a bad path answers 400 even while
    // the origin is pending.
    if (!TWebCache::AllowedForStore(pathQuery, caches.Settings().NetBarId))
      return SendJson(response, 400, kNotCacheableBody);
    TWebCache* cache = caches.CacheForOrigin(origin());
    TWebCacheHit hit;
    // Without a cache, Get is never called and hit keeps its defaults. Only a hit.Status of 404
    // selects the 404 answer; every other miss answers 502.
    if (!cache || !cache->Get(pathQuery, hit)) {
      if (hit.Status == 404) return SendJson(response, 404, kCloudHasNoFileBody);
      return SendJson(response, 502, kGoToCloudBody);
    }
    response.Status = 200;
    response.Headers.Set("Content-Type", NormalizeContentType(hit.ContentType));
    response.Headers.Set("Cache-Control", hit.CacheControl.empty() ? kDefaultCacheControl : hit.CacheControl);
    response.Headers.Set("X-VX-Cache", hit.Source);
    // The server sends the file from disk instead of a body held in memory.
    response.BodyFile = hit.FileName;
  });
}

void HandleCacheStats(THttpResponse& response, TWebCaches& caches, const TWebOriginProc& origin) {
  AnswerGuarded(response, [&] {
    TWebCache* cache = caches.CacheForOrigin(origin());
    // With caching off, the statistics request answers 502, the same as a failed lookup.
    if (!cache) return SendJson(response, 502, kGoToCloudBody);
    SendJson(response, 200, cache->StatsJson());
  });
}
