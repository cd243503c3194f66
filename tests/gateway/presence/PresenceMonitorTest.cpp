// The presence monitor on a manual clock with an injected probe, reporting over real HTTPS
// to the mock cloud on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/host/uConfig.h"
#include "gateway/presence/uPresenceMonitor.h"
#include "gateway/presence/uReachSweep.h"
#include "tests/gateway/presence/uEventRecorder.h"
#include "tests/support/uMockCloud.h"

namespace {

using namespace std::chrono_literals;

// Shared secret for the mock cloud; it signs each presence report in the X-PC-Signature header.
const std::string kSecret = "presence-secret-0123456789abcdef0123456789";
// Wall time at the start of every fixture test; the report's "ts" of 1714982403 is this plus the 3
// seconds advanced in the signing test.
const auto kWall = std::chrono::system_clock::time_point(std::chrono::seconds(1714982400));
// Monotonic tick in milliseconds; one second later LastTick reads kStartTick + 1000.
constexpr uint64_t kStartTick = 10000000;
// Exact detail text expected on the PRESENCE_STALE log line.
const std::string kStaleText = "30 分钟没报在线但 IP 仍通（点购端可能被关掉），移出不播报";

// Timestamps in reports, events and snapshots are compared through the same local formatting the
// monitor uses.
std::string LocalText(std::chrono::system_clock::time_point at) { return FormatLocalDateTime(ToLocal(at), false); }

// Answers per address; an address not set does not answer. Counts the probes.
class TFakeProbe {
 public:
  void Set(const std::string& ip, bool up) {
    std::lock_guard lock(FLock);
    FUp[ip] = up;
  }
  int Calls() const { return FCalls; }
  TReachProbe Probe() {
    return [this](const std::string& ip, std::string& mac) {
      // Counted before the lock and on every call, whether or not the address answers.
      ++FCalls;
      std::lock_guard lock(FLock);
      mac = "AA:AA:AA:AA:AA:" + ip.substr(ip.size() - 2);
      const auto found = FUp.find(ip);
      // Unset addresses and addresses set to false both count as not answering.
      return found != FUp.end() && found->second;
    };
  }

 private:
  std::mutex FLock;
  std::map<std::string, bool> FUp;
  std::atomic<int> FCalls{0};
};

// An empty secret is used by the test that expects no report at all.
TOrvaneConfig ConfigFor(const TMockCloud& cloud, const std::string& secret = kSecret) {
  TOrvaneConfig config;
  config.ServerUrl = cloud.Url();
  config.NetBarId = "store-7";
  config.BackendClientSecret = secret;
  return config;
}

// Accepts only a lowercase 8-4-4-4-12 hex form; uppercase or braces fail, so it checks the exact
// format of keys and nonces.
bool IsGuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Takes the snapshot by value so removing the items leaves the caller's copy intact, letting page
// counters be compared as one string.
std::string WithoutItems(TJsonValue snapshot) {
  snapshot.Remove("items");
  return WriteJson(snapshot);
}

class PresenceMonitorTest : public testing::Test {
 protected:
  PresenceMonitorTest() {
    // A three-minute answer, so silence over 180 s triggers a probe unless a test overrides the
    // answer.
    Cloud.SetAnswer(kPresencePath, {.Status = 200, .Body = R"({"minutes":3})"});
    Monitor.SetProbe(Lan.Probe());
  }

  // A value of -1 for idle or lockScr means not reported, so the monitor keeps earlier values.
  void Beat(const std::string& computer, const std::string& ip, int64_t idle = -1, int64_t lockScr = -1) {
    Monitor.Heartbeat(computer, ip, "", "", "", "", idle, lockScr);
  }

  std::vector<TJsonValue> Reports() const {
    std::vector<TJsonValue> bodies;
    for (const TMockRequest& request : Cloud.RequestsTo(kPresencePath)) bodies.push_back(ParseJson(request.Body));
    return bodies;
  }
  // Reports() re-reads every request recorded by the mock; calling back() on it assumes at least
  // one report was sent.
  TJsonValue LastReport() const { return Reports().back(); }

  // Runs cycles 20 s apart (as the thread does) until `until` has passed since now.
  void RunCyclesFor(std::chrono::milliseconds until) {
    // Each step advances before running, so 200 s gives cycles at +20 s up to +200 s, ten in all;
    // a step exactly at `until` is not run.
    for (auto passed = 0ms; passed < until; passed += 20s) {
      Clock.Advance(20s);
      Monitor.RunCycle();
    }
  }

