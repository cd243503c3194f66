/*
 * Counts requests per key in fixed windows under one lock; windows that have ended are swept only
 * after the map grows past kPruneAbove entries.
 */
#include "gateway/http/uRequestBudget.h"

#include <limits>

#include "core/uClock.h"

bool TRequestBudget::AllowRequest(const std::string& key, int64_t limit) {
  const uint64_t now = TickMs();
  TMutexLock lock(FRateLock);
  TRateEntry& entry = FRate[key];
  // Count 0 marks an entry that operator[] has just created; a request 61 s after WindowStart
  // likewise restarts the count, here at 1.
  if (entry.Count == 0 || now - entry.WindowStart >= kWindowMs) {
    entry.WindowStart = now;
    entry.Count = 0;
  }
  if (entry.Count < std::numeric_limits<int32_t>::max()) ++entry.Count;
  const int32_t count = entry.Count;  // `entry` may be erased by the sweep below
  if (FRate.size() > kPruneAbove)
    std::erase_if(FRate, [now](const auto& item) { return now - item.second.WindowStart >= kWindowMs; });
  return count <= limit;
}

size_t TRequestBudget::EntryCount() const {
  TMutexLock lock(FRateLock);
  return FRate.size();
}
