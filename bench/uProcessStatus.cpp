#include "bench/uProcessStatus.h"

#include <fstream>
#include <optional>
#include <string>

#include "core/uText.h"

namespace {

// The number after "Name:" on a status line ("VmRSS:	  1234 kB"), without its unit.
std::optional<int64_t> FieldValue(const std::string& line, const std::string& name) {
  if (!line.starts_with(name + ":")) return std::nullopt;
  std::string rest = Trim(line.substr(name.size() + 1));
  if (rest.ends_with(" kB")) rest = Trim(rest.substr(0, rest.size() - 3));
  return ParseInt64(rest);
}

}  // namespace

TProcessStatus ReadOwnProcessStatus() {
  TProcessStatus status;
  std::ifstream file("/proc/self/status");
  for (std::string line; std::getline(file, line);) {
    if (auto value = FieldValue(line, "VmRSS")) status.RssKiB = *value;
    if (auto value = FieldValue(line, "VmHWM")) status.PeakRssKiB = *value;
    if (auto value = FieldValue(line, "Threads")) status.Threads = *value;
  }
  return status;
}

std::string FormatProcessStatus(const TProcessStatus& status) {
  return "rss_kib=" + std::to_string(status.RssKiB) + " peak_rss_kib=" + std::to_string(status.PeakRssKiB) +
         " threads=" + std::to_string(status.Threads);
}
