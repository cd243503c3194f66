#include "gateway/http/uReplayCache.h"

#include <algorithm>

#include "core/uClock.h"

// Buckets for the full capacity from the start: growing the table rehashes every key under
// the lock while all signed requests wait.
TReplayCache::TReplayCache(size_t capacity) : FNonceCapacity(capacity) { FNonces.reserve(capacity); }

size_t TReplayCache::CapacityFor(int64_t maxConcurrent) {
  return static_cast<size_t>(std::clamp<int64_t>(maxConcurrent * 128, 4096, 131072));
}

bool TReplayCache::AcceptNonce(const std::string& key) {
  const uint64_t now = TickMs();
  TMutexLock lock(FNonceLock);
  if (FNonces.size() >= FNonceCapacity) {
    std::erase_if(FNonces, [now](const auto& item) { return item.second <= now; });
    if (FNonces.size() >= FNonceCapacity) return false;
  }
  const auto found = FNonces.find(key);
  if (found != FNonces.end() && found->second > now) return false;
  FNonces[key] = now + kLifetimeMs;
  return true;
}

size_t TReplayCache::Size() const {
  TMutexLock lock(FNonceLock);
  return FNonces.size();
}
