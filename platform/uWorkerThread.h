#pragma once
// The one way the gateway runs a background worker: a thread, a stop flag and an
// auto-reset wake event. A worker class owns a TWorkerThread as its LAST member (so it is
// destroyed, and the thread joined, before anything the thread uses) and passes its loop:
//
//   void TSomeWorker::Execute() {
//     while (FWorker.WaitForWake(FCycleMs)) RunCycle();
//   }
//
// A worker whose stop must not wait for a round in progress (say, a cloud call) splits
// it: RequestStop when the gateway stops, Shutdown (or the destructor) when it is torn down.
//
// Thread safety: Start and Shutdown may be called from any thread except the worker's
// own; RequestStop, Wake and Stopping from any thread; WaitForWake only from the
// worker's own thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/uMutex.h"
#include "core/uWakeEvent.h"
#include "platform/uThread.h"

class TWorkerThread {
 public:
  // `stackBytes` as for TThread; workers that do little need little.
  explicit TWorkerThread(size_t stackBytes = 256 * 1024) : FStackBytes(stackBytes) {}
  ~TWorkerThread() { Shutdown(); }
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  // Starts `body` on the thread. At most once; no effect after a stop. Raises EOSError
  // when the system refuses to create the thread.
  void Start(std::function<void()> body) EXCLUDES(FLock);
  // Sets the stop flag and wakes the thread without waiting for it: a round in progress
  // runs to its end, no further one starts. Idempotent; Start has no effect afterwards.
  void RequestStop();
  // RequestStop, then waits for the thread to end. Idempotent; safe when Start was never
  // called.
  void Shutdown() EXCLUDES(FLock);
  // Wakes the thread's current or next wait early (auto-reset: several wakes before the
  // thread looks count once).
  void Wake() { FWake.Set(); }
  // True once RequestStop or Shutdown has begun.
  bool Stopping() const { return FStopping.load(std::memory_order_acquire); }
  // Waits up to `timeoutMs` or until Wake or a stop. Returns false when the worker is
  // stopping (the loop should end), true otherwise (woken early or time-out).
  bool WaitForWake(uint32_t timeoutMs);

 private:
  const size_t FStackBytes;
  std::atomic<bool> FStopping{false};
  TWakeEvent FWake;

  TMutex FLock;  // serialises Start and Shutdown
  bool FStarted GUARDED_BY(FLock) = false;
  TThread FThread GUARDED_BY(FLock);
};
