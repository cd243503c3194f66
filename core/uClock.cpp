/*
 * Supplies ticks, wall time and local date texts. Every reading checks gManual, so a live
 * TManualClock replaces the steady and system clocks for all callers.
 */
#include "core/uClock.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {
// The pointer is atomic so any thread can read it without a lock; each manual clock guards its own
// values.
std::atomic<TManualClock*> gManual{nullptr};
}

uint64_t TickMs() {
  if (auto* manual = gManual.load()) return manual->Tick();
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::chrono::system_clock::time_point WallNow() {
  if (auto* manual = gManual.load()) return manual->Wall();
  return std::chrono::system_clock::now();
}

// Goes through WallNow, so a manual clock sets Unix seconds too.
int64_t UnixNow() { return std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count(); }

TLocalDateTime ToLocal(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Puts negative instants right: −1 ms gives seconds −1 and millis 999.
  if (millis < 0) millis += 1000, seconds -= 1;
  std::tm local{};
  localtime_r(&seconds, &local);
  TLocalDateTime t;
  t.Year = local.tm_year + 1900;
  t.Month = local.tm_mon + 1;
  t.Day = local.tm_mday;
  t.Hour = local.tm_hour;
  t.Minute = local.tm_min;
  t.Second = local.tm_sec;
  t.Millisecond = millis;
  // tm_gmtoff is in seconds: 28800 becomes 480 minutes.
  t.UtcOffsetMinutes = static_cast<int>(local.tm_gmtoff / 60);
  return t;
}

TLocalDateTime LocalNow() { return ToLocal(WallNow()); }

std::string FormatLocalDateTime(const TLocalDateTime& t, bool withMilliseconds) {
  char buf[40];
  if (withMilliseconds)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                  t.Second, t.Millisecond);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  return buf;
}

std::string FormatLocalDate8(const TLocalDateTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.Year, t.Month, t.Day);
  return buf;
}

std::string FormatLocalStamp14(const TLocalDateTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  return buf;
}

TManualClock::TManualClock(uint64_t tickMs, std::chrono::system_clock::time_point wall) : FTick(tickMs), FWall(wall) {
  // Installs itself at once; the last one constructed wins.
  gManual.store(this);
}

// The current values are read before this clock is installed, from whichever clock was in place.
TManualClock::TManualClock() : TManualClock(TickMs(), WallNow()) {}

// Clears the pointer even if another manual clock was installed later.
TManualClock::~TManualClock() { gManual.store(nullptr); }

void TManualClock::Advance(std::chrono::milliseconds by) {
  TMutexLock lock(FLock);
  FTick += static_cast<uint64_t>(by.count());
  // Ticks and wall time move by the same amount.
  FWall += by;
}

void TManualClock::SetWall(std::chrono::system_clock::time_point wall) {
  TMutexLock lock(FLock);
  FWall = wall;
}

void TManualClock::SetUnix(int64_t unixSeconds) {
  SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)));
}

uint64_t TManualClock::Tick() const {
  TMutexLock lock(FLock);
  return FTick;
}

std::chrono::system_clock::time_point TManualClock::Wall() const {
  TMutexLock lock(FLock);
  return FWall;
}
