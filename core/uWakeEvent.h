#pragma once
// The auto-reset event that a worker thread waits on between its rounds: Set wakes one
// waiter (or the next one to wait), and a wait that sees the signal consumes it.
//
// Thread safety: Set and Wait may be called from any thread.
#include <cstdint>

#include "core/uMutex.h"

class TWakeEvent {
 public:
  TWakeEvent() = default;
  TWakeEvent(const TWakeEvent&) = delete;
  TWakeEvent& operator=(const TWakeEvent&) = delete;

  void Set();
  // Waits until the event is set or `timeoutMs` pass; true when it was set (the signal is
  // then consumed).
  bool Wait(uint32_t timeoutMs);

 private:
  TMutex FLock;
  TCondVar FSignal;
  bool FSet GUARDED_BY(FLock) = false;
};
