#include "core/uWakeEvent.h"

void TWakeEvent::Set() {
  {
    std::lock_guard lock(FLock);
    FSet = true;
  }
  FSignal.notify_one();
}

bool TWakeEvent::Wait(uint32_t timeoutMs) {
  std::unique_lock lock(FLock);
  const bool set = FSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return FSet; });
  FSet = false;
  return set;
}
