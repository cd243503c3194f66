/*
 * Runs a worker's thread under an atomic stop flag and a wake event; FLock keeps Start and
 * Shutdown from overlapping, while RequestStop and WaitForWake touch only the flag and the event.
 */
#include "platform/uWorkerThread.h"

#include <utility>

void TWorkerThread::Start(std::function<void()> body) {
  TMutexLock lock(FLock);
  if (FStarted || Stopping()) return;
  FThread = TThread(std::move(body), FStackBytes);
  FStarted = true;
}

void TWorkerThread::RequestStop() {
  if (!FStopping.exchange(true, std::memory_order_acq_rel)) FWake.Set();
}

void TWorkerThread::Shutdown() {
  TMutexLock lock(FLock);
  RequestStop();
  FThread.Join();
}

bool TWorkerThread::WaitForWake(uint32_t timeoutMs) {
  if (Stopping()) return false;
  FWake.Wait(timeoutMs);
  return !Stopping();
}
