// The notice endpoints over real HTTP on loopback: the seat's poll (/getNotice) with its
// heartbeat and shown reports, the long-poll (/waitNotice) and the cashier's hand-over
// (/relayNotice), against the TLS mock cloud.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/uClock.h"
#include "core/uJson.h"
#include "gateway/http/uResponses.h"
#include "gateway/notices/uNoticeEndpoints.h"
#include "gateway/notices/uNoticeFetch.h"
#include "tests/gateway/http/GatewayTestServer.h"
#include "tests/gateway/notices/NoticeTestSupport.h"
#include "tests/support/uMockCloud.h"

namespace {

using namespace std::chrono_literals;
using notice_test::NetfeeReceipt;
using notice_test::SignReceipt;
using notice_test::StoreNotice;

// Tests run the notice endpoints end to end. ReadNoticePoll's field rules are checked first on
// parsed bodies. A fixture then starts a gateway whose cloud URL points at a TLS mock cloud and
// sends signed seat requests (/getNotice, /waitNotice) and cashier requests (/relayNotice) from
// chosen loopback addresses. Side effects are read back from presence records, the relay's stats
// text and receipt marks, and the gateway log. Long-poll tests hold one request on a background
// thread and use AwaitWaiters so that a second wait, a publish or a disconnect comes only after
// the waiter is registered. Seat answers are checked under kSeatSignature with the seat key, and
// cashier answers under kCashierSignature with the cashier key.
constexpr const char* kSeatSignature = "X-Gateway-Response-Signature";
constexpr const char* kCashierSignature = "X-Cashier-Response-Signature";

// ---- what a /getNotice body reports ----

TEST(NoticePollFields, CountsAreTakenOnlyAsPlainDigitsWithinTheirRange) {
  struct TCase {
    const char* Json;
    int64_t Idle;
  };
  // Idle is accepted only as a plain JSON integer from 0 to 34560000 inclusive. One past the top,
  // a negative, a fraction, exponent form, a quoted number, null and a 13-digit value all read as
  // -1, the same value an absent member gives below.
  const TCase cases[] = {{"0", 0},    {"34560000", 34560000}, {"34560001", -1}, {"-5", -1},           {"1.5", -1},
                         {"1e3", -1}, {"\"60\"", -1},         {"null", -1},     {"1000000000000", -1}};
  for (const TCase& c : cases) {
    const TNoticePoll poll = ReadNoticePoll(ParseJson(std::string(R"({"idle":)") + c.Json + "}"));
    EXPECT_EQ(poll.Idle, c.Idle) << c.Json;
  }
  EXPECT_EQ(ReadNoticePoll(ParseJson(R"({})")).Idle, -1);
  // LockScr keeps only 0 or 1. Both 2 and the boolean true read as -1, so the flag must arrive as
  // the number.
  EXPECT_EQ(ReadNoticePoll(ParseJson(R"({"lockscr":1})")).LockScr, 1);
  EXPECT_EQ(ReadNoticePoll(ParseJson(R"({"lockscr":0})")).LockScr, 0);
  EXPECT_EQ(ReadNoticePoll(ParseJson(R"({"lockscr":2})")).LockScr, -1);
  EXPECT_EQ(ReadNoticePoll(ParseJson(R"({"lockscr":true})")).LockScr, -1);
}

TEST(NoticePollFields, NamesAndAddressesAreCleanedNotRefused) {
  // Fields are cleaned rather than failing the poll. The name is trimmed, and the MAC keeps only
  // its hex digits upper-cased: "aa-bb-cc:dd.ee-0f-zz" loses its dashes, colon, dot and the
  // non-hex "zz" to give AABBCCDDEE0F.
  const TNoticePoll poll = ReadNoticePoll(ParseJson(
      R"({"computer":"  PC-07 ","mac":"aa-bb-cc:dd.ee-0f-zz","gateway":"192.168.1.1","boot_at":"2026-12-01 08:00:00",)"
      R"("version":"3.2.1","seat_refuse":"0123456789abcdef0123456789abcdef"})"));
  EXPECT_EQ(poll.Computer, "PC-07");
  EXPECT_EQ(poll.Mac, "AABBCCDDEE0F");
  EXPECT_EQ(poll.Gateway, "192.168.1.1");
  EXPECT_EQ(poll.BootAt, "2026-12-01 08:00:00");
  EXPECT_EQ(poll.Version, "3.2.1");
  EXPECT_EQ(poll.SeatRefuse, "0123456789abcdef0123456789abcdef");
  // A name containing CR or LF, or sent as a number, reads as empty instead of refusing the poll.
  for (const char* computer : {R"("PC\r07")", R"("PC\n07")", "7"})
    EXPECT_EQ(ReadNoticePoll(ParseJson(std::string(R"({"computer":)") + computer + "}")).Computer, "") << computer;
  // 64 characters is the longest name kept. At 65 the name is emptied, not truncated.
  EXPECT_EQ(ReadNoticePoll(ParseJson(R"({"computer":")" + std::string(65, 'P') + R"("})")).Computer, "");
  EXPECT_EQ(ReadNoticePoll(ParseJson(R"({"computer":")" + std::string(64, 'P') + R"("})")).Computer,
            std::string(64, 'P'));
  // A non-string seat_refuse leaves SeatRefuse unset.
  EXPECT_FALSE(ReadNoticePoll(ParseJson(R"({"seat_refuse":5})")).SeatRefuse);
}

TEST(NoticePollFields, OnlyTheFirstSixteenStringKeysCount) {
  TJsonValue shown = TJsonValue::Array();
  shown.Push(TJsonValue::Int(1));                               // not a string: not counted
  shown.Push(TJsonValue::String("nf" + std::string(31, '1')));  // 33 characters: counted, skipped
  // The non-string first entry is skipped without counting. The 33-character key counts toward the
  // sixteen but is not kept. That leaves fifteen places, filled by nf1 to nf15, and nf16 to nf20
  // are never read.
  for (int i = 1; i <= 20; ++i) shown.Push(TJsonValue::String("nf" + std::to_string(i)));
  TJsonValue body = TJsonValue::Object();
  body.Add("notice_shown", std::move(shown));
  const std::vector<std::string> keys = ReadNoticePoll(body).Shown;
  ASSERT_EQ(keys.size(), 15u);
  EXPECT_EQ(keys.front(), "nf1");
  EXPECT_EQ(keys.back(), "nf15");
}

// ---- the endpoints ----

class NoticeEndpointsTest : public ::testing::Test {
 protected:
  // Points the gateway at the mock cloud and gives it the store id and backend secret from
  // notice_test, the values SignReceipt's signatures are checked against.
  static TOrvaneConfig Config(const std::string& cloudUrl) {
    TOrvaneConfig config = GatewayTestConfig();
    config.ServerUrl = cloudUrl;
    config.NetBarId = notice_test::kStore;
    config.BackendClientSecret = notice_test::kSecret;
    return config;
  }

