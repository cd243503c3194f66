// Warming a web cache from the cloud's manifest of the store's files.
#include <algorithm>

#include "core/uClock.h"
#include "core/uJson.h"
#include "core/uUrl.h"
#include "gateway/webcache/uWebCache.h"
#include "net/uHttpsClient.h"

namespace {

// The manifest may take 15 s to arrive, against 20 s for an ordinary file.
constexpr uint32_t kManifestConnectTimeoutMs = 5000;
constexpr uint32_t kManifestResponseTimeoutMs = 15000;
// Far above any real manifest (3000 paths of at most 512 characters are used of it).
constexpr uint64_t kManifestLimitBytes = 16 * 1024 * 1024;

}  // namespace

TWebCachePrefetch::TWebCachePrefetch(TWebCache& cache, std::string storeCode, TWebCacheLog log,
                                     std::filesystem::path extraCaFile)
    : FCache(cache), FStoreCode(std::move(storeCode)), FLog(std::move(log)), FExtraCaFile(std::move(extraCaFile)) {}

TWebCachePrefetch::~TWebCachePrefetch() { Shutdown(); }

void TWebCachePrefetch::Start() {
  // The deadline is fixed at Start, so the first pass comes 90 s after Start however late the
  // thread begins.
  const uint64_t firstPassAt = TickMs() + kFirstPassMs;
  FWorker.Start([this, firstPassAt] { Execute(firstPassAt); });
}

void TWebCachePrefetch::Shutdown() { FWorker.Shutdown(); }

void TWebCachePrefetch::Execute(uint64_t firstPassAt) {
  // A shutdown during the first wait ends the thread without any pass.
  if (!WaitUntil(firstPassAt)) return;
  do {
    try {
      // A failed pass is only logged; the next one is still due 15 minutes after this one ends.
      RunPrefetchPass();
    } catch (const std::exception& e) {
      Log("WEBCACHE_PREFETCH_FAILED", e.what());
    }
  } while (WaitUntil(TickMs() + kPassGapMs));
}

bool TWebCachePrefetch::WaitUntil(uint64_t deadline) {
  for (uint64_t now = TickMs(); now < deadline; now = TickMs()) {
    // Waits in slices of at most 15 minutes and rereads the clock, so a Wake after a clock move
    // takes effect; false from WaitForWake means stopping.
    const uint64_t left = std::min<uint64_t>(deadline - now, kPassGapMs);
    if (!FWorker.WaitForWake(static_cast<uint32_t>(left))) return false;
  }
  // The deadline was reached, but a shutdown begun meanwhile still returns false.
  return !FWorker.Stopping();
}

void TWebCachePrefetch::RunPrefetchPass() {
  THttpsRequest request;
  request.Method = THttpsMethod::Get;
  request.Url = FCache.ServerUrl() + kCacheManifestPath + EncodeQueryValue(FStoreCode);
  request.UserAgent = kWebCacheUserAgent;
  request.ConnectTimeoutMs = kManifestConnectTimeoutMs;
  request.ResponseTimeoutMs = kManifestResponseTimeoutMs;
  request.AnswerLimit = kManifestLimitBytes;
  request.ExtraCaFile = FExtraCaFile;
  const THttpsResult answer = HttpsCall(request);
  if (answer.Status != 200) throw EOrvane("云端缓存清单返回 HTTP " + std::to_string(answer.Status));
  const std::optional<TJsonValue> manifest = TryParseJson(answer.Body);
  const TJsonValue* urls = manifest ? manifest->GetArray("urls") : nullptr;
  if (!urls) throw EOrvane("云端缓存清单格式不对");

  int newFiles = 0;
  size_t taken = 0;
  for (const TJsonValue& entry : urls->Items()) {
    // taken counts every entry, skipped ones included, so of 5000 listed paths only the first 3000
    // are looked at.
    if (taken++ >= kMaxEntries || FWorker.Stopping()) break;
    // A number entry is taken by its text; any other kind becomes empty text.
    const std::string pathQuery = entry.AsString().value_or(entry.NumberText().value_or(""));
    if (!TWebCache::Allowed(pathQuery)) continue;
    const int64_t missesBefore = FCache.MissCount();
    TWebCacheHit hit;
    // Prefetch lookups still count misses, so a rise means a download; the 20 ms pause follows
    // only downloads, while stored copies go on at once.
    if (FCache.Get(pathQuery, hit, /*prefetch=*/true) && FCache.MissCount() != missesBefore) {
      ++newFiles;
      FWorker.WaitForWake(kNewFilePauseMs);
    }
  }
  // Logs only when the pass downloaded something, giving the manifest's full entry count beside
  // it.
  if (newFiles > 0)
    Log("WEBCACHE_PREFETCH",
        "预热 " + std::to_string(newFiles) + " 个新文件（清单共 " + std::to_string(urls->Items().size()) + " 个）");
}

void TWebCachePrefetch::Log(const std::string& event, const std::string& text) const {
  if (!FLog) return;
  try {
    FLog(event, text);
  } catch (...) {
  }
}