  TManualClock Clock{kStartTick, kWall};
  TMockCloud Cloud;
  TEventRecorder Log;
  TFakeProbe Lan;
  // The identity headers a test wants on the presence report; none by default.
  TInstanceHeadersProc Identity;
  // The lambda reads Identity when each request is built, so a test can set it after construction.
  TCloudClient CloudClient{ConfigFor(Cloud), TMockCloud::CaFile(),
                           [this](const std::string& body, TCloudHeaders& headers) {
                             if (Identity) Identity(body, headers);
                           }};
  // Declared after the clock, cloud, log and client it uses, so those are built first.
  TPresenceMonitor Monitor{ConfigFor(Cloud), Log.Proc(), CloudClient};
};

TEST_F(PresenceMonitorTest, EmptyComputerNameIsTakenFromTheAddress) {
  // The name is trimmed to "PC-01" before it is stored.
  Beat(" PC-01 ", "10.0.0.5");
  Clock.Advance(5s);
  // A beat with an empty name is matched to a known machine by its address, so it refreshes
  // PC-01's LastSeen instead of adding a row.
  Beat("", "10.0.0.5");
  Beat("", "10.0.0.9");
  // Names match without regard to case; the stored spelling stays, but the address moves to
  // 10.0.0.6.
  Beat("pc-01", "10.0.0.6");

  EXPECT_EQ(Monitor.MachineCount(), 2u);
  const std::optional<TPresenceRec> named = Monitor.Machine("PC-01");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Computer, "PC-01");  // the first spelling stays
  EXPECT_EQ(named->IP, "10.0.0.6");
  EXPECT_EQ(named->FirstSeen, kWall);
  EXPECT_EQ(named->LastSeen, kWall + 5s);
  ASSERT_TRUE(Monitor.Machine("10.0.0.9"));
  EXPECT_EQ(Monitor.Machine("10.0.0.9")->Computer, "10.0.0.9");

  const std::vector<TLoggedEvent> online = Log.Lines("PRESENCE_ONLINE");
  ASSERT_EQ(online.size(), 2u);
  EXPECT_EQ(online[0].Computer, "PC-01");
  // Only the first sighting logs PRESENCE_ONLINE, with the address it arrived from.
  EXPECT_EQ(online[0].Detail, "ip=10.0.0.5");
  EXPECT_EQ(online[1].Computer, "10.0.0.9");

  Monitor.Heartbeat("PC-02", "", "", "", "", "", 0, 0);  // no address: nothing
  EXPECT_EQ(Monitor.MachineCount(), 2u);
}

TEST_F(PresenceMonitorTest, OptionalFieldsAreTakenOnlyWhenValid) {
  struct TStep {
    std::string Mac, Gateway, Boot, Version;
    int64_t Idle, LockScr;
    // Expected afterwards.
    std::string WantMac, WantGateway, WantBoot, WantVersion;
    bool WantLock;
  };
  // Each step sends one beat and then states what the record should hold; an invalid field keeps
  // the value from the step before.
  const std::vector<TStep> steps = {
      {"AA:BB:CC:DD:EE:01", " 192.168.1.1 ", "2024-05-06 07:55:00", "1.2.3", 100, 1,  //
       "AA:BB:CC:DD:EE:01", "192.168.1.1", "2024-05-06 07:55:00", "1.2.3", true},
      {"", "192.168.1.x", "2024-05-06 07:55:0", "1.2-beta", -1, 2,  //
       "AA:BB:CC:DD:EE:01", "192.168.1.1", "2024-05-06 07:55:00", "1.2.3", true},
      {"", std::string(46, '1'), "2024/05/06 07:55:00", "1.2.3.4.5.6.7.8.9", 34560001, -1,  //
       "AA:BB:CC:DD:EE:01", "192.168.1.1", "2024-05-06 07:55:00", "1.2.3", true},
      {"BB", "fe80::1:AbCd", " 2024-05-07 08:00:00 ", "2.0", 0, 0,  //
       "BB", "fe80::1:AbCd", "2024-05-07 08:00:00", "2.0", false},
      {"", "   ", "2024-05-07T08:00:00", "版本", 34560000, 1,  //
       "BB", "fe80::1:AbCd", "2024-05-07 08:00:00", "2.0", true},
  };
  // Step one stores all fields with the gateway trimmed. Step two's bad address, short time,
  // dashed version and lockscr 2 are each ignored. Step three rejects a 46-character gateway,
  // slashes, nine version parts and idle 34560001. Step four accepts a short MAC, a mixed-case
  // IPv6 gateway, a trimmed time and lockscr 0. Step five ignores a blank gateway, a T separator
  // and a non-ASCII version.
  for (const TStep& step : steps) {
    Monitor.Heartbeat("PC-01", "10.0.0.5", step.Mac, step.Gateway, step.Boot, step.Version, step.Idle, step.LockScr);
    const TPresenceRec rec = *Monitor.Machine("PC-01");
    EXPECT_EQ(rec.Mac, step.WantMac);
    EXPECT_EQ(rec.NetGateway, step.WantGateway);
    EXPECT_EQ(rec.BootAt, step.WantBoot);
    EXPECT_EQ(rec.Version, step.WantVersion);
    EXPECT_TRUE(rec.HasLockScr);
    EXPECT_EQ(rec.LockScr, step.WantLock) << step.LockScr;
  }
  // The last idle, 34560000 s (400 days, the largest accepted), is stored as an input time that
  // far before the unchanged clock.
  EXPECT_EQ(Monitor.Machine("PC-01")->InputAt, kWall - std::chrono::seconds(34560000));
}