  const std::string& SeatKey() const { return Gateway.Config.GatewayAccessKey; }
  const std::string& CashierKey() const { return Gateway.Config.CashierAccessKey; }
  TNoticeRelay& Relay() { return Gateway.Server->NoticeRelay(); }

  // Sends a POST signed with the seat key through a client bound to ip, so the gateway sees ip as
  // the peer. A call without a stamp uses a newly constructed one.
  TLanAnswer Seat(const std::string& ip, const std::string& path, TJsonValue members, const TRequestStamp& stamp = {}) {
    return Gateway.Client(ip).Send(SeatPost(path, SeatKey(), std::move(members), stamp));
  }
  TLanAnswer Wait(const std::string& ip, TJsonValue members, const TRequestStamp& stamp = {}) {
    return Seat(ip, "/waitNotice", std::move(members), stamp);
  }
  // Builds the four members /waitNotice checks. The defaults, an empty epoch and cursor 0, are
  // accepted as a first wait by the tests that use them.
  static TJsonValue WaitBody(const std::string& computer, const std::string& ip, const std::string& epoch = "",
                             int64_t cursor = 0) {
    TJsonValue body = TJsonValue::Object();
    body.Add("computer", TJsonValue::String(computer));
    body.Add("ip", TJsonValue::String(ip));
    body.Add("cursor", TJsonValue::Int(cursor));
    body.Add("stream_epoch", TJsonValue::String(epoch));
    return body;
  }
  // /relayNotice with a cloud-signed notice, as the cashier on `ip` sends it.
  TLanAnswer Publish(const TJsonValue& receipt, const std::string& ip = "127.0.0.1", const TRequestStamp& stamp = {}) {
    // The receipt is serialised once, and that same text is both sent and signed, so the signature
    // covers exactly the string the gateway receives.
    const std::string text = WriteJson(receipt);
    TJsonValue body = TJsonValue::Object();
    body.Add("receipt", TJsonValue::String(text));
    body.Add("signature", TJsonValue::String(SignReceipt(text)));
    return Gateway.Client(ip).Send(CashierPost("/relayNotice", CashierKey(), std::move(body), stamp));
  }
  // Waits (bounded) until the relay holds `count` waiters.
  bool AwaitWaiters(int count, std::chrono::milliseconds limit = 10s) {
    // The trailing space keeps "waiters=1" from matching "waiters=10" and the like. Polling every
    // 5 ms with a deadline returns false instead of hanging when the count never appears.
    const std::string wanted = "waiters=" + std::to_string(count) + " ";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Relay().StatsText().find(wanted) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Cloud is declared before Gateway so it is constructed first and Gateway's initializer can read
  // Cloud.Url().
  TMockCloud Cloud;
  TGatewayTestServer Gateway{Config(Cloud.Url())};
};

TEST_F(NoticeEndpointsTest, APollIsAHeartbeatAndGetsItsSignedNoticeAnswer) {
  Cloud.SetAnswer(kNoticePath, {.Status = 200, .Body = R"({"ok":true,"notices":[{"id":1}]})"});
  TJsonValue body = ParseJson(R"({"computer":" PC07 ","mac":"aa-bb-cc-dd-ee-0f","idle":30,"lockscr":1,)"
                              R"("version":"3.2.1","boot_at":"2026-12-01 08:00:00","gateway":"192.168.1.1"})");
  const TRequestStamp stamp;
  // The fixed stamp is reused for a second poll further down.
  const TLanAnswer answer = Seat("127.0.0.21", "/getNotice", body, stamp);
  ASSERT_EQ(answer.Status, 200) << answer.Raw;
  ExpectStandardJsonHeaders(answer);
  // The cloud's notices pass through unchanged, and the gateway appends an empty netfee_receipts
  // array when it has none for the seat.
  EXPECT_EQ(answer.Body, R"({"ok":true,"notices":[{"id":1}],"netfee_receipts":[]})");
  EXPECT_TRUE(HasResponseSignature(answer, kSeatSignature, SeatKey(), stamp.Nonce)) << answer.Raw;

  // The poll also recorded presence. The lookup by lower-case "pc07" finds the trimmed name
  // "PC07", the connection's peer address and the normalised MAC.
  const std::optional<TPresenceRec> machine = Gateway.Server->Presence().Machine("pc07");
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine->Computer, "PC07");
  EXPECT_EQ(machine->IP, "127.0.0.21");
  EXPECT_EQ(machine->Mac, "AABBCCDDEE0F");
  EXPECT_EQ(machine->Version, "3.2.1");
  // idle 30 sets HasInput, and lockscr 1 sets both HasLockScr and LockScr.
  EXPECT_TRUE(machine->HasInput);
  EXPECT_TRUE(machine->HasLockScr && machine->LockScr);

