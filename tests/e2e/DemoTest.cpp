// The demo as a café technician starts it, headless with 10 seats: scripts/demo.sh brings
// up the development cloud, the demo build of the gateway and the café simulator. Checked
// at both ends: the seats registered and received the published notices exactly once, the
// cloud got their heartbeats in a presence report, the gateway's control snapshot lists
// them, the gateway published the cloud's seat client package and the first seat fetched it
// through the gateway, a recharge the cloud granted was executed at the billing sandbox and
// reported back, and Ctrl+C leaves no process behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/uIni.h"
#include "core/uJson.h"
#include "tests/e2e/ChildProcess.h"
#include "tests/support/uFreePort.h"
#include "tests/support/uLanClient.h"
#include "tests/support/uTempDir.h"

using namespace std::chrono_literals;

namespace {

constexpr int kSeats = 10;

TJsonValue JsonFile(const TTempDir& dir, const std::string& name) {
  return TryParseJson(dir.Read(name)).value_or(TJsonValue());
}

// At least one notice the cashier relayed reached every seat.
bool SomeNoticeReachedEverySeat(const TJsonValue& report) {
  const TJsonValue* notices = report.GetArray("notices");
  if (!notices) return false;
  for (const TJsonValue& notice : notices->Items())
    if (notice.GetBoolean("relayed") == true && notice.GetInt64("seats") == kSeats) return true;
  return false;
}

bool ProcessGone(const std::string& pid) {
  return ::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH;
}

}  // namespace

