#include "gateway/notices/uNoticeTimeText.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/uClock.h"

namespace {

// Cloud times may be absurd (up to 18 digits); the clock's time points hold about ±292
// years around 1970, so far-off times are shown as the nearest representable one.
TLocalDateTime LocalOf(int64_t unixSeconds) {
  constexpr int64_t kLatest = 9000000000;  // year 2255
  const int64_t clamped = std::clamp<int64_t>(unixSeconds, 0, kLatest);
  return ToLocal(std::chrono::system_clock::time_point(std::chrono::seconds(clamped)));
}

}  // namespace

std::string LocalMonthDayMinute(int64_t unixSeconds) {
  const TLocalDateTime t = LocalOf(unixSeconds);
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d", t.Month, t.Day, t.Hour, t.Minute);
  return text;
}

std::string LocalClockTime(int64_t unixSeconds) {
  const TLocalDateTime t = LocalOf(unixSeconds);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.Hour, t.Minute, t.Second);
  return text;
}
