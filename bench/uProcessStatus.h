#pragma once
// Memory, thread and CPU figures of processes as the kernel reports them under /proc.
#include <cstdint>
#include <string>

struct TProcessStatus {
  int64_t RssKiB = -1;      // VmRSS: resident memory now
  int64_t PeakRssKiB = -1;  // VmHWM: highest resident memory so far
  int64_t Threads = -1;     // Threads
};

// The figures of the calling process (/proc/self/status); -1 for any that cannot be read.
TProcessStatus ReadOwnProcessStatus();
// The figures of process `pid` (/proc/<pid>/status), read from outside it; -1 for any that
// cannot be read (for example once the process has ended).
TProcessStatus ReadProcessStatus(int64_t pid);

// CPU time (user + system, all threads) that process `pid` has used so far, in
// milliseconds; -1 when it cannot be read (/proc/<pid>/stat).
int64_t ReadProcessCpuMs(int64_t pid);

// The three load averages of the machine as /proc/loadavg writes them ("0.52 0.79 0.73"),
// or "?" when it cannot be read.
std::string ReadLoadAverage();

// "rss_kib=... peak_rss_kib=... threads=..." for the bench script's parser.
std::string FormatProcessStatus(const TProcessStatus& status);
