/*
 * Counts consecutive cloud failures under one lock. Once enough pile up, it stores a tick
 * deadline, and CircuitCheck and IsOpen compare against it.
 */
#include "gateway/cloud/uCircuitBreaker.h"

#include "core/uClock.h"
#include "gateway/cloud/uCloudErrors.h"

void TCircuitBreaker::CircuitCheck() const {
  if (IsOpen()) throw ECircuitOpenError("中央服务器暂时不可用，请稍后重试");
}

void TCircuitBreaker::CircuitSuccess() {
  TMutexLock lock(FCircuitLock);
  FConsecutiveFailures = 0;
  FCircuitUntil = 0;
}

void TCircuitBreaker::CircuitFailure() {
  const uint64_t now = TickMs();
  TMutexLock lock(FCircuitLock);
  if (++FConsecutiveFailures >= kFailuresToOpen) {
    // Resetting the count means that after the open period ends, another full run of failures is
    // needed to reopen.
    FCircuitUntil = now + kOpenMs;
    FConsecutiveFailures = 0;
  }
}

bool TCircuitBreaker::IsOpen() const {
  const uint64_t now = TickMs();
  TMutexLock lock(FCircuitLock);
  return now < FCircuitUntil;
}
