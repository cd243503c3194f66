// The net-fee exchange driven one step at a time (SyncOnce) against the mock cloud's
// exchange and the mock billing API: the request, the answer checks with their reasons and
// log lines, the order in which an answer is worked off, the report slots and their
// acknowledgements, the hooks into the relay and the wake-on-LAN sender, and Wake.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "gateway/netfee/uNetfeeProbe.h"
#include "tests/support/uFundsGrantBuilder.h"
#include "tests/support/uMockBilling.h"
#include "tests/support/uMockNetfeeCloud.h"
#include "tests/support/uTempDir.h"

namespace {

using namespace std::chrono_literals;

// Shared by the cloud client, the mock cloud and the mock exchange, so signatures agree; it is
// also hashed into gateway_id.
const char* kSecret = "netfee-secret-of-at-least-32-characters";
// Identity card of the one billing member the fixture adds.
const char* kCard = "11010119900101123X";

TJsonValue S(const std::string& text) { return TJsonValue::String(text); }
TJsonValue I(int64_t value) { return TJsonValue::Int(value); }

// Adds members in list order. Several tests compare serialised JSON, so the order matters.
TJsonValue Members(std::initializer_list<std::pair<const char*, TJsonValue>> members) {
  TJsonValue object = TJsonValue::Object();
  for (const auto& [name, value] : members) object.Add(name, value);
  return object;
}

// One call of the probe's log hook: event code, computer name and text.
struct TLogLine {
  std::string Event, Computer, Text;
};

// What the probe handed to the notice relay and the wake-on-LAN sender.
struct TRecordingRelay {
  // Receipts passed to Publish with the signature "good"; any other signature throws before
  // anything is recorded.
  std::vector<std::string> Published;
  std::vector<std::string> Acked;  // serialised "seat_refused_ack" values
  // Serialised seat_locks values. Nothing is recorded while FailLocks is set, because the hook
  // throws first.
  std::vector<std::string> Locks;
  // Serialised pc_wake values, filled by the wake sender installed in MakeProbe.
  std::vector<std::string> Wakes;
  bool FailLocks = false;
  // JSON text returned to the probe as its seat refusals, which it sends as seat_refused.
  std::string Refusals;

  // Every hook captures this, so the relay must outlive the probe. The fixture declares Relay
  // before Probe, and members are destroyed in reverse order.
  TProbeNoticeRelay Hooks() {
    TProbeNoticeRelay hooks;
    hooks.SeatRev = [] { return std::string("rev-7"); };
    hooks.SeatRefusalsJson = [this] { return Refusals; };
    hooks.AckSeatRefusals = [this](const TJsonValue& value) { Acked.push_back(WriteJson(value)); };
    hooks.UpdateSeatLocks = [this](const TJsonValue& value) {
      if (FailLocks) throw EOrvane("lock list broken");
      Locks.push_back(WriteJson(value));
    };
    hooks.Publish = [this](const std::string& receipt, const std::string& signature) {
      // The thrown text becomes the reason in the NOTICE_RECEIPT_REJECTED log line.
      if (signature != "good") throw EOrvane("签名无效");
      Published.push_back(receipt);
    };
    hooks.StatsText = [] { return std::string("notices=0"); };
    return hooks;
  }
};

class NetfeeProbeTest : public testing::Test {
 protected:
  NetfeeProbeTest() {
    Billing.AddMember({11, 0, kCard, "13800001234", "Li Lei", "100.00", "20.00"});
    Config.ServerUrl = Cloud.Url();
    Config.NetBarId = "STORE_01";
    Config.BackendClientSecret = kSecret;
    // Built after Config is filled in. Tests that change Config rebuild the probe through
    // MakeProbe.
    Probe = MakeProbe();
  }

