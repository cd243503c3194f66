#pragma once
// The circuit breaker in front of the cloud for seat registration and cashier entry: the
// fifth failure in a row opens it for 10 s, during which calls fail at once. Safe for
// concurrent use; one lock guards the state. Time is TickMs().
#include <cstdint>

#include "core/uMutex.h"

class TCircuitBreaker {
 public:
  static constexpr int kFailuresToOpen = 5;
  static constexpr uint64_t kOpenMs = 10000;

  TCircuitBreaker() = default;
  TCircuitBreaker(const TCircuitBreaker&) = delete;
  TCircuitBreaker& operator=(const TCircuitBreaker&) = delete;

  // Raises ECircuitOpenError "中央服务器暂时不可用，请稍后重试" while the circuit is open.
  void CircuitCheck() const;
  // A cloud call succeeded: closes the circuit and clears the failure count.
  void CircuitSuccess();
  // A cloud call failed; the fifth failure in a row opens the circuit and restarts the count.
  void CircuitFailure();

  bool IsOpen() const;

 private:
  mutable TMutex FCircuitLock;
  int FConsecutiveFailures GUARDED_BY(FCircuitLock) = 0;
  uint64_t FCircuitUntil GUARDED_BY(FCircuitLock) = 0;  // open until this tick; 0 = closed
};