  // The same nonce may poll again; the cloud is asked once per 20 s.
  EXPECT_EQ(Seat("127.0.0.21", "/getNotice", body, stamp).Status, 200);
  // Reusing the stamp on /getNotice is not refused as a replay, unlike /waitNotice below. The mock
  // cloud saw a single notice request for the two polls.
  EXPECT_EQ(Cloud.RequestsTo(kNoticePath).size(), 1u);
}

TEST_F(NoticeEndpointsTest, APollCarriesTheSeatLockAndTheSeatsRefusalOfIt) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  TJsonValue locks = ParseJson(R"({"rev":"r1","full":true,"items":[{"computer":"PC07","token":")" + token +
                               R"(","url":"https://shop.example.com/lock"}]})");
  // The lock document carries the server's now and an until ten minutes ahead, so PC07's lock is
  // live when the poll arrives.
  locks.Set("now", TJsonValue::Int(UnixNow()));
  TJsonValue item = locks.GetArray("items")->Items()[0];
  item.Set("until", TJsonValue::Int(UnixNow() + 600));
  TJsonValue items = TJsonValue::Array();
  items.Push(std::move(item));
  locks.Set("items", std::move(items));
  ASSERT_TRUE(Relay().UpdateSeatLocks(locks));

  const TLanAnswer answer =
      Seat("127.0.0.21", "/getNotice", ParseJson(R"({"computer":"PC07","seat_refuse":")" + token + R"("})"));
  ASSERT_EQ(answer.Status, 200) << answer.Raw;
  const TJsonValue body = ParseJson(answer.Body);
  ASSERT_NE(body.GetObject("seat_lock"), nullptr) << answer.Body;
  EXPECT_EQ(body.GetObject("seat_lock")->GetObject("lock")->GetString("token"), token);
  EXPECT_EQ(Relay().SeatRefusalsJson(), R"([{"computer":"PC07","token":")" + token + R"("}])");
}

