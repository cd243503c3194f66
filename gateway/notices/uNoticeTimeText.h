#pragma once
// Local-time texts of Unix times for the relay's log details.
#include <cstdint>
#include <string>

// "mm-dd hh:nn" in the machine's time zone.
std::string LocalMonthDayMinute(int64_t unixSeconds);
// "hh:nn:ss" in the machine's time zone.
std::string LocalClockTime(int64_t unixSeconds);