TEST_F(PresenceMonitorTest, UnreportedIdleAndLockKeepTheEarlierValues) {
  // Idle 100 is stored as an input time 100 s before this beat; lockscr 1 sets the lock flag.
  Beat("PC-01", "10.0.0.5", 100, 1);
  Clock.Advance(20s);
  // Idle -1 keeps the stored input time and lockscr 2 is ignored, so the report computes 100 + 20
  // = 120 s of idle.
  Beat("PC-01", "10.0.0.5", -1, 2);
  Beat("PC-02", "10.0.0.6");  // never reported either
  Monitor.SendReport();
  const TJsonValue report = LastReport();
  const TJsonValue& online = *report.GetArray("online");
  ASSERT_EQ(online.Items().size(), 2u);
  EXPECT_EQ(online.Items()[0].GetInt64("idle"), 120);  // input 100 s before the first beat
  EXPECT_EQ(online.Items()[0].GetInt64("lockscr"), 1);
  EXPECT_EQ(online.Items()[1].Find("idle"), nullptr);
  EXPECT_EQ(online.Items()[1].Find("lockscr"), nullptr);
}

TEST_F(PresenceMonitorTest, NoMoreThan2000Machines) {
  // Runs i from 0 to 2000, which is 2001 distinct names; the last one, M12000, is refused because
  // the map is full.
  for (int i = 0; i <= 2000; ++i) Beat("M" + std::to_string(10000 + i), "10.9.0.1");
  EXPECT_EQ(Monitor.MachineCount(), 2000u);
  EXPECT_FALSE(Monitor.Machine("M12000"));
  EXPECT_EQ(Log.Count("PRESENCE_ONLINE"), 2000u);
  // A refused machine is not found by the snapshot filter either.
  EXPECT_EQ(Monitor.ControlSnapshot(1, "M12000").GetInt64("filtered"), 0);

  Clock.Advance(1s);
  Beat("M10000", "10.9.0.2");  // a known machine still updates
  EXPECT_EQ(Monitor.Machine("M10000")->IP, "10.9.0.2");
  // The tick is in milliseconds, so one second advances it by 1000.
  EXPECT_EQ(Monitor.Machine("M10000")->LastTick, kStartTick + 1000);
}

TEST_F(PresenceMonitorTest, TrackedMeansAHeartbeatWithinTwoMinutes) {
  Beat("Seat-1", "10.0.0.5");
  EXPECT_TRUE(Monitor.IsTracked(" SEAT-1 "));
  EXPECT_FALSE(Monitor.IsTracked("SEAT-2"));
  // The two-minute window is inclusive: exactly 120000 ms still counts, and 1 ms more does not.
  Clock.Advance(120000ms);
  EXPECT_TRUE(Monitor.IsTracked("seat-1"));
  Clock.Advance(1ms);
  EXPECT_FALSE(Monitor.IsTracked("seat-1"));
}

TEST_F(PresenceMonitorTest, TwoFailedProbesTwentySecondsApartGiveExactlyOneEvent) {
  Beat("PC-01", "10.0.0.5");
  Monitor.RunCycle();
  // Cycles from +20 s to +200 s; silence first passes 180 s at +200 s, so only one probe runs and
  // it fails.
  RunCyclesFor(200s);  // silent past 3 minutes: the first probe fails
  EXPECT_EQ(Lan.Calls(), 1);
  EXPECT_EQ(Monitor.MachineCount(), 1u);
  EXPECT_TRUE(Monitor.Events().empty());

  // The second failed probe comes at +220 s; the machine is dropped and the event is sent in that
  // same cycle, with "at" equal to the wall time then.
  RunCyclesFor(20s);  // the second fails: event, reported in the same cycle
  EXPECT_EQ(Lan.Calls(), 2);
  EXPECT_EQ(Monitor.MachineCount(), 0u);
  RunCyclesFor(120s);

  std::vector<TJsonValue> events;
  for (const TJsonValue& report : Reports())
    for (const TJsonValue& event : report.GetArray("events")->Items()) events.push_back(event);
  ASSERT_EQ(events.size(), 1u);
  const TJsonValue& event = events[0];
  EXPECT_TRUE(IsGuidText(event.GetString("key").value_or(""))) << WriteJson(event);
  EXPECT_EQ(WriteJson(event), R"({"key":")" + *event.GetString("key") + R"(","c":"PC-01","ip":"10.0.0.5","since":")" +
                                  LocalText(kWall) + R"(","seen":")" + LocalText(kWall) + R"(","at":")" +
                                  LocalText(kWall + 220s) + R"("})");
  // Events the cloud accepted are cleared from the pending list.
  EXPECT_TRUE(Monitor.Events().empty());  // the cloud has it

  const std::vector<TLoggedEvent> offline = Log.Lines("PRESENCE_OFFLINE");
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].Computer, "PC-01");
  // "online=1" matches the count of known machines when the machine went offline.
  EXPECT_EQ(offline[0].Detail, "ip=10.0.0.5; last_seen=" + LocalText(kWall) + "; online=1");
}