TEST_F(NoticeEndpointsTest, RefusedPollsAreUnsigned) {
  const TRequestStamp stamp;
  TLanRequest forged = SeatPost("/getNotice", SeatKey(), ParseJson(R"({"computer":"PC07"})"), stamp);
  // Overwrites the value of the request's last header with 64 zeros, which the gateway answers
  // with 401.
  forged.Headers.back().second = std::string(64, '0');
  const TLanAnswer unauthorized = Gateway.Client("127.0.0.21").Send(forged);
  EXPECT_EQ(unauthorized.Status, 401);
  EXPECT_EQ(unauthorized.Body, ErrorBody("Tovrin getClient 请求签名无效"));

  TRequestStamp old;
  // 301 seconds old is outside the accepted window. The 403 has no signature header and no
  // presence is recorded, so the refused poll leaves no trace.
  old.Ts -= 301;
  const TLanAnswer stale = Seat("127.0.0.21", "/getNotice", ParseJson(R"({"computer":"PC07"})"), old);
  EXPECT_EQ(stale.Status, 403);
  EXPECT_EQ(stale.Header(kSeatSignature), "");
  EXPECT_FALSE(Gateway.Server->Presence().Machine("PC07"));
}

TEST_F(NoticeEndpointsTest, ShownReportsMarkQueuedAndFallbackReceiptsOnce) {
  // nf7 is queued in the relay for PC07; nf9 comes from the cloud's paged catch-up.
  const int64_t now = UnixNow();
  // nf7 enters the relay's queue through a cashier hand-over, while nf9 exists only in the cloud's
  // fallback page, so one report covers both sources.
  ASSERT_EQ(Publish(NetfeeReceipt(7, "PC07", now, now + 3600)).Status, 200);
  TJsonValue row = ParseJson(R"({"key":"nf9","title":"网费到帐通知","recipient_member_id":7,"recipient_session_id":3,)"
                             R"("mode":"popup","to":["PC07"]})");
  row.Add("expires_at", TJsonValue::Int(now + 600));
  // The targets snapshot [PC07, 7, 3] matches the row's recipient member 7 and session 3, so the
  // fallback keeps the row and hands it to PC07.
  TJsonValue cloud = ParseJson(R"({"ok":true,"notices":[],"receipt_page":{"scope":")" + std::string(64, 'e') +
                               R"(","next_cursor":9,"more":false,"targets":[["PC07",7,3]]}})");
  TJsonValue rows = TJsonValue::Array();
  rows.Push(row);
  cloud.Add("netfee_receipts", std::move(rows));
  Cloud.SetAnswer(kNoticePath, {.Status = 200, .Body = WriteJson(cloud)});
  const TLanAnswer before = Seat("127.0.0.21", "/getNotice", ParseJson(R"({"computer":"PC07"})"));
  EXPECT_NE(before.Body.find(R"("key":"nf9")"), std::string::npos) << before.Body;

  // The report names the seat in lower case and still matches PC07. nf8 is a receipt-shaped key
  // nobody holds, and b3 is not a receipt at all.
  const TJsonValue report = ParseJson(R"({"computer":"pc07","notice_shown":["nf7","nf9","nf8","b3"]})");
  const TLanAnswer after = Seat("127.0.0.21", "/getNotice", report);
  ASSERT_EQ(after.Status, 200);
  // Once marked shown, nf9 drops out of the seat's next fallback window.
  EXPECT_EQ(after.Body.find(R"("key":"nf9")"), std::string::npos) << after.Body;
  EXPECT_TRUE(Relay().ReceiptShown("nf7"));
  EXPECT_TRUE(Relay().ReceiptShown("nf9"));
  EXPECT_FALSE(Relay().ReceiptShown("nf8"));
  EXPECT_EQ(Gateway.LogLines("NOTICE_SHOWN", "127.0.0.21"), 2u);
  EXPECT_EQ(Gateway.LogLines("NOTICE_SHOWN_IGNORED", "127.0.0.21"), 2u);  // nf8 unknown, b3 no receipt
  // Reported again: nothing new is marked or logged as shown.
  Seat("127.0.0.21", "/getNotice", report);
  EXPECT_EQ(Gateway.LogLines("NOTICE_SHOWN", "127.0.0.21"), 2u);
  // The relay no longer hands nf7 to the seat either.
  const TLanAnswer wait = Wait("127.0.0.21", WaitBody("PC07", "127.0.0.21"));
  EXPECT_EQ(wait.Body.find("nf7"), std::string::npos) << wait.Body;
}

