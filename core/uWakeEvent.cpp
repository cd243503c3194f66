/*
 * An auto-reset event. Set raises the flag under the lock and signals after releasing it. Wait
 * re-waits for the remaining time until the deadline, then clears the flag.
 */
#include "core/uWakeEvent.h"

#include <chrono>

void TWakeEvent::Set() {
  {
    TMutexLock lock(FLock);
    FSet = true;
  }
  FSignal.Signal();
}

bool TWakeEvent::Wait(uint32_t timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  TMutexLock lock(FLock);
  while (!FSet) {
    // Rounding up turns a leftover 0.3 ms into 1 ms instead of 0, so the loop doesn't end before
    // the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    FSignal.WaitFor(FLock, uint32_t(left.count()));
  }
  const bool set = FSet;
  FSet = false;
  return set;
}
