#pragma once
// The mutex every class of the system locks, with the lock contracts spelled out so that a
// Clang build with -Wthread-safety checks them:
//
//   mutable TMutex FLock;
//   int FCount GUARDED_BY(FLock);
//   void BumpLocked() REQUIRES(FLock);
//   void Bump() EXCLUDES(FLock) { TMutexLock lock(FLock); BumpLocked(); }
//
// Other compilers see plain std::mutex code; the attributes vanish.
//
// Thread safety: a TMutex is shared by the threads it serialises, as std::mutex is. A
// TMutexLock belongs to the thread that created it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(__clang__)
#define ORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORVANE_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void Lock() ACQUIRE() { FMutex.lock(); }
  void Unlock() RELEASE() { FMutex.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }
  // Tells the analysis that the caller holds the lock where it cannot see it (a callback
  // documented to run under the lock). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class TCondVar;
  std::mutex FMutex;
};

// Holds a TMutex for the scope it lives in.
class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& mutex) ACQUIRE(mutex) : FMutex(mutex) { FMutex.Lock(); }
  ~TMutexLock() RELEASE() { FMutex.Unlock(); }
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

 private:
  TMutex& FMutex;
};

// A condition variable used with one TMutex: every wait names the mutex, requires it held
// and returns with it held again.
class TCondVar {
 public:
  TCondVar() = default;
  TCondVar(const TCondVar&) = delete;
  TCondVar& operator=(const TCondVar&) = delete;

  void Wait(TMutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.FMutex, std::adopt_lock);
    FSignal.wait(lock);
    lock.release();
  }
  // Waits until signalled or `timeoutMs` pass; false on time-out. Spurious wake-ups
  // return true, so callers re-check their condition.
  bool WaitFor(TMutex& mutex, uint32_t timeoutMs) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.FMutex, std::adopt_lock);
    const bool signalled = FSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs)) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  void Signal() { FSignal.notify_one(); }
  void SignalAll() { FSignal.notify_all(); }

 private:
  std::condition_variable FSignal;
};
