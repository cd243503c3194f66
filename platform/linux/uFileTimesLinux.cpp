/*
 * Reads and sets file timestamps through stat, utimensat and statx, converting between timespec
 * and system_clock time points.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/uFileTimes.h"

namespace {

using TWallClock = std::chrono::system_clock;

// Seconds and nanoseconds are summed and cast to the clock's tick, which truncates any finer part.
TWallClock::time_point FromTimespec(const timespec& ts) {
  return TWallClock::time_point(std::chrono::duration_cast<TWallClock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                                 std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

std::optional<TWallClock::time_point> FileLastAccess(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FromTimespec(info.st_atim);
}

bool MarkFileAccessed(const std::filesystem::path& path, TWallClock::time_point at) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  timespec times[2];
  // The nanosecond count is split into seconds and remainder, e.g. 1.5 s past the epoch gives
  // tv_sec 1 and tv_nsec 500000000.
  times[0].tv_sec = static_cast<time_t>(since / 1000000000);
  times[0].tv_nsec = static_cast<long>(since % 1000000000);
  times[1].tv_sec = 0;
  // UTIME_OMIT leaves the modification time unchanged, so only the access time is set.
  times[1].tv_nsec = UTIME_OMIT;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::optional<TWallClock::time_point> FileCreationTime(const std::filesystem::path& path) {
  struct statx info {};
  // AT_SYMLINK_NOFOLLOW reports on a link itself rather than its target. When the file system
  // gives no birth time, the modification time is returned instead.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0) return std::nullopt;
  const statx_timestamp& stamp = (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_mtime;
  return FromTimespec(timespec{static_cast<time_t>(stamp.tv_sec), static_cast<long>(stamp.tv_nsec)});
}
