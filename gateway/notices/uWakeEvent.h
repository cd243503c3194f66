#pragma once
// An auto-reset event: Set wakes the one thread waiting (or the next one to wait), and a
// wait that returns clears the signal. Safe to use from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class TWakeEvent {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FSignalled = true;
    }
    FCond.notify_one();
  }

  // Waits until the event is set or `ms` milliseconds pass; true when it was set.
  bool WaitFor(uint64_t ms) {
    std::unique_lock<std::mutex> lock(FLock);
    const bool signalled = FCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FSignalled; });
    FSignalled = false;
    return signalled;
  }

 private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FSignalled = false;
};