TEST(DemoTest, TenSeatsRegisterHeartbeatAndGetEveryNoticeOnceAndCtrlCStopsEverything) {
  if (std::string(ORVANE_DEMO_SCRIPT).empty()) GTEST_SKIP() << "built without the development tools";
  TTempDir dir;
  const uint16_t port = FreeLoopbackPort();
  const std::string program = (dir / "run").string();
  TChild demo("/bin/bash",
              {ORVANE_DEMO_SCRIPT, "--no-build", "--no-desk", "--build-dir", ORVANE_BUILD_DIR, "--dir", program,
               "--seats", std::to_string(kSeats), "--port", std::to_string(port)},
              ChildEnvironment(), dir / "demo.txt");
  ASSERT_TRUE(demo.Started());

  // The first store notice comes after 10 s, the first presence report about 20 s after
  // the gateway started.
  const bool ready = WaitUntil(
      [&] {
        const TJsonValue seats = JsonFile(dir, "run/seats-report.json");
        const TJsonValue cloud = JsonFile(dir, "run/devcloud/status.json");
        return seats.GetInt64("registered") == kSeats && SomeNoticeReachedEverySeat(seats) &&
               cloud.GetInt64("online") == kSeats && seats.GetInt64("updates_downloaded") == 1 &&
               cloud.GetInt64("recharges_accepted").value_or(0) >= 1;
      },
      90s);
  ASSERT_TRUE(ready) << dir.Read("demo.txt") << dir.Read("run/logs/devcloud.log") << dir.Read("run/seats-report.json");

  const TIniFile ini(dir.Read("run/Orvane.ini"));
  const std::string secret = ini.ReadString("Security", "BackendClientSecret", "");
  const TLanAnswer control = TLanClient(port).Send(ControlPost(ControlBody(), secret));
  ASSERT_EQ(control.Status, 200) << control.Raw;
  const TJsonValue machines = *ParseJson(control.Body).GetObject("machines");
  EXPECT_EQ(machines.GetInt64("online"), kSeats) << control.Body;
  std::vector<std::string> listed;
  for (const TJsonValue& item : machines.GetArray("items")->Items()) listed.push_back(*item.GetString("computer"));
  const std::vector<std::string> expected = {"SEAT-001", "SEAT-002", "SEAT-003", "SEAT-004", "SEAT-005",
                                             "SEAT-006", "SEAT-007", "SEAT-008", "SEAT-009", "SEAT-010"};
  EXPECT_EQ(listed, expected);

  demo.Signal(SIGINT);
  const std::optional<int> exit = demo.WaitExit(60s);
  ASSERT_TRUE(exit) << "demo.sh still running after Ctrl+C\n" << dir.Read("demo.txt");
  EXPECT_EQ(*exit, 0) << dir.Read("demo.txt");
  const std::string pids = dir.Read("run/demo.pids");
  size_t started = 0;
  for (size_t at = 0, end; (end = pids.find('\n', at)) != std::string::npos; at = end + 1, ++started)
    EXPECT_TRUE(ProcessGone(pids.substr(at, end - at))) << "left running: " << pids.substr(at, end - at);
  EXPECT_EQ(started, 3u) << pids;  // cloud, gateway, seats

  const TJsonValue seats = JsonFile(dir, "run/seats-report.json");
  EXPECT_EQ(seats.GetInt64("registered"), kSeats);
  EXPECT_EQ(seats.GetInt64("duplicates"), 0) << "a seat got a notice twice";
  // The control centre's status reads: every snapshot signed, fresh and verified.
  EXPECT_GT(seats.GetInt64("control_verified").value_or(0), 0) << dir.Read("run/seats-report.json");
  EXPECT_EQ(seats.GetInt64("control_refused"), 0) << dir.Read("run/seats-report.json");
  for (const TJsonValue& notice : seats.GetArray("notices")->Items())
    EXPECT_LE(notice.GetInt64("seats").value_or(0), kSeats);
  // Waiting for the store's web origin (503) and a cloud slow under load (502) are retried;
  // a refusal or an answer without a valid signature is a fault.
  for (const TJsonMember& error : seats.GetObject("errors")->Members())
    EXPECT_TRUE(error.Name.ends_with(" 502") || error.Name.ends_with(" 503")) << error.Name;

  // The seats' static files come from the gateway's web cache: fetched once, then hits.
  const TJsonValue* webCache = seats.GetObject("web_cache");
  ASSERT_TRUE(webCache) << dir.Read("run/seats-report.json");
  EXPECT_GT(webCache->GetInt64("HIT").value_or(0), 0) << WriteJson(*webCache);
  EXPECT_LE(webCache->GetInt64("MISS").value_or(0), 4) << "each of the four files is fetched once";

  const TJsonValue cloud = JsonFile(dir, "run/devcloud/status.json");
  EXPECT_EQ(cloud.GetInt64("registrations"), kSeats);
  EXPECT_EQ(cloud.GetInt64("refused"), 0);
  const TJsonValue presence = JsonFile(dir, "run/devcloud/presence.json");
  ASSERT_TRUE(presence.GetArray("online")) << dir.Read("run/devcloud/presence.json");
  std::vector<std::string> reported;
  for (const TJsonValue& seat : presence.GetArray("online")->Items()) reported.push_back(*seat.GetString("c"));
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, expected);

  // The recharges the cloud granted reached the billing sandbox once each and came back
  // as accepted execution reports.
  EXPECT_GE(cloud.GetInt64("recharges_accepted").value_or(0), 1);
  EXPECT_LE(cloud.GetInt64("recharges_accepted").value_or(0), cloud.GetInt64("recharges_granted").value_or(0));
  EXPECT_NE(dir.Read("run/logs/devcloud.log").find("billing POST /Game/merchant/member/recharge 200"),
            std::string::npos);

  // The cloud sent its package once; the gateway unpacked it and served it to the seat.
  EXPECT_EQ(cloud.GetInt64("update_downloads"), 1);
  EXPECT_EQ(seats.GetString("update_version"), "Tovrin 3.2.2 (30202)");
  EXPECT_EQ(seats.GetInt64("updates_downloaded"), 1) << "the seat asked again after it had the new code";
  EXPECT_EQ(dir.Read("run/Tovrin/.version-code"), "30202");
  EXPECT_NE(dir.Read("run/Tovrin/Tovrin.exe").find("3.2.2"), std::string::npos);
}
