// The GATEWAY_STARTED detail and the choice of run mode at process entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/uClock.h"
#include "gateway/host/uStartSummary.h"
#include "gateway/uOrvaneMain.h"
#include "tests/support/uTempDir.h"

using namespace std::chrono;

namespace {

// Sets the process time zone (POSIX form) for one test.
class TZone {
 public:
  // Keeps any TZ already set so the destructor can put it back, and calls tzset so local-time
  // conversion in this process sees the new zone at once.
  explicit TZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) FOld = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Puts back the saved TZ, or removes TZ when none was set before, so later tests see the zone
  // the process started with.
  ~TZone() {
    if (FOld)
      ::setenv("TZ", FOld->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> FOld;
};

// Every field set here shows up in the summary. The expected text shows the cloud URL with its
// port and trailing slash dropped but its case kept. A non-empty secret turns sync on.
TOrvaneConfig SampleConfig() {
  TOrvaneConfig config;
  config.ServerUrl = "https://Cloud.Example.NET:8443/";
  config.NetBarId = "STORE_01";
  config.ListenAddress = "0.0.0.0";
  config.WebPort = 58001;
  config.BackendClientSecret = std::string(64, 'a');
  config.CacheEnabled = true;
  config.EdgeEnabled = false;
  return config;
}

// 2024-03-05 20:30:00 UTC.
const system_clock::time_point kWall{seconds(1709670600)};

}  // namespace

// In POSIX form "CST-8" means eight hours east of UTC. The 20:30 UTC wall time therefore prints as
// 04:30 of the next day, with utc+08:00. Each version file is read with its trailing newline
// dropped.
TEST(StartSummaryTest, EastOfUtcWithVersionFiles) {
  TZone zone("CST-8");
  TManualClock clock(1, kWall);
  TTempDir dir;
  dir.Write("Orvane.version", "2.4.1\n");
  dir.Write("Orvane.version-code", "20401\n");
  EXPECT_EQ(BuildStartSummary(SampleConfig(), dir.Path()),
            "version=2.4.1 (20401) store=STORE_01 cloud=https://Cloud.Example.NET listen=0.0.0.0:58001 sync=开 "
            "webcache=开 edge=关 update_dir=无 time=2024-03-06 04:30:00 utc+08:00 dir=" +
                dir.Path().string());
}

// "XST5:30" is five and a half hours west, so 20:30 prints as 15:00 with utc-05:30. Missing
// version files print "?", and an unparsable ServerUrl prints a placeholder. An empty secret turns
// sync off and names what stops working. A set update dir is shown only as present.
TEST(StartSummaryTest, WestOfUtcWithoutVersionFilesSecretOrValidCloud) {
  TZone zone("XST5:30");
  TManualClock clock(1, kWall);
  TTempDir dir;
  TOrvaneConfig config = SampleConfig();
  config.ServerUrl = "not a url";
  config.BackendClientSecret.clear();
  config.CacheEnabled = false;
  config.EdgeEnabled = true;
  config.TovrinUpdateDir = "R:\\Tools\\Tovrin";
  EXPECT_EQ(BuildStartSummary(config, dir.Path()),
            "version=? (?) store=STORE_01 cloud=(云端地址无效) listen=0.0.0.0:58001 "
            "sync=关（没配后台密钥，到帐提示 / 订座锁屏 / 自动到账都不工作） webcache=关 edge=开 update_dir=有 "
            "time=2024-03-05 15:00:00 utc-05:30 dir=" +
                dir.Path().string());
}

// A zero offset is printed with a plus sign.
TEST(StartSummaryTest, UtcItselfCountsAsEast) {
  TZone zone("UTC0");
  TManualClock clock(1, kWall);
  TTempDir dir;
  EXPECT_NE(BuildStartSummary(SampleConfig(), dir.Path()).find(" time=2024-03-05 20:30:00 utc+00:00 dir="),
            std::string::npos);
}

// A run switch counts with "-" or "/" in any case, and anywhere in the arguments. "-running" and a
// bare "run" do not count. Without a switch, only a desktop session that is not under the service
// manager launches the control centre. Every other case runs as a service.
TEST(RunModeChoiceTest, SwitchSessionAndServiceManagerDecide) {
  struct TCase {
    std::vector<std::string> Args;
    bool Desktop, UnderManager;
    TRunMode Mode;
  };
  const TCase cases[] = {
      {{"-run"}, false, false, TRunMode::Console},
      {{"/RUN"}, true, true, TRunMode::Console},
      {{"x", "-Run"}, true, false, TRunMode::Console},
      {{"-running"}, false, false, TRunMode::Service},
      {{"run"}, false, false, TRunMode::Service},
      {{}, true, false, TRunMode::LaunchControlCentre},
      {{}, true, true, TRunMode::Service},
      {{}, false, false, TRunMode::Service},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseRunMode(c.Args, c.Desktop, c.UnderManager), c.Mode)
        << (c.Args.empty() ? "" : c.Args.back()) << " desktop=" << c.Desktop << " manager=" << c.UnderManager;
}
