#pragma once
// Per-client request budgets: one-minute windows counted per key (a prefix plus the
// normalised peer address, such as "all:192.168.1.20"). Safe for concurrent use; one lock
// guards the whole map.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/uMutex.h"

struct TRateEntry {
  uint64_t WindowStart = 0;  // tick in ms
  int32_t Count = 0;
};

class TRequestBudget {
 public:
  // Entries beyond this many make a request sweep out windows that have ended.
  static constexpr size_t kPruneAbove = 4096;
  static constexpr uint64_t kWindowMs = 60000;

  TRequestBudget() = default;
  TRequestBudget(const TRequestBudget&) = delete;
  TRequestBudget& operator=(const TRequestBudget&) = delete;

  // Counts one request against `key` (refused requests count too) and tells whether it is
  // still within `limit` requests of the key's current window. A window starts with the
  // first request after the previous one ended (60 s on TickMs()).
  bool AllowRequest(const std::string& key, int64_t limit);

  // Number of keys held, for tests and statistics.
  size_t EntryCount() const;

 private:
  mutable TMutex FRateLock;
  std::unordered_map<std::string, TRateEntry> FRate GUARDED_BY(FRateLock);
};