  std::unique_ptr<TNetfeeProbe> MakeProbe() {
    TNetfeeProbeOptions options;
    // A fixed journal folder under Dir, so a rebuilt probe finds the outbox the old one left
    // behind.
    options.JournalRoot = Dir.Path() / "journal";
    options.Billing = Billing.ClientSettings();
    options.ComputerName = "GATEWAY-PC";
    auto probe = std::make_unique<TNetfeeProbe>(Config, CloudClient, std::move(options));
    probe->SetNoticeRelay(Relay.Hooks());
    probe->SetWolSender([this](const TJsonValue& value) {
      // A string value makes the sender throw, which the seat-data test uses to provoke
      // SYNC_WOL_FAILED.
      if (value.IsString()) throw EOrvane("wake list broken");
      Relay.Wakes.push_back(WriteJson(value));
    });
    probe->SetOnStoreProfile([this](const std::string& profile) { Profiles.push_back(profile); });
    probe->SetOnLog([this](const std::string& event, const std::string& computer, const std::string& text) {
      Lines.push_back({event, computer, text});
    });
    return probe;
  }

  // The exchange the probe sent last.
  TJsonValue LastExchange() const { return Netfee.Exchanges().back(); }
  size_t CountLines(const std::string& event) const {
    size_t count = 0;
    for (const TLogLine& line : Lines) count += line.Event == event;
    return count;
  }
  // Counts recharge calls that reached the mock billing API, that is, money submissions.
  size_t Submissions() { return Billing.Server().RequestsTo("/Game/merchant/member/recharge").size(); }