TEST_F(PresenceMonitorTest, HeartbeatBetweenProbesStartsTheCountAgain) {
  Beat("PC-01", "10.0.0.5");
  // 181 s is over the 180 s limit, so this check probes once and records one failed probe.
  Clock.Advance(181s);
  Monitor.CheckMisses();
  // A beat after a failed probe resets the count, so the next miss is a first failure again.
  Beat("PC-01", "10.0.0.5");
  Clock.Advance(181s);
  Monitor.CheckMisses();
  EXPECT_EQ(Lan.Calls(), 2);
  EXPECT_EQ(Monitor.MachineCount(), 1u);
  // A second failed probe with no beat in between removes the machine and queues one event.
  Clock.Advance(20s);
  Monitor.CheckMisses();
  EXPECT_EQ(Monitor.MachineCount(), 0u);
  EXPECT_EQ(Monitor.Events().size(), 1u);
}

TEST_F(PresenceMonitorTest, AnsweringSilentMachineLeavesAfterThirtyMinutesWithoutEvent) {
  Lan.Set("10.0.0.5", true);
  Beat("PC-01", "10.0.0.5");
  // Silence of exactly 180 s is not overdue; 1 ms more starts probing.
  Clock.Advance(180s);
  Monitor.CheckMisses();
  EXPECT_EQ(Lan.Calls(), 0);  // not yet overdue
  Clock.Advance(1ms);
  Monitor.CheckMisses();
  EXPECT_EQ(Lan.Calls(), 1);
  // Brings the silence to exactly 1800000 ms (30 minutes) since the beat, which still keeps the
  // machine.
  Clock.Advance(1800000ms - 180001ms);
  Monitor.CheckMisses();
  EXPECT_EQ(Monitor.MachineCount(), 1u);
  Clock.Advance(1ms);
  // Past 30 minutes a machine that still answers the probe is removed with a stale log line but no
  // offline event.
  Monitor.CheckMisses();
  EXPECT_EQ(Monitor.MachineCount(), 0u);
  EXPECT_TRUE(Monitor.Events().empty());

  const std::vector<TLoggedEvent> stale = Log.Lines("PRESENCE_STALE");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].Computer, "PC-01");
  EXPECT_EQ(stale[0].Detail, kStaleText);
  EXPECT_EQ(Log.Count("PRESENCE_OFFLINE"), 0u);
  Monitor.SendReport();
  EXPECT_EQ(WriteJson(*LastReport().GetArray("events")), "[]");
}

TEST_F(PresenceMonitorTest, UnreportedEventsAreResentAndExpireAfterFifteenMinutes) {
  // Every report fails with 503, so the event stays pending and is sent again with the same key.
  Cloud.SetAnswer(kPresencePath, {.Status = 503, .Body = R"({"minutes":10})"});
  Beat("PC-01", "10.0.0.5");
  Clock.Advance(181s);
  Monitor.CheckMisses();
  Clock.Advance(20s);
  Monitor.CheckMisses();
  ASSERT_EQ(Monitor.Events().size(), 1u);
  const std::string key = Monitor.Events()[0].Key;

  Monitor.SendReport();
  Monitor.SendReport();
  for (const TJsonValue& report : Reports()) EXPECT_EQ(report.GetArray("events")->Items().at(0).GetString("key"), key);
  // The 10 minutes in the failed answer are ignored and the value stays 3.
  EXPECT_EQ(Monitor.Minutes(), 3);  // a failed report's answer is not applied

  // The event was queued 201 s in; 900000 ms (15 minutes) later it is still kept, and it is
  // dropped only after that.
  Clock.Advance(900000ms);
  Monitor.CheckMisses();
  EXPECT_EQ(Monitor.Events().size(), 1u);
  Clock.Advance(1ms);
  Monitor.CheckMisses();
  EXPECT_TRUE(Monitor.Events().empty());
}

TEST_F(PresenceMonitorTest, ReportCadence) {
  // Cycles at +20 s to +280 s send nothing, and the cycle at +300 s sends the second report.
  Monitor.RunCycle();  // the first cycle always reports
  RunCyclesFor(280s);
  EXPECT_EQ(Cloud.RequestsTo(kPresencePath).size(), 1u);  // nothing known: every 5 minutes
  RunCyclesFor(20s);
  EXPECT_EQ(Cloud.RequestsTo(kPresencePath).size(), 2u);

  Beat("PC-01", "10.0.0.5");
  // Eight cycles report on every other one, adding four reports for six in all.
  RunCyclesFor(160s);  // something known: every other cycle
  EXPECT_EQ(Cloud.RequestsTo(kPresencePath).size(), 6u);

  Cloud.SetAnswer(kPresencePath, {.Status = 500, .Body = "down"});
  // Cycles at +480 s, +500 s and +520 s; the beat was at +300 s, so probes fail at +500 s and +520
  // s, which queues one event.
  RunCyclesFor(60s);  // silent for 220 s: two failed probes, one event
  ASSERT_EQ(Monitor.Events().size(), 1u);
  const size_t before = Cloud.RequestsTo(kPresencePath).size();
  // Failed reports keep the event pending, so each of the next three cycles reports.
  RunCyclesFor(60s);  // pending events: every cycle
  EXPECT_EQ(Cloud.RequestsTo(kPresencePath).size(), before + 3);
}

