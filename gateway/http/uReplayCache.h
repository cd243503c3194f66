#pragma once
// The replay cache of signed LAN requests: a key (a role prefix such as "client-info:"
// followed by the nonce) is accepted once and then refused for 10 minutes. Bounded: the
// cache is pruned of expired keys only when full, and refuses new keys while it stays full.
// Safe for concurrent use; one lock guards the map.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/uMutex.h"

class TReplayCache {
 public:
  static constexpr uint64_t kLifetimeMs = 600000;

  explicit TReplayCache(size_t capacity);
  TReplayCache(const TReplayCache&) = delete;
  TReplayCache& operator=(const TReplayCache&) = delete;

  // The capacity the gateway uses: maxConcurrent × 128, clamped to 4096..131072.
  static size_t CapacityFor(int64_t maxConcurrent);

  // True (and the key is recorded until TickMs() + 10 minutes) when the key is not held
  // unexpired; false for a replay, and for any key while the cache is full of unexpired keys.
  bool AcceptNonce(const std::string& key);

  size_t Capacity() const { return FNonceCapacity; }
  size_t Size() const;

 private:
  const size_t FNonceCapacity;
  mutable TMutex FNonceLock;
  std::unordered_map<std::string, uint64_t> FNonces GUARDED_BY(FNonceLock);  // key → expiry tick
};
