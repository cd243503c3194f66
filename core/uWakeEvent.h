#pragma once
// The auto-reset event that a worker thread waits on between its rounds: Set wakes one
// waiter (or the next one to wait), and a wait that sees the signal consumes it.
//
// Thread safety: Set and Wait may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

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
  std::mutex FLock;
  std::condition_variable FSignal;
  bool FSet = false;
};
