#pragma once
// Memory and thread figures of a process as the kernel reports them in /proc/<pid>/status.
#include <cstdint>
#include <string>

struct TProcessStatus {
  int64_t RssKiB = -1;      // VmRSS: resident memory now
  int64_t PeakRssKiB = -1;  // VmHWM: highest resident memory so far
  int64_t Threads = -1;     // Threads
};

// The figures of the calling process (/proc/self/status); -1 for any that cannot be read.
TProcessStatus ReadOwnProcessStatus();

// "rss_kib=... peak_rss_kib=... threads=..." for the bench script's parser.
std::string FormatProcessStatus(const TProcessStatus& status);