TEST_F(PresenceMonitorTest, NoReportWithoutSecret) {
  // Without a secret the monitor sends nothing, neither from a cycle nor from an explicit
  // SendReport.
  const TCloudClient client(ConfigFor(Cloud, ""), TMockCloud::CaFile());
  TPresenceMonitor unsigned_(ConfigFor(Cloud, ""), Log.Proc(), client);
  unsigned_.SetProbe(Lan.Probe());
  unsigned_.Heartbeat("PC-01", "10.0.0.5", "", "", "", "", -1, -1);
  unsigned_.RunCycle();
  unsigned_.SendReport();
  EXPECT_EQ(Cloud.RequestCount(), 0u);
}

TEST_F(PresenceMonitorTest, MinutesFromTheAnswerAreClamped) {
  // Integers are clamped to the range 1 to 30; a missing or non-integer value gives 3, even right
  // after 30, rather than keeping the last value.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {R"({"minutes":0})", 1},
      {R"({"minutes":90})", 30},
      {R"({})", 3},
      {R"({"minutes":"5"})", 3},
      {R"({"minutes":12})", 12},
      {R"({"minutes":-4})", 1},
      {R"({"minutes":99999999999999999999})", 30},
  };
  for (const auto& [answer, minutes] : cases) {
    Cloud.SetAnswer(kPresencePath, {.Status = 200, .Body = answer});
    Monitor.SendReport();
    EXPECT_EQ(Monitor.Minutes(), minutes) << answer;
  }

  // With one minute, a probe starts only after 60 s of silence, not at 60 s exactly.
  Cloud.SetAnswer(kPresencePath, {.Status = 200, .Body = R"({"minutes":1})"});
  Monitor.SendReport();
  Beat("PC-01", "10.0.0.5");
  Clock.Advance(60s);
  Monitor.CheckMisses();
  EXPECT_EQ(Lan.Calls(), 0);
  Clock.Advance(1ms);
  Monitor.CheckMisses();
  EXPECT_EQ(Lan.Calls(), 1);
}

TEST(PresenceMonitorFailures, EachKindOfFailedReportIsLogged) {
  TManualClock clock(kStartTick, kWall);
  const std::string longBody(300, 'x');
  // The HTTP error detail keeps only the first 200 characters of the body; a non-JSON body and a
  // non-object JSON body give the same message.
  const std::vector<std::pair<TMockAnswer, std::string>> cases = {
      {{.Status = 500, .Body = longBody}, "云端返回 HTTP 500：" + longBody.substr(0, 200)},
      {{.Status = 200, .Body = "not json"}, "云端响应不是有效 JSON"},
      {{.Status = 200, .Body = "[1]"}, "云端响应不是有效 JSON"},
  };
  for (const auto& [answer, message] : cases) {
    TMockCloud cloud;
    TEventRecorder log;
    const TCloudClient client(ConfigFor(cloud), TMockCloud::CaFile());
    TPresenceMonitor monitor(ConfigFor(cloud), log.Proc(), client);
    cloud.SetAnswer(kPresencePath, answer);
    monitor.SendReport();
    const std::vector<TLoggedEvent> failed = log.Lines("PRESENCE_REPORT_FAILED");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Detail, message);
  }

  TEventRecorder log;
  TOrvaneConfig config;
  // A refused connection is also logged as a failed report, with a connection message.
  config.ServerUrl = "https://127.0.0.1:1";  // nothing listens
  config.NetBarId = "store-7";
  config.BackendClientSecret = kSecret;
  const TCloudClient client(config, TMockCloud::CaFile());
  TPresenceMonitor monitor(config, log.Proc(), client);
  monitor.SendReport();
  ASSERT_EQ(log.Count("PRESENCE_REPORT_FAILED"), 1u);
  EXPECT_NE(log.Lines("PRESENCE_REPORT_FAILED")[0].Detail.find("无法连接中央服务器"), std::string::npos);
}

TEST_F(PresenceMonitorTest, FailuresAreLoggedSparselyAndTheRecoveryOnce) {
  Cloud.SetAnswer(kPresencePath, {.Status = 502, .Body = "bad gateway"});
  // Of 41 failures in a row only the 1st, 20th and 40th are logged.
  for (int i = 0; i < 41; ++i) Monitor.SendReport();
  EXPECT_EQ(Log.Count("PRESENCE_REPORT_FAILED"), 3u);  // the 1st, 20th and 40th
  EXPECT_EQ(Log.Lines("PRESENCE_REPORT_FAILED")[0].Detail, "云端返回 HTTP 502：bad gateway");

  Cloud.SetAnswer(kPresencePath, {.Status = 200, .Body = "{}"});
  Monitor.SendReport();
  // The first success after failures logs a recovery; later successes log nothing.
  Monitor.SendReport();
  ASSERT_EQ(Log.Count("PRESENCE_REPORT_OK"), 1u);
  EXPECT_EQ(Log.Lines("PRESENCE_REPORT_OK")[0].Detail, "恢复向云端报告在线状态");

  Cloud.SetAnswer(kPresencePath, {.Status = 502, .Body = "again"});
  Monitor.SendReport();
  EXPECT_EQ(Log.Count("PRESENCE_REPORT_FAILED"), 4u);  // a new run of failures starts at 1
}

