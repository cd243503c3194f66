#pragma once
// A cross-process lock named like a machine-wide mutex ("Global\..."). On Linux it is an
// flock on a file in one machine-wide lock folder, named after the mutex name, so a lock
// held by a process that died is released by the kernel (the "abandoned" case).
// One object is one handle: use it from one thread at a time.
#include <cstdint>
#include <string>

#include "core/uErrors.h"

class TNamedLock {
 public:
  // Opens (creating when needed) the lock of `name`. Raises EOSError on failure.
  explicit TNamedLock(const std::string& name);
  ~TNamedLock();  // releases when held
  TNamedLock(const TNamedLock&) = delete;
  TNamedLock& operator=(const TNamedLock&) = delete;

  // Waits up to `timeoutMs` for the lock. True when acquired, false on time-out.
  bool Acquire(uint32_t timeoutMs);
  // Takes the lock only if nobody holds it ("already held" detection).
  bool TryAcquire() { return Acquire(0); }
  void Release();
  bool Held() const { return FHeld; }

  // The lock folder (created on first use).
  static std::string LockDirectory();

 private:
  int FFd = -1;
  bool FHeld = false;
};