TEST_F(NoticeEndpointsTest, OfTwentyShownKeysSixteenAreProcessed) {
  TJsonValue keys = TJsonValue::Array();
  // Twenty keys nf101 to nf120 that nothing holds. Only sixteen are examined and each is logged as
  // ignored, so the log holds nf116 and not nf117. The trailing space in the search stops
  // "key=nf116" from matching a longer number.
  for (int i = 1; i <= 20; ++i) keys.Push(TJsonValue::String("nf" + std::to_string(100 + i)));
  TJsonValue body = TJsonValue::Object();
  body.Add("computer", TJsonValue::String("PC07"));
  body.Add("notice_shown", std::move(keys));
  ASSERT_EQ(Seat("127.0.0.22", "/getNotice", body).Status, 200);
  EXPECT_EQ(Gateway.LogLines("NOTICE_SHOWN_IGNORED", "127.0.0.22"), 16u);
  EXPECT_NE(Gateway.LogText().find("key=nf116 "), std::string::npos);
  EXPECT_EQ(Gateway.LogText().find("key=nf117 "), std::string::npos);
}

TEST_F(NoticeEndpointsTest, AWaitFromTheIPv4MappedFormOfThePeerIsAccepted) {
  const TRequestStamp stamp;
  // The ip member is trimmed and its "::FFFF:" prefix, here upper-case, removed before it is
  // compared with the peer 127.0.0.23.
  const TLanAnswer answer = Wait("127.0.0.23", WaitBody("PC08", " ::FFFF:127.0.0.23 "), stamp);
  ASSERT_EQ(answer.Status, 200) << answer.Raw;
  ExpectStandardJsonHeaders(answer);
  EXPECT_TRUE(HasResponseSignature(answer, kSeatSignature, SeatKey(), stamp.Nonce));
  const TJsonValue body = ParseJson(answer.Body);
  // A first wait with an empty epoch and cursor 0 is answered with the relay's current epoch and
  // cursor 0.
  EXPECT_EQ(body.GetString("stream_epoch"), Relay().Epoch());
  EXPECT_EQ(body.GetInt64("cursor"), 0);

  // The nonce is recorded: the same request again is a replay.
  const TLanAnswer replay = Wait("127.0.0.23", WaitBody("PC08", "127.0.0.23"), stamp);
  EXPECT_EQ(replay.Status, 403);
  EXPECT_TRUE(HasResponseSignature(replay, kSeatSignature, SeatKey(), stamp.Nonce));
}