// The body, its headers and the answer's use, through real HTTPS.
TEST_F(PresenceMonitorTest, ReportBodyIsExactAsciiSignedAndItsAnswerFeedsTheSweep) {
  Identity = [](const std::string& body, TCloudHeaders& headers) {
    headers.emplace_back("X-Gateway-Instance", "0123456789abcdef0123456789abcdef");
    headers.emplace_back("X-Gateway-Epoch", "epoch-1");
    headers.emplace_back("X-Gateway-Instance-Signature", SignHex("epoch-1\n" + body, "instance-secret"));
  };

  TEventRecorder sweepLog;
  TReachSweep sweep(sweepLog.Proc());
  sweep.SetProbe([](const std::string&, std::string& mac) {
    mac = "AA:AA:AA:AA:AA:01";
    return true;
  });
  sweep.SetFinder([](const std::string&, std::string& ip, std::string& mac, std::string&) {
    ip = "10.0.0.5";
    mac = "AA:00:00:00:00:05";
    return true;
  });
  const TJsonValue items = ParseJson(R"([{"c":"PC-A","ip":"10.0.0.1"}])");
  const TJsonValue names = ParseJson(R"(["NAS"])");
  // Two sweeps let the probed entry settle as up, and the finder resolves NAS, so the report
  // carries both "reach" and "named".
  sweep.UpdateList("r1", &items, &names);
  sweep.SweepOnce();
  sweep.SweepOnce();
  sweep.FindNamesOnce();
  Monitor.SetSweep(&sweep);

  Monitor.Heartbeat("收银台", "10.0.0.8", "AA:BB:CC:DD:EE:01", "192.168.1.1", "2024-05-06 07:55:00", "1.2.3", 100, 1);
  Clock.Advance(3s);
  Cloud.SetAnswer(
      kPresencePath,
      {.Status = 200,
       .Body =
           R"({"minutes":5,"sweep":{"rev":"r2","items":[{"c":"PC-9","ip":"10.0.0.9"}],"names":["NAS","SCANNER"]}})"});
  Monitor.SendReport();

  const std::vector<TMockRequest> requests = Cloud.RequestsTo(kPresencePath);
  ASSERT_EQ(requests.size(), 1u);
  const TMockRequest& request = requests[0];
  const std::string nonce = ParseJson(request.Body).GetString("nonce").value_or("");
  EXPECT_TRUE(IsGuidText(nonce)) << nonce;
  const std::string t0 = LocalText(kWall);
  EXPECT_EQ(request.Body,
            R"({"store":"store-7","ts":1714982403,"nonce":")" + nonce + R"(","now":")" + LocalText(kWall + 3s) +
                R"(","online":[{"c":"\u6536\u94F6\u53F0","ip":"10.0.0.8","since":")" + t0 + R"(","seen":")" + t0 +
                R"(","mac":"AA:BB:CC:DD:EE:01","gw":"192.168.1.1","boot":"2024-05-06 07:55:00","ver":"1.2.3",)"
                R"("idle":100,"lockscr":1}],"events":[],"sweep_rev":"r1",)"
                R"("reach":[{"c":"PC-A","ip":"10.0.0.1","up":1,"since":")" +
                t0 +
                R"(","mac":"AA:AA:AA:AA:AA:01"}],"named":[{"c":"NAS","ip":"10.0.0.5","mac":"AA:00:00:00:00:05"}]})");
  // Every byte is below 0x80, so the body is plain ASCII.
  for (const unsigned char c : request.Body) EXPECT_LT(c, 0x80);

  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Headers.Value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(request.Headers.Value("Accept"), "application/json");
  EXPECT_EQ(request.Headers.Value("User-Agent"), "Orvane/1.0");
  EXPECT_EQ(request.Headers.Value("X-PC-Signature"), SignHex(request.Body, kSecret));
  EXPECT_EQ(request.Headers.Value("X-Gateway-Instance-Signature"),
            SignHex("epoch-1\n" + request.Body, "instance-secret"));
  std::vector<std::string> order;
  for (const auto& [name, value] : request.Headers.Items())
    if (name.starts_with("X-")) order.push_back(name);
  // The body signature comes first, then the identity headers in the order the Identity callback
  // added them.
  EXPECT_EQ(order, (std::vector<std::string>{"X-PC-Signature", "X-Gateway-Instance", "X-Gateway-Epoch",
                                             "X-Gateway-Instance-Signature"}));

  // The answer's minutes are applied and its sweep list replaces the old one: revision r2, one
  // item and two names.
  EXPECT_EQ(Monitor.Minutes(), 5);
  EXPECT_EQ(sweep.Rev(), "r2");
  EXPECT_EQ(sweep.Count(), 1u);
  EXPECT_EQ(sweep.NameCount(), 2u);
  // NAS stays resolved because it is still among the new names.
  EXPECT_EQ(sweep.NamedCount(), 1u);  // NAS is still listed

  // A "sweep" without "items" leaves the sweep alone.
  Cloud.SetAnswer(kPresencePath, {.Status = 200, .Body = R"({"sweep":{"rev":"r3","names":[]}})"});
  Monitor.SendReport();
  EXPECT_EQ(sweep.Rev(), "r2");
  EXPECT_EQ(sweep.NameCount(), 2u);
  // An answer without minutes falls back to 3 even when it carries a sweep.
  EXPECT_EQ(Monitor.Minutes(), 3);
  // The sweep lives on this test's stack, so it is detached before it is destroyed.
  Monitor.SetSweep(nullptr);
}

