/*
 * Checks that a TManualClock drives the shared TickMs and UnixNow while it exists, and checks the
 * layouts of the local date-time formatters.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/uClock.h"

TEST(Clock, ManualClockDrivesTicksAndWallTime) {
  TManualClock clock(1000, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ(TickMs(), 1000u);
  EXPECT_EQ(UnixNow(), 1700000000);
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(TickMs(), 2500u);
  // A 1500 ms advance moves ticks from 1000 to 2500, but wall time by one whole second.
  EXPECT_EQ(UnixNow(), 1700000001);
}

TEST(Clock, LocalFormats) {
  TLocalDateTime t;
  t.Year = 2026, t.Month = 3, t.Day = 7, t.Hour = 9, t.Minute = 5, t.Second = 4, t.Millisecond = 12;
  EXPECT_EQ(FormatLocalDateTime(t, true), "2026-03-07 09:05:04.012");
  EXPECT_EQ(FormatLocalDateTime(t, false), "2026-03-07 09:05:04");
  EXPECT_EQ(FormatLocalDate8(t), "20260307");
}
