/*
 * Builds the one-line GATEWAY_STARTED detail as key=value pairs. It reads the version files,
 * reduces the cloud URL to its origin, turns switches into on and off marks, and appends the local
 * time with its UTC offset.
 */
#include "gateway/host/uStartSummary.h"

#include <cstdio>
#include <cstdlib>

#include "core/uClock.h"
#include "core/uUrl.h"
#include "gateway/host/uVersionFiles.h"

namespace {

// Only scheme and host are kept, so any path drops out of the log. An unparsable URL yields a
// fixed marker instead of raising.
std::string CloudOrigin(const std::string& serverUrl) {
  try {
    const TUrl url = ParseUrl(serverUrl);
    return url.Scheme + "://" + url.Host;
  } catch (...) {
    return "(云端地址无效)";
  }
}

const char* OnOff(bool on) { return on ? "开" : "关"; }

// The sign comes from the offset and the parts from its magnitude: 480 gives "+08:00" and -330
// gives "-05:30".
std::string UtcOffset(int offsetMinutes) {
  const int magnitude = std::abs(offsetMinutes);
  char text[16];
  std::snprintf(text, sizeof text, "%s%.2d:%.2d", offsetMinutes >= 0 ? "+" : "-", magnitude / 60, magnitude % 60);
  return text;
}

}  // namespace

std::string BuildStartSummary(const TOrvaneConfig& config, const std::filesystem::path& programDir) {
  const TVersionFiles version = ReadVersionFiles(programDir);
  const TLocalDateTime now = LocalNow();
  // Sync reads as off exactly when the client secret is empty, with the text naming what stops
  // working.
  const char* sync =
      config.BackendClientSecret.empty() ? "关（没配后台密钥，到帐提示 / 订座锁屏 / 自动到账都不工作）" : "开";
  // A missing version or code file shows as "?".
  return "version=" + version.Version.value_or("?") + " (" + version.Code.value_or("?") + ")" +
         " store=" + config.NetBarId + " cloud=" + CloudOrigin(config.ServerUrl) + " listen=" + config.ListenAddress +
         ":" + std::to_string(config.WebPort) + " sync=" + sync + " webcache=" + OnOff(config.CacheEnabled) +
         " edge=" + OnOff(config.EdgeEnabled) + " update_dir=" + (config.TovrinUpdateDir.empty() ? "无" : "有") +
         " time=" + FormatLocalDateTime(now, false) + " utc" + UtcOffset(now.UtcOffsetMinutes) +
         " dir=" + programDir.string();
}