TEST_F(PresenceMonitorTest, ControlSnapshotPagesOf200) {
  for (int i = 1; i <= 450; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "PC-%03d", i);
    Beat(name, "10.0." + std::to_string(i / 100) + "." + std::to_string(i % 100 + 1));
  }
  // Page 0 is raised to page 1, and 450 machines at 200 per page make three pages.
  const TJsonValue first = Monitor.ControlSnapshot(0, "");
  EXPECT_EQ(WithoutItems(first), R"({"total":450,"online":450,"filtered":450,"page":1,"pages":3,"page_size":200})");
  ASSERT_EQ(first.GetArray("items")->Items().size(), 200u);
  EXPECT_EQ(WriteJson(first.GetArray("items")->Items()[0]),
            R"({"computer":"PC-001","ip":"10.0.0.2","version":"","last_seen":")" + LocalText(kWall) +
                R"(","state":"online"})");

  // A page past the end is lowered to the last page, which holds the final 50 machines.
  const TJsonValue last = Monitor.ControlSnapshot(99, "");
  EXPECT_EQ(WithoutItems(last), R"({"total":450,"online":450,"filtered":450,"page":3,"pages":3,"page_size":200})");
  ASSERT_EQ(last.GetArray("items")->Items().size(), 50u);
  EXPECT_EQ(last.GetArray("items")->Items().front().GetString("computer"), "PC-401");
  EXPECT_EQ(last.GetArray("items")->Items().back().GetString("computer"), "PC-450");

  // The filter is trimmed and matched against the address as well as the name.
  const TJsonValue byIp = Monitor.ControlSnapshot(1, " 10.0.1. ");
  EXPECT_EQ(byIp.GetInt64("filtered"), 100);  // PC-100 .. PC-199
  EXPECT_EQ(byIp.GetInt64("total"), 450);
  EXPECT_EQ(byIp.GetArray("items")->Items().front().GetString("computer"), "PC-100");

  // The name match ignores case: PC-440 to PC-449 give 10 rows on one page.
  const TJsonValue byName = Monitor.ControlSnapshot(1, "pc-44");
  EXPECT_EQ(byName.GetInt64("filtered"), 10);
  EXPECT_EQ(byName.GetInt64("pages"), 1);

  // No match gives page 1 of 1 with no items, while total and online still count every machine.
  const TJsonValue none = Monitor.ControlSnapshot(5, "nothing");
  EXPECT_EQ(WriteJson(none),
            R"({"total":450,"online":450,"filtered":0,"page":1,"pages":1,"page_size":200,"items":[]})");

  // Past the two-minute tracking window a machine stays listed but is shown as stale and no longer
  // counted online.
  Clock.Advance(120001ms);
  const TJsonValue stale = Monitor.ControlSnapshot(1, "PC-001");
  EXPECT_EQ(stale.GetInt64("online"), 0);
  EXPECT_EQ(stale.GetArray("items")->Items()[0].GetString("state"), "stale");
}

TEST_F(PresenceMonitorTest, ControlSnapshotSortsWithoutRegardToCase) {
  // The non-ASCII name sorts after the Latin names, and case is ignored among those.
  for (const char* name : {"收银台", "b-pc", "C-PC", "A-pc"}) Beat(name, "10.0.0.5");
  std::vector<std::string> order;
  const TJsonValue snapshot = Monitor.ControlSnapshot(1, "");
  for (const TJsonValue& item : snapshot.GetArray("items")->Items())
    order.push_back(item.GetString("computer").value_or(""));
  EXPECT_EQ(order, (std::vector<std::string>{"A-pc", "b-pc", "C-PC", "收银台"}));
}