  TTempDir Dir;
  TMockCloud Cloud;
  TMockNetfeeCloud Netfee{Cloud, kSecret};
  TMockBilling Billing;
  TCloudClient CloudClient{Cloud.Url(), kSecret, TMockCloud::CaFile()};
  TOrvaneConfig Config;
  TRecordingRelay Relay;
  std::vector<std::string> Profiles;
  std::vector<TLogLine> Lines;
  std::unique_ptr<TNetfeeProbe> Probe;
};

TEST_F(NetfeeProbeTest, ExchangeIsSignedWithItsMembersInOrder) {
  Relay.Refusals = R"([{"computer":"SEAT-01","token":"t1"}])";
  // false means no further work is pending at once. The empty SyncWhy means this exchange
  // succeeded.
  EXPECT_FALSE(Probe->SyncOnce());
  EXPECT_EQ(Probe->SyncWhy(), "");
  const TMockRequest request = Cloud.RequestsTo(kNetfeeExchangePath).back();
  // The signature covers the exact body bytes with the shared secret.
  EXPECT_EQ(request.Headers.Value("X-PC-Signature"), SignHex(request.Body, kSecret));
  EXPECT_EQ(request.Headers.Value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(request.Headers.Value("User-Agent"), "Orvane/1.0");
  const TJsonValue body = ParseJson(request.Body);
  std::vector<std::string> names;
  for (const TJsonMember& member : body.Members()) names.push_back(member.Name);
  // seat_refused is present because Refusals is set.
  EXPECT_EQ(names, (std::vector<std::string>{"store", "ts", "nonce", "gateway_id", "writer_version", "catalog_version",
                                             "target_lookup_version", "idle_fast_path", "seat_rev", "seat_refused"}));
  // gateway_id is the SHA-256 hex of the store id, computer name and secret joined by '|'.
  EXPECT_EQ(body.GetString("gateway_id"), Sha256Hex(std::string("STORE_01|GATEWAY-PC|") + kSecret));
  EXPECT_EQ(body.GetString("writer_version"), "tolvek-money-once-v3");
  EXPECT_EQ(body.GetString("nonce")->size(), 32u);
  // The refusals text is sent unchanged.
  EXPECT_EQ(WriteJson(*body.Find("seat_refused")), Relay.Refusals);
}

TEST_F(NetfeeProbeTest, InvalidAnswersFailWithTheirReason) {
  // Serialises to 40010 characters: 40000 'x's plus 8 for the opening {"pad":" and 2 for the
  // closing "}, the count the "too large" reason quotes.
  TJsonValue big = Members({{"pad", S(std::string(40000, 'x'))}});
  struct TRow {
    const char* Label;
    TRawNetfeeAnswer Answer;
    std::string Why;
  } rows[] = {
      {"401", {401, R"({"ok":false})"}, "云端返回 HTTP 401（网关密钥或门店号与云端不一致）"},
      {"500", {500, R"({"ok":false})"}, "云端返回 HTTP 500"},
      {"too large", {200, WriteJson(big)}, "云端响应过大（40010 字）"},
      {"unsigned", {200, "", false}, "云端响应签名不符（网关密钥与云端不一致，或中间有代理改了响应）"},
      {"other nonce", {200, "", true, std::string(32, 'f')}, "云端响应无效（ok / nonce / protocol 不符）"},
      {"not ok", {200, R"({"ok":false})"}, "云端响应无效（ok / nonce / protocol 不符）"},
  };
  // Each queued raw answer is consumed by one SyncOnce. Every row fails the sync and sets its own
  // reason.
  for (TRow& row : rows) {
    Netfee.QueueRaw(row.Answer);
    EXPECT_FALSE(Probe->SyncOnce()) << row.Label;
    EXPECT_EQ(Probe->SyncWhy(), row.Why) << row.Label;
  }
  // An answer with a foreign nonce comes first, then a real answer carrying a store profile; after
  // one sync the profile hook has not fired.
  Netfee.QueueRaw({200, "", true, std::string(32, 'f')});
  Netfee.QueueAnswer(Members({{"store_profile", Members({{"confirmed", TJsonValue::Boolean(true)}})}}));
  Probe->SyncOnce();
  EXPECT_TRUE(Profiles.empty()) << "an invalid answer is not processed";
  // With the mock cloud stopped, the request itself fails and the reason takes the
  // connection-error prefix.
  Cloud.Stop();
  Probe->SyncOnce();
  EXPECT_TRUE(Probe->SyncWhy().starts_with("连接或解析出错：")) << Probe->SyncWhy();
}

TEST_F(NetfeeProbeTest, FailureIsLoggedAtOnceThenEveryFiveMinutesOrWhenTheReasonChanges) {
  TManualClock clock;
  const std::string why401 = "云端返回 HTTP 401（网关密钥或门店号与云端不一致）";
  Netfee.SetStatus(401);
  Probe->SyncOnce();
  ASSERT_EQ(CountLines("CLOUD_SYNC_FAILED"), 1u);
  EXPECT_EQ(Lines.back().Text,
            "与云端的每秒同步失败：" + why401 + "（耗时 0 毫秒；到帐提示、订座锁屏、自动到账都要等同步恢复）");
  // 299 s after the first failure is still inside the five-minute window, so no second line is
  // written.
  clock.Advance(299s);
  Probe->SyncOnce();
  EXPECT_EQ(CountLines("CLOUD_SYNC_FAILED"), 1u);
  // 300.001 s after the first failure, the third failure is logged with its running count.
  clock.Advance(1001ms);
  Probe->SyncOnce();
  ASSERT_EQ(CountLines("CLOUD_SYNC_FAILED"), 2u);
  EXPECT_EQ(Lines.back().Text, "同步仍失败：已连续 3 次、约 300 秒，原因：" + why401);
  Netfee.SetStatus(500);
  // A new reason is logged at once, without waiting for the window.
  Probe->SyncOnce();
  ASSERT_EQ(CountLines("CLOUD_SYNC_FAILED"), 3u);
  EXPECT_EQ(Lines.back().Text, "同步仍失败：已连续 4 次、约 300 秒，原因：云端返回 HTTP 500");
  // Status 0 lets the mock answer normally again. The recovery line covers the four failures over
  // about 310 s (300.001 + 10).
  Netfee.SetStatus(0);
  clock.Advance(10s);
  Probe->SyncOnce();
  ASSERT_EQ(CountLines("CLOUD_SYNC_RECOVERED"), 1u);
  EXPECT_EQ(Lines.back().Text, "与云端的每秒同步恢复：之前连续失败 4 次、约 310 秒，最后原因：云端返回 HTTP 500");
  // 299 + 1.001 + 10 + 290 makes 600.001 s of running. That brings the status line with two
  // successes (the recovery and this sync) and four failures.
  clock.Advance(290s);
  Probe->SyncOnce();
  ASSERT_EQ(CountLines("GATEWAY_STATUS"), 1u);
  EXPECT_EQ(
      Lines.back().Text,
      "运行 10 分钟；近 10 分钟云端同步成功 2 次、失败 4 次，平均 0 毫秒、最慢 0 毫秒、超过 3 秒 0 次；notices=0");
}

TEST_F(NetfeeProbeTest, SeatDataNoticesAndProfileReachTheirHooks) {
  TJsonValue notices = TJsonValue::Array();
  // Notice 7 is signed "good" and gets published.
  notices.Push(Members({{"id", I(7)}, {"receipt", S(R"({"id":7,"target":"SEAT-01"})")}, {"signature", S("good")}}));
  // Notice 8 is signed "bad" and claims an issue time 600 s ahead of now.
  notices.Push(
      Members({{"id", I(8)},
               {"receipt", S(R"({"id":8,"target":"SEAT-02","issued_at":)" + std::to_string(UnixNow() + 600) + "}")},
               {"signature", S("bad")}}));
  TJsonValue acked = TJsonValue::Array();
  acked.Push(S("t1"));
  Netfee.QueueAnswer(Members({{"seat_refused_ack", acked},
                              {"seat_locks", Members({{"rev", S("r2")}})},
                              {"pc_wake", TJsonValue::Array()},
                              {"reward_notices", notices},
                              {"store_profile", Members({{"confirmed", TJsonValue::Boolean(true)},
                                                         {"store", S("STORE_01")},
                                                         {"web_origin", S("https://shop.example")}})}}));
  EXPECT_TRUE(Probe->SyncOnce()) << "a published notice is more work";
  EXPECT_EQ(Relay.Acked, (std::vector<std::string>{R"(["t1"])"}));
  EXPECT_EQ(Relay.Locks, (std::vector<std::string>{R"({"rev":"r2"})"}));
  EXPECT_EQ(Relay.Wakes, (std::vector<std::string>{"[]"}));
  EXPECT_EQ(Relay.Published.size(), 1u);
  EXPECT_EQ(Profiles,
            (std::vector<std::string>{R"({"confirmed":true,"store":"STORE_01","web_origin":"https://shop.example"})"}));
  // The rejection names notice 8's target as the computer. A skew of 600 s is past the limits
  // shown in ReceiptRejectDetailNamesTheClockSkew, so the reason gets the clock hint.
  ASSERT_EQ(CountLines("NOTICE_RECEIPT_REJECTED"), 1u);
  EXPECT_EQ(Lines.back().Computer, "SEAT-02");
  EXPECT_TRUE(Lines.back().Text.starts_with("id=8 target=SEAT-02 clock_skew=")) << Lines.back().Text;
  EXPECT_NE(Lines.back().Text.find("reason=签名无效，网关电脑时间与服务器相差 "), std::string::npos)
      << Lines.back().Text;
  // seat_refused_ack reached the relay exactly once for this answer.
  EXPECT_EQ(Relay.Acked.size(), 1u);

  // The next exchange acknowledges notice 7 once; an absent "seat_refused_ack" still reaches
  // the relay (as null), and broken seat data is logged once without stopping the answer.
  Relay.FailLocks = true;
  // Both queued answers make the lock and wake hooks throw; only the first carries the notices
  // again.
  Netfee.QueueAnswer(Members({{"seat_locks", TJsonValue::Array()}, {"pc_wake", S("x")}, {"reward_notices", notices}}));
  Netfee.QueueAnswer(Members({{"seat_locks", TJsonValue::Array()}, {"pc_wake", S("x")}}));
  Probe->SyncOnce();
  // The first request acknowledges notice 7, published by the earlier answer.
  EXPECT_EQ(WriteJson(*LastExchange().Find("reward_notice_ack")), "[7]");
  Probe->SyncOnce();
  EXPECT_EQ(WriteJson(*LastExchange().Find("reward_notice_ack")), "[7]") << "notice 7 came again";
  Probe->SyncOnce();
  // The second answer carried no notices, so the third request has no acknowledgement member.
  EXPECT_EQ(LastExchange().Find("reward_notice_ack"), nullptr);
  EXPECT_EQ(Relay.Acked.back(), "null");
  // Each hook failed twice but is logged once.
  EXPECT_EQ(CountLines("SYNC_SEAT_LOCKS_FAILED"), 1u);
  EXPECT_EQ(CountLines("SYNC_WOL_FAILED"), 1u);
  EXPECT_EQ(CountLines("NOTICE_RECEIPT_REJECTED"), 1u) << "the same refusal is logged once per 10 minutes";
  // Notice 7 was published again when it came again; notice 8 never was.
  EXPECT_EQ(Relay.Published.size(), 2u);
}

TEST_F(NetfeeProbeTest, ReceiptRejectDetailNamesTheClockSkew) {
  // A fixed now makes clock_skew exact; it is issued_at minus now.
  const int64_t now = 1'800'000'000;
  struct TRow {
    std::string Receipt;
    std::string Reason;
    std::string Detail;
  } rows[] = {
      {"not json", "bad", "id=0 target= clock_skew=? reason=bad"},
      {R"({"id":3,"target":"SEAT-03"})", "bad", "id=3 target=SEAT-03 clock_skew=? reason=bad"},
      {R"({"id":4,"target":"S","issued_at":1800000030})", "late", "id=4 target=S clock_skew=30s reason=late"},
      {R"({"id":5,"target":"S","issued_at":1800000031})", "late",
       "id=5 target=S clock_skew=31s reason=late，网关电脑时间与服务器相差 31 秒，请校准网关电脑的时间"},
      {R"({"id":6,"target":"S","issued_at":1799999820})", "early", "id=6 target=S clock_skew=-180s reason=early"},
      {R"({"id":7,"target":"S","issued_at":1799999819})", "early",
       "id=7 target=S clock_skew=-181s reason=early，网关电脑时间与服务器相差 181 秒，请校准网关电脑的时间"},
      {R"({"id":8,"target":")" + std::string(70, 'T') + R"(","issued_at":1800000000})", std::string(130, 'r'),
       "id=8 target=" + std::string(64, 'T') + " clock_skew=0s reason=" + std::string(120, 'r')},
  };
  // The rows cover these cases. An unparsable receipt gives id 0, no target and skew "?", and a
  // missing issued_at also gives "?". The clock hint is added above +30 s or below -180 s. target
  // is cut to 64 characters and reason to 120.
  for (const TRow& row : rows) {
    int64_t id = 0, skew = 0;
    std::string target;
    bool known = false;
    // id, target, skew and known are output parameters; only the returned text is checked here.
    EXPECT_EQ(TNetfeeProbe::ReceiptRejectDetail(row.Receipt, row.Reason, now, id, target, skew, known), row.Detail)
        << row.Receipt;
  }
}

TEST_F(NetfeeProbeTest, ProbeResultIsResentUntilAcknowledgedForAtMostFiveMinutes) {
  TManualClock clock;
  const TJsonValue job = Members({{"probe_id", S("p1")},
                                  {"revision", S("r1")},
                                  {"auth_mode", S("service_token")},
                                  {"credential", S(TMockBilling::kServiceToken)},
                                  {"sign_key", S(TMockBilling::kSignKey)},
                                  {"merchant_id", I(TMockBilling::kMerchantId)}});
  // probe_ack "none" names no result, so nothing is cleared.
  Netfee.QueueAnswer(Members({{"probe", job}, {"probe_ack", S("none")}}));
  EXPECT_TRUE(Probe->SyncOnce());
  ASSERT_FALSE(Probe->ProbeReport().empty());
  EXPECT_EQ(ParseJson(Probe->ProbeReport()).GetBoolean("query_ok"), true) << Probe->ProbeReport();
  // Exactly one progress report reached the mock during the run, carrying the probe id.
  ASSERT_EQ(Netfee.ProgressReports().size(), 1u);
  const TJsonValue progress = *Netfee.ProgressReports()[0].Find("probe_progress");
  EXPECT_EQ(progress.GetString("probe_id"), "p1");
  EXPECT_EQ(WriteJson(progress).find(TMockBilling::kServiceToken), std::string::npos) << "the trace is redacted";

  // The same probe again is not run again; a wrong acknowledgement keeps the result.
  Netfee.QueueAnswer(Members({{"probe", job}, {"probe_ack", S("p0")}}));
  // The repeated probe_id p1 is not run again, and p0 does not match p1, so the result stays and
  // is sent.
  EXPECT_FALSE(Probe->SyncOnce());
  EXPECT_EQ(LastExchange().GetObject("probe_result")->GetString("probe_id"), "p1");
  // 300 s after the result was made it is still sent; 301 s after, it is dropped from the request.
  clock.Advance(300s);
  Netfee.QueueAnswer(Members({{"probe_ack", S("p0")}}));
  Probe->SyncOnce();
  EXPECT_NE(LastExchange().Find("probe_result"), nullptr) << "300 s old is still sent";
  clock.Advance(1s);
  Netfee.QueueAnswer(Members({{"probe_ack", S("p0")}}));
  Probe->SyncOnce();
  EXPECT_EQ(LastExchange().Find("probe_result"), nullptr) << "older than 300 s is dropped";

  // A new probe's result is dropped by an answer without any "probe_ack".
  TJsonValue second = job;
  second.Set("probe_id", S("p2"));
  // A new probe id is run.
  Netfee.QueueAnswer(Members({{"probe", second}, {"probe_ack", S("p1")}}));
  Probe->SyncOnce();
  ASSERT_FALSE(Probe->ProbeReport().empty());
  // No answer is queued for this exchange, so it gets one without probe_ack. The request still
  // carries p2's result, and the slot is empty afterwards.
  Probe->SyncOnce();
  EXPECT_NE(LastExchange().Find("probe_result"), nullptr);
  EXPECT_TRUE(Probe->ProbeReport().empty());
}

TEST_F(NetfeeProbeTest, GrantInBothMembersRunsOnceAndAConflictingOneIsLoggedOnce) {
  TJsonValue grant = BuildGrant({.Operation = "recharge", .Amount = "12.00"});
  // The same grant in both members is one task: it gives one submission and an accepted report.
  Netfee.QueueAnswer(Members({{"execution", grant}, {"execution_grant", grant}}));
  EXPECT_TRUE(Probe->SyncOnce());
  EXPECT_EQ(Submissions(), 1u);
  const TJsonValue report = ParseJson(Probe->ExecutionReport());
  EXPECT_EQ(report.GetString("task_no"), grant.GetString("task_no"));
  EXPECT_EQ(report.GetBoolean("accepted"), true);

  TJsonValue other = BuildGrant({.Operation = "recharge", .Amount = "13.00"});
  for (int i = 0; i < 2; ++i) {
    // Here the two members disagree. Whatever follows the grant check in the answer, including
    // catalog_job, is not run.
    Netfee.QueueAnswer(Members({{"execution", other}, {"execution_grant", grant}, {"catalog_job", Members({})}}));
    EXPECT_FALSE(Probe->SyncOnce());
    EXPECT_EQ(Probe->SyncWhy(), "") << "a valid answer counts as a successful sync";
  }
  EXPECT_EQ(Submissions(), 1u);
  EXPECT_TRUE(Probe->CatalogReport().empty()) << "nothing after the grant check ran";
  // Two conflicting answers produce one GATEWAY_TASK_ERROR line, with no computer name.
  ASSERT_EQ(CountLines("GATEWAY_TASK_ERROR"), 1u);
  EXPECT_EQ(Lines.back().Text, "同步后的任务出错：Conflicting execution grants");
  EXPECT_EQ(Lines.back().Computer, "");
}

TEST_F(NetfeeProbeTest, PendingExecutionReportHoldsBackChecksButNotGrants) {
  const TJsonValue first = BuildGrant({.Operation = "recharge", .Amount = "1.00"});
  // The first grant runs and leaves its report waiting for acknowledgement.
  Netfee.QueueAnswer(Members({{"execution_grant", first}}));
  Probe->SyncOnce();
  const TJsonValue firstReport = ParseJson(Probe->ExecutionReport());

  // A query-phase job for the same task with query_seq 1.
  TJsonValue query = first;
  query.Set("phase", S("query"));
  query.Set("query_seq", I(1));
  const size_t reads = Billing.Server().RequestCount();
  Netfee.QueueAnswer(Members({{"execution", query}}));
  EXPECT_FALSE(Probe->SyncOnce());
  EXPECT_EQ(Billing.Server().RequestCount(), reads) << "the query waits for the acknowledgement";
  // The request resends the pending report unchanged.
  EXPECT_EQ(WriteJson(*LastExchange().Find("execution_report")), WriteJson(firstReport));

  const TJsonValue second = BuildGrant({.Operation = "recharge", .Amount = "2.00"});
  // A new grant runs even while a report is pending, but the query still waits.
  Netfee.QueueAnswer(Members({{"execution", query}, {"execution_grant", second}}));
  EXPECT_TRUE(Probe->SyncOnce());
  EXPECT_EQ(Submissions(), 2u);
  EXPECT_EQ(ParseJson(Probe->ExecutionReport()).GetString("task_no"), first.GetString("task_no"))
      << "the oldest report is sent first";

  // A matching acknowledgement loads the next report; the query then runs.
  Netfee.QueueAnswer(Members({{"execution_ack", TMockNetfeeCloud::AckFor(firstReport)}, {"execution", query}}));
  // The ack clears the first report and loads the second. The query keeps waiting because a report
  // is again pending.
  Probe->SyncOnce();
  EXPECT_EQ(ParseJson(Probe->ExecutionReport()).GetString("task_no"), second.GetString("task_no"));
  Netfee.QueueAnswer(Members(
      {{"execution_ack", TMockNetfeeCloud::AckFor(ParseJson(Probe->ExecutionReport()))}, {"execution", query}}));
  // The query runs only once the second report is acknowledged. Its result keeps query_seq 1 and
  // marks the submission as claimed.
  EXPECT_TRUE(Probe->SyncOnce());
  const TJsonValue queried = ParseJson(Probe->ExecutionReport());
  EXPECT_EQ(queried.GetString("phase"), "result");
  EXPECT_EQ(queried.GetInt64("query_seq"), 1);
  EXPECT_EQ(queried.GetBoolean("submission_claimed"), true);

  // The outbox outlives the probe: a new one sends the unacknowledged report again.
  Probe.reset();
  Probe = MakeProbe();
  EXPECT_EQ(Probe->ExecutionReport(), WriteJson(queried));
}

TEST_F(NetfeeProbeTest, OnlyTheFirstReconciliationRunsAndWaitsForItsAcknowledgement) {
  const TJsonValue grant = BuildGrant({.Operation = "recharge"});
  TJsonValue orders = TJsonValue::Array();
  // Three jobs copied from one grant that differ only in task_no (31 zeros then 1, 2 or 3) and
  // order_id.
  for (const char* task : {"1", "2", "3"}) {
    TJsonValue job = grant;
    job.Set("task_no", S(std::string(31, '0') + task));
    job.Set("order_id", S("9" + std::string(task)));
    orders.Push(job);
  }
  Netfee.QueueAnswer(Members({{"reconciliation", orders}}));
  EXPECT_TRUE(Probe->SyncOnce());
  // Only the first job runs.
  EXPECT_EQ(ParseJson(Probe->ReconciliationReport()).GetString("task_no"), std::string(31, '0') + "1");

  TJsonValue otherAck = TJsonValue::Array();
  otherAck.Push(S(std::string(31, '0') + "2"));
  // An ack naming task 2 does not clear task 1's report, and the repeated job list is not taken
  // up.
  Netfee.QueueAnswer(Members({{"reconciliation_ack", otherAck}, {"reconciliation", orders}}));
  EXPECT_FALSE(Probe->SyncOnce()) << "a pending reconciliation takes no new one";
  const TJsonValue last = LastExchange();
  const TJsonValue* sent = last.GetArray("reconciliation_results");
  ASSERT_NE(sent, nullptr);
  // Only the one pending result is sent.
  EXPECT_EQ(sent->Items().size(), 1u);

  TJsonValue ack = TJsonValue::Array();
  ack.Push(S(std::string(31, '0') + "1"));
  // The matching ack clears the slot.
  Netfee.QueueAnswer(Members({{"reconciliation_ack", ack}}));
  Probe->SyncOnce();
  EXPECT_TRUE(Probe->ReconciliationReport().empty());
}

TEST_F(NetfeeProbeTest, CatalogAndTargetSlotsClearOnlyWithTheirOwnAcknowledgement) {
  // Both jobs carry the same mock billing credentials. The catalog job is keyed by request_id and
  // the target lookup by request.
  const TJsonValue credentials = Members({{"auth_mode", S("service_token")},
                                          {"credential", S(TMockBilling::kServiceToken)},
                                          {"sign_key", S(TMockBilling::kSignKey)},
                                          {"merchant_id", I(TMockBilling::kMerchantId)}});
  TJsonValue catalog = credentials;
  catalog.Add("request_id", S("c1"));
  TJsonValue target = credentials;
  target.Add("request", S("t1"));
  target.Add("query", Members({{"account", S("13800001234")}}));
  Netfee.QueueAnswer(Members({{"catalog_job", catalog}, {"target_lookup_job", target}}));
  EXPECT_TRUE(Probe->SyncOnce());
  ASSERT_FALSE(Probe->CatalogReport().empty());
  ASSERT_FALSE(Probe->TargetReport().empty());

  // The wrong ids c0 and t0 keep both results, which the request carries again.
  Netfee.QueueAnswer(Members({{"catalog_ack", S("c0")}, {"target_lookup_ack", S("t0")}}));
  Probe->SyncOnce();
  EXPECT_EQ(LastExchange().GetObject("catalog_result")->GetString("request_id"), "c1");
  EXPECT_EQ(LastExchange().GetObject("target_lookup_report")->GetString("request"), "t1");
  // Each slot clears only on its own matching id.
  Netfee.QueueAnswer(Members({{"catalog_ack", S("c1")}, {"target_lookup_ack", S("t1")}}));
  Probe->SyncOnce();
  EXPECT_TRUE(Probe->CatalogReport().empty());
  EXPECT_TRUE(Probe->TargetReport().empty());
}

TEST_F(NetfeeProbeTest, WakesCloserThan250MsSignalOnce) {
  TManualClock clock;
  EXPECT_TRUE(Probe->Wake());
  clock.Advance(100ms);
  EXPECT_FALSE(Probe->Wake());
  // Time is measured from the accepted wake, not the refused one: 100 + 149 = 249 ms is still
  // inside 250 ms.
  clock.Advance(149ms);
  EXPECT_FALSE(Probe->Wake()) << "249 ms after the accepted wake";
  // 300 ms in total, so this wake is accepted.
  clock.Advance(51ms);
  EXPECT_TRUE(Probe->Wake()) << "300 ms after the accepted wake";
}

TEST_F(NetfeeProbeTest, WithoutSecretTheProbeNeverCallsTheCloud) {
  // The probe is rebuilt after the secret is cleared and does not even attempt an exchange.
  Config.BackendClientSecret.clear();
  Probe = MakeProbe();
  EXPECT_FALSE(Probe->SyncOnce());
  EXPECT_EQ(Netfee.ExchangeCount(), 0u);
}

TEST_F(NetfeeProbeTest, TheThreadExchangesEverySecondAndSoonerWhenWoken) {
  Probe->Start();
  // The background thread makes its first exchange without any SyncOnce call.
  ASSERT_TRUE(Netfee.WaitForExchanges(1, 5s));
  const auto woken = std::chrono::steady_clock::now();
  Probe->Wake();
  ASSERT_TRUE(Netfee.WaitForExchanges(2, 5s));
  // The woken exchange arrives well within the one-second period.
  EXPECT_LT(std::chrono::steady_clock::now() - woken, 900ms);
  // Stops the thread before the fixture's mocks are torn down.
  Probe->Shutdown();
}

}  // namespace
