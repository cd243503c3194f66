#pragma once
// Time for the whole system: monotonic millisecond ticks for ages, windows and time-outs,
// Unix seconds for the wire and files, and local date-time texts. Tests replace the
// clock with a TManualClock, so time-dependent behaviour never needs real sleeps.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/uMutex.h"

// Milliseconds of a monotonic clock (since boot); never goes backwards.
uint64_t TickMs();
// Unix seconds (UTC).
int64_t UnixNow();
// The wall clock with millisecond precision.
std::chrono::system_clock::time_point WallNow();

struct TLocalDateTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  int UtcOffsetMinutes = 0;  // east of UTC is positive
};

// The local (machine time zone) date-time of `at`.
TLocalDateTime ToLocal(std::chrono::system_clock::time_point at);
TLocalDateTime LocalNow();
// "yyyy-mm-dd hh:nn:ss", or with ".zzz" milliseconds.
std::string FormatLocalDateTime(const TLocalDateTime& t, bool withMilliseconds);
// "yyyymmdd".
std::string FormatLocalDate8(const TLocalDateTime& t);
// "yyyymmddhhnnss", the stamp of files set aside.
std::string FormatLocalStamp14(const TLocalDateTime& t);

// Replaces the process clock while alive; ticks and wall time advance only when told.
// Not nestable; meant for tests.
class TManualClock {
 public:
  TManualClock(uint64_t tickMs, std::chrono::system_clock::time_point wall);
  TManualClock();  // starts at the real current values
  ~TManualClock();
  TManualClock(const TManualClock&) = delete;
  TManualClock& operator=(const TManualClock&) = delete;

  void Advance(std::chrono::milliseconds by);  // moves ticks and wall time together
  void SetWall(std::chrono::system_clock::time_point wall);
  void SetUnix(int64_t unixSeconds);

  uint64_t Tick() const;
  std::chrono::system_clock::time_point Wall() const;

 private:
  mutable TMutex FLock;
  uint64_t FTick GUARDED_BY(FLock);
  std::chrono::system_clock::time_point FWall GUARDED_BY(FLock);
};