TEST_F(PresenceMonitorTest, ControlSnapshotMergesTheInventory) {
  TEventRecorder sweepLog;
  TReachSweep sweep(sweepLog.Proc());
  sweep.SetProbe([](const std::string& ip, std::string&) { return ip == "10.0.0.2"; });
  const TJsonValue items = ParseJson(R"([{"c":"PC-1","ip":"10.0.0.1"},{"c":"PC-2","ip":"10.0.0.2"}])");
  const TJsonValue names = ParseJson(R"(["NAS"])");
  sweep.UpdateList("r1", &items, &names);
  sweep.SweepOnce();
  sweep.SweepOnce();
  Monitor.SetSweep(&sweep);
  // This beat's name matches the inventory's PC-1 without regard to case, so the two share one row
  // with the beat's spelling and address.
  Monitor.Heartbeat("pc-1", "10.0.0.11", "", "", "", "1.2", -1, -1);

  const TJsonValue all = Monitor.ControlSnapshot(1, "");
  // Three rows, not four, because pc-1 merged; only the beat counts as online, and the rows sort
  // case-insensitively.
  EXPECT_EQ(WriteJson(all),
            R"({"total":3,"online":1,"filtered":3,"page":1,"pages":1,"page_size":200,"items":[)"
            R"({"computer":"NAS","ip":"","version":"","state":"unknown","last_seen":""},)"
            R"({"computer":"pc-1","ip":"10.0.0.11","version":"1.2","last_seen":")" +
                LocalText(kWall) +
                R"(","state":"online"},)"
                R"({"computer":"PC-2","ip":"10.0.0.2","version":"","state":"reachable","last_seen":""}]})");
  EXPECT_EQ(Monitor.ControlSnapshot(1, "10.0.0.1").GetInt64("filtered"), 1);
  Monitor.SetSweep(nullptr);
}

TEST_F(PresenceMonitorTest, ThreadReportsAndStopsPromptly) {
  // A 10 ms cycle lets the background thread report quickly.
  Monitor.SetCycleMs(10);
  Beat("PC-01", "10.0.0.5");
  Monitor.Start();
  EXPECT_TRUE(Cloud.WaitForRequests(1, 20s, kPresencePath));
  Monitor.Shutdown();
  // A second Shutdown is harmless, and a Start after shutdown launches no new thread.
  Monitor.Shutdown();
  Monitor.Start();  // not restartable
  const size_t after = Cloud.RequestCount();
  // No requests arrive in 50 ms, so the thread has stopped and was not restarted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Cloud.RequestCount(), after);
}

// Both workers, heartbeats and snapshots at once on the real clock: the lock order
// (monitor, then sweep) holds and the tracked seat is left to the heartbeats.
TEST(PresenceWithSweep, RunConcurrentlyWithoutDeadlock) {
  TMockCloud cloud;
  std::atomic<int> answers{0};
  // The sweep list in the answers alternates between two sets, so the sweep is replaced while the
  // other threads keep reading it.
  cloud.SetHandler(kPresencePath, [&](const TMockRequest&) {
    const bool odd = ++answers % 2 == 1;
    const std::string items = odd ? R"([{"c":"SEAT-1","ip":"10.0.0.1"},{"c":"PC-2","ip":"10.0.0.2"}])"
                                  : R"([{"c":"SEAT-1","ip":"10.0.0.1"},{"c":"PC-3","ip":"10.0.0.3"}])";
    return TMockAnswer{.Status = 200, .Body = R"({"minutes":3,"sweep":{"rev":"r","items":)" + items + "}}"};
  });
  TEventRecorder log;
  const TCloudClient client(ConfigFor(cloud), TMockCloud::CaFile());
  TPresenceMonitor monitor(ConfigFor(cloud), log.Proc(), client);
  TReachSweep sweep(log.Proc());
  std::atomic<int> seatProbes{0};
  sweep.SetProbe([&](const std::string& ip, std::string&) {
    if (ip == "10.0.0.1") ++seatProbes;
    return true;
  });
  sweep.SetFinder([](const std::string&, std::string&, std::string&, std::string& reason) {
    reason = "找不到";
    return false;
  });
  // The sweep asks the monitor whether a seat is tracked, so the sweep thread takes the monitor's
  // lock while the monitor may call into the sweep.
  sweep.SetTracked([&](const std::string& computer) { return monitor.IsTracked(computer); });
  sweep.SetIntervalMs(2);
  monitor.SetSweep(&sweep);
  monitor.SetProbe([](const std::string&, std::string&) { return true; });
  monitor.Heartbeat("SEAT-1", "10.0.0.1", "", "", "", "", -1, -1);
  sweep.Start();

  std::atomic<bool> stop{false};
  std::thread beats([&] {
    while (!stop) monitor.Heartbeat("SEAT-1", "10.0.0.1", "", "", "", "", 5, 0);
  });
  std::thread snapshots([&] {
    while (!stop) monitor.ControlSnapshot(1, "pc");
  });
  for (int i = 0; i < 20; ++i) {
    monitor.SendReport();  // as the monitor's own thread would
    monitor.RunCycle();
  }
  stop = true;
  beats.join();
  snapshots.join();
  sweep.Shutdown();

  EXPECT_GE(answers.load(), 20);
  // The sweep never probes SEAT-1's address, because a tracked seat is left to its heartbeats.
  EXPECT_EQ(seatProbes.load(), 0);
  EXPECT_EQ(log.Count("PRESENCE_REPORT_FAILED"), 0u);
  const TJsonValue inventory = sweep.InventorySnapshot();
  // SEAT-1 is the second row in both lists and stays "unknown", since it is never probed.
  EXPECT_EQ(inventory.Items().at(1).GetString("computer"), "SEAT-1");
  EXPECT_EQ(inventory.Items().at(1).GetString("state"), "unknown");
}

}  // namespace