TEST_F(NoticeEndpointsTest, MalformedWaitsAreRefusedWith403AndSigned) {
  const auto with = [](const char* name, TJsonValue value) {
    TJsonValue body = WaitBody("PC08", "127.0.0.24");
    body.Set(name, std::move(value));
    return body;
  };
  TJsonValue noComputer = WaitBody("PC08", "127.0.0.24");
  noComputer.Remove("computer");
  struct TCase {
    const char* Name;
    TJsonValue Body;
    const char* Message;
  };
  // Wrong types or ranges in cursor or stream_epoch, and a missing or non-string computer or ip,
  // get their own messages. A well-typed ip or computer that does not match the connection gets
  // the mismatch message: another address, a blank ip, or a name that is empty, 65 characters long
  // or contains NUL.
  const TCase cases[] = {
      {"cursor as digits in a string", with("cursor", TJsonValue::String("5")), "实时通知游标无效"},
      {"negative cursor", with("cursor", TJsonValue::Int(-1)), "实时通知游标无效"},
      {"fractional cursor", with("cursor", TJsonValue::NumberText("1.0")), "实时通知游标无效"},
      {"null cursor", with("cursor", TJsonValue::Null()), "实时通知游标无效"},
      {"epoch of 41", with("stream_epoch", TJsonValue::String(std::string(41, 'a'))), "实时通知代次无效"},
      {"epoch as number", with("stream_epoch", TJsonValue::Int(1)), "实时通知代次无效"},
      {"no computer", noComputer, "实时通知机器信息无效"},
      {"ip as number", with("ip", TJsonValue::Int(1)), "实时通知机器信息无效"},
      {"another ip", with("ip", TJsonValue::String("127.0.0.25")), "实时通知机器信息与连接来源不一致"},
      {"empty ip", with("ip", TJsonValue::String(" ")), "实时通知机器信息与连接来源不一致"},
      {"empty computer", with("computer", TJsonValue::String("")), "实时通知机器信息与连接来源不一致"},
      {"computer of 65", with("computer", TJsonValue::String(std::string(65, 'P'))),
       "实时通知机器信息与连接来源不一致"},
      {"computer with NUL", with("computer", TJsonValue::String(std::string("PC\0", 3))),
       "实时通知机器信息与连接来源不一致"},
  };
  // Each case gets its own stamp so that the 403 comes from the body, not from replay, and each
  // refusal is signed with that case's nonce.
  for (const TCase& c : cases) {
    const TRequestStamp stamp;
    const TLanAnswer answer = Wait("127.0.0.24", c.Body, stamp);
    EXPECT_EQ(answer.Status, 403) << c.Name;
    EXPECT_EQ(answer.Body, ErrorBody(c.Message)) << c.Name;
    EXPECT_TRUE(HasResponseSignature(answer, kSeatSignature, SeatKey(), stamp.Nonce)) << c.Name;
  }
}

TEST_F(NoticeEndpointsTest, APublishWakesTheWaitingSeatAndASecondWaitFromItsAddressIsRefused) {
  const std::string epoch = Relay().Epoch();
  const TRequestStamp stamp;
  // The wait runs on its own thread because, with the relay's current epoch and cursor 0, it is
  // held until something newer is published.
  auto waiting = std::async(std::launch::async,
                            [&] { return Wait("127.0.0.26", WaitBody("PC09", "127.0.0.26", epoch, 0), stamp); });
  ASSERT_TRUE(AwaitWaiters(1));

  const TRequestStamp second;
  // A second wait from the address of the held one finds that address's slot taken. The answer is
  // 429 with Retry-After 3, still signed with the second nonce.
  const TLanAnswer refused = Wait("127.0.0.26", WaitBody("PC09", "127.0.0.26"), second);
  EXPECT_EQ(refused.Status, 429);
  EXPECT_EQ(refused.Header("Retry-After"), "3");
  EXPECT_EQ(refused.Body, ErrorBody("实时通知等待槽已满，请稍后重连"));
  EXPECT_TRUE(HasResponseSignature(refused, kSeatSignature, SeatKey(), second.Nonce));

  const TRequestStamp publish;
  const TLanAnswer published = Publish(StoreNotice(41, UnixNow()), "127.0.0.1", publish);
  ASSERT_EQ(published.Status, 200) << published.Raw;
  EXPECT_TRUE(HasResponseSignature(published, kCashierSignature, CashierKey(), publish.Nonce));
  const TJsonValue publishAnswer = ParseJson(published.Body);
  EXPECT_EQ(publishAnswer.GetBoolean("duplicate"), false);
  // The hand-over is not a duplicate and becomes cursor 1 of the relay's stream, the same cursor
  // the woken seat then reports.
  EXPECT_EQ(publishAnswer.GetInt64("cursor"), 1);

  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const TLanAnswer woken = waiting.get();
  ASSERT_EQ(woken.Status, 200) << woken.Raw;
  EXPECT_TRUE(HasResponseSignature(woken, kSeatSignature, SeatKey(), stamp.Nonce));
  const TJsonValue body = ParseJson(woken.Body);
  EXPECT_EQ(body.GetInt64("cursor"), 1);
  ASSERT_EQ(body.GetArray("notices")->Items().size(), 1u);
  // The store notice built from number 41 reaches the seat under the key b41.
  EXPECT_EQ(body.GetArray("notices")->Items()[0].GetString("key"), "b41");
}

