/*
 * Reads the kernel's per-process figures from /proc text files and shares no state between calls,
 * each opening its file afresh. A status file is scanned line by line and the VmRSS, VmHWM and
 * Threads lines are picked out by prefix. Any field whose line is absent, unparsable or unreadable
 * keeps its default of -1. CPU time comes from the stat file, the load averages from
 * /proc/loadavg, and FormatProcessStatus turns a status back into key=value text.
 */
#include "bench/uProcessStatus.h"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/uText.h"

namespace {

// The number after "Name:" on a status line ("VmRSS:	  1234 kB"), without its unit.
std::optional<int64_t> FieldValue(const std::string& line, const std::string& name) {
  // Requiring the colon right after the name keeps a name from matching a longer field that merely
  // begins with it.
  if (!line.starts_with(name + ":")) return std::nullopt;
  std::string rest = Trim(line.substr(name.size() + 1));
  // For a line "VmRSS:   1234 kB" the text after the colon trims to "1234 kB", the unit is cut and
  // "1234" is parsed; Threads lines carry no unit and pass through unchanged.
  if (rest.ends_with(" kB")) rest = Trim(rest.substr(0, rest.size() - 3));
  return ParseInt64(rest);
}

TProcessStatus ReadStatusFile(const std::string& path) {
  TProcessStatus status;
  std::ifstream file(path);
  // When the file cannot be opened the first getline fails, so every field stays -1.
  for (std::string line; std::getline(file, line);) {
    if (auto value = FieldValue(line, "VmRSS")) status.RssKiB = *value;
    if (auto value = FieldValue(line, "VmHWM")) status.PeakRssKiB = *value;
    if (auto value = FieldValue(line, "Threads")) status.Threads = *value;
  }
  return status;
}

}  // namespace

TProcessStatus ReadOwnProcessStatus() { return ReadStatusFile("/proc/self/status"); }

TProcessStatus ReadProcessStatus(int64_t pid) { return ReadStatusFile("/proc/" + std::to_string(pid) + "/status"); }

std::string ReadLoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  // Only the first three fields are taken; whatever follows them on the line is ignored.
  if (!(file >> one >> five >> fifteen)) return "?";
  return one + " " + five + " " + fifteen;
}

int64_t ReadProcessCpuMs(int64_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return -1;
  // The command name in parentheses may hold blanks; the fields after it are numbered
  // from 3 (state); utime and stime are fields 14 and 15, in clock ticks.
  const size_t close = line.rfind(')');
  // rfind takes the last parenthesis, so a command name that itself contains ')' still splits at
  // the right place.
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  int64_t utime = -1, stime = -1;
  // Numbering starts at 3 because the first token after ')' is the state; the loop ends after
  // field 15 or when the line runs out, leaving -1 for fields not reached.
  for (int number = 3; fields >> field && number <= 15; ++number) {
    if (number == 14) utime = ParseInt64(field).value_or(-1);
    if (number == 15) stime = ParseInt64(field).value_or(-1);
  }
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (utime < 0 || stime < 0 || ticksPerSecond <= 0) return -1;
  // With utime 250 and stime 50 at 100 ticks per second this gives 300 * 1000 / 100 = 3000 ms;
  // multiplying before dividing keeps fractions of a second.
  return (utime + stime) * 1000 / ticksPerSecond;
}

std::string FormatProcessStatus(const TProcessStatus& status) {
  return "rss_kib=" + std::to_string(status.RssKiB) + " peak_rss_kib=" + std::to_string(status.PeakRssKiB) +
         " threads=" + std::to_string(status.Threads);
}