// A seat that closes its connection while waiting frees its slot at the relay's next pass.
TEST_F(NoticeEndpointsTest, AVanishedSeatFreesItsWaiterSlot) {
  const std::string source = "127.0.0.27";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{}, server{};
  local.sin_family = server.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  server.sin_port = htons(Gateway.Port());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  const TLanRequest request = SeatPost("/waitNotice", SeatKey(), WaitBody("PC10", source, Relay().Epoch(), 0));
  std::string text = "POST /waitNotice HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // SeatPost's signed headers are copied as they are. Host and Content-Length are added because
  // the request is written by hand.
  for (const auto& [name, value] : request.Headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(request.Body.size()) + "\r\n\r\n" + request.Body;
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would kill the test process.
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  ASSERT_TRUE(AwaitWaiters(1));

  ::close(fd);
  const auto closed = std::chrono::steady_clock::now();
  // Without the connection check the slot would stay taken for the whole 20 s wait.
  ASSERT_TRUE(AwaitWaiters(0, 5s));
  const auto freedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
  // The time from close to freed slot goes into the test's recorded properties and onto stdout,
  // for reading outside the assertion's 5 s bound.
  RecordProperty("slot_freed_ms", static_cast<int>(freedMs.count()));
  std::cout << "waiter slot freed " << freedMs.count() << " ms after the seat closed its connection\n";
  // With the slot freed, a fresh wait from the same address is answered 200 rather than 429.
  EXPECT_EQ(Wait(source, WaitBody("PC10", source)).Status, 200);
}

TEST_F(NoticeEndpointsTest, TheCashiersHandOverIsCheckedAndBudgeted) {
  const TRequestStamp bad;
  TJsonValue forged = TJsonValue::Object();
  // A well-formed receipt with a 64-character signature not produced by SignReceipt lacks cloud
  // authorization. The answer is 403, signed with the cashier key.
  forged.Add("receipt", TJsonValue::String(WriteJson(StoreNotice(5, UnixNow()))));
  forged.Add("signature", TJsonValue::String(std::string(64, 'a')));
  const TLanAnswer unauthorized =
      Gateway.Client("127.0.0.30").Send(CashierPost("/relayNotice", CashierKey(), forged, bad));
  EXPECT_EQ(unauthorized.Status, 403);
  EXPECT_EQ(unauthorized.Body, ErrorBody("通知没有云端发送授权"));
  EXPECT_TRUE(HasResponseSignature(unauthorized, kCashierSignature, CashierKey(), bad.Nonce));

  const TRequestStamp missing;
  const TLanAnswer incomplete =
      Gateway.Client("127.0.0.30")
          .Send(CashierPost("/relayNotice", CashierKey(), ParseJson(R"({"receipt":"{}","signature":5})"), missing));
  EXPECT_EQ(incomplete.Status, 403);
  EXPECT_EQ(incomplete.Body, ErrorBody("缺少云端发送凭据"));
  EXPECT_TRUE(HasResponseSignature(incomplete, kCashierSignature, CashierKey(), missing.Nonce));

  // 36 hand-overs a minute from one address (the two above included), then 429.
  for (int i = 3; i <= 36; ++i) EXPECT_EQ(Publish(StoreNotice(100 + i, UnixNow()), "127.0.0.30").Status, 200) << i;
  const TRequestStamp over;
  const TLanAnswer limited = Publish(StoreNotice(7, UnixNow()), "127.0.0.30", over);
  // The 37th from this address within the minute is refused with 429 and Retry-After 3, and the
  // refusal is still signed with its own nonce.
  EXPECT_EQ(limited.Status, 429);
  EXPECT_EQ(limited.Header("Retry-After"), "3");
  EXPECT_EQ(limited.Body, ErrorBody("通知转发过于频繁，请稍后重试"));
  EXPECT_TRUE(HasResponseSignature(limited, kCashierSignature, CashierKey(), over.Nonce));
  EXPECT_EQ(Publish(StoreNotice(7, UnixNow()), "127.0.0.31").Status, 200);  // another address has its own budget
}

}  // namespace
