// The cloud notice answer behind /getNotice: one signed fetch per 20 s against the TLS mock
// cloud, failures cached as the empty answer, and the answer cut for each seat.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/host/uConfig.h"
#include "gateway/notices/uNoticeFetch.h"
#include "gateway/notices/uNoticeRelay.h"
#include "tests/support/uMockCloud.h"

namespace {

using namespace std::chrono_literals;

// Fixed wall-clock second the manual clock starts at; receipt expiries and the request "ts" are
// both derived from it.
constexpr int64_t kNow = 1700000000;
const std::string kSecret = "backend-secret-of-at-least-32-characters";
// A 64-character scope, the value the second paged request must send back as "receipt_scope".
const std::string kScope(64, 'c');

// Builds one netfee receipt row keyed "nf<number>", for member 7 and the given session, shown as a
// popup to the listed seats and expiring an hour after kNow.
TJsonValue Receipt(int64_t number, std::vector<std::string> seats, int64_t session = 9) {
  TJsonValue row = TJsonValue::Object();
  row.Add("key", TJsonValue::String("nf" + std::to_string(number)));
  row.Add("title", TJsonValue::String("网费到帐通知"));
  row.Add("recipient_member_id", TJsonValue::Int(7));
  row.Add("recipient_session_id", TJsonValue::Int(session));
  row.Add("mode", TJsonValue::String("popup"));
  TJsonValue to = TJsonValue::Array();
  for (const std::string& seat : seats) to.Push(TJsonValue::String(seat));
  row.Add("to", std::move(to));
  row.Add("expires_at", TJsonValue::Int(kNow + 3600));
  return row;
}

// A paged answer with rows first..last for PC01, and PC01 in the target snapshot.
std::string PagedAnswer(int64_t first, int64_t last, bool more, int64_t nextCursor) {
  // Rows are numbered first..last, so a page read from cursor 0 holding rows 1..50 ends exactly at
  // next_cursor 50, and the next page of rows 51..60 ends at 60.
  TJsonValue answer = ParseJson(R"({"ok":true,"notices":[{"id":5,"text":"晚上好"}]})");
  TJsonValue page = TJsonValue::Object();
  page.Add("scope", TJsonValue::String(kScope));
  page.Add("next_cursor", TJsonValue::Int(nextCursor));
  page.Add("more", TJsonValue::Boolean(more));
  page.Add("targets", ParseJson(R"([["PC01",7,9]])"));
  answer.Add("receipt_page", std::move(page));
  TJsonValue rows = TJsonValue::Array();
  for (int64_t n = first; n <= last; ++n) rows.Push(Receipt(n, {"PC01"}));
  answer.Add("netfee_receipts", std::move(rows));
  return WriteJson(answer);
}

// Collects receipt keys in answer order, with "?" for a row lacking a string key; an answer
// without the array gives an empty list.
std::vector<std::string> ReceiptKeys(const std::string& answer) {
  std::vector<std::string> keys;
  const TJsonValue parsed = ParseJson(answer);
  if (const TJsonValue* receipts = parsed.GetArray("netfee_receipts"))
    for (const TJsonValue& receipt : receipts->Items()) keys.push_back(receipt.GetString("key").value_or("?"));
  return keys;
}

class NoticeFetchTest : public ::testing::Test {
 protected:
  // The fetcher is built lazily by Answer, so a test may still change Config before its first poll
  // and the change takes effect.
  NoticeFetchTest() {
    Config.NetBarId = "STORE_01";
    Config.BackendClientSecret = kSecret;
  }

  // Every event the fetcher logs lands in Logs as "EVENT detail", which the failure tests compare
  // whole.
  std::unique_ptr<TNoticeFetch> MakeFetch() {
    return std::make_unique<TNoticeFetch>(Config, Cloud, [this](const std::string& event, const std::string& detail) {
      Logs.push_back(event + " " + detail);
    });
  }
  std::string Answer(const std::string& computer) {
    if (!Fetch) Fetch = MakeFetch();
    return Fetch->AnswerForSeat(computer, Relay);
  }
  void QueueCloudAnswer(const TMockAnswer& answer) { Mock.QueueAnswer(kNoticePath, answer); }
  // Counts the requests the mock received on the notice path since the last ClearRequests.
  size_t Fetches() const { return Mock.RequestsTo(kNoticePath).size(); }

  TManualClock Clock{1000, std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  TMockCloud Mock;
  TOrvaneConfig Config;
  TCloudClient Cloud{Mock.Url(), kSecret, TMockCloud::CaFile()};
  // The relay shares the store id and secret with the config, so answers built by the fetcher draw
  // on the relay's shown-receipt and seat-lock state.
  TNoticeRelay Relay{"STORE_01", kSecret, 8};
  std::vector<std::string> Logs;
  std::unique_ptr<TNoticeFetch> Fetch;
};

// The cache window is exact: 19 999 ms after the first poll another seat is still served from it,
// and the poll at 20 000 ms makes the second request.
TEST_F(NoticeFetchTest, OneSignedFetchServesEveryPollFor20Seconds) {
  Mock.SetAnswer(kNoticePath, {.Status = 200, .Body = R"({"ok":true,"notices":[]})"});
  Answer("PC01");
  Clock.Advance(19999ms);
  Answer("PC02");
  ASSERT_EQ(Fetches(), 1u);
  Clock.Advance(1ms);
  Answer("PC01");
  ASSERT_EQ(Fetches(), 2u);

  const TMockRequest request = Mock.RequestsTo(kNoticePath).front();
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Headers.Value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(request.Headers.Value("Accept"), "application/json");
  EXPECT_EQ(request.Headers.Value("User-Agent"), "Orvane/1.0");
  // The signature covers the exact body bytes with the shared secret, so the body must be sent
  // byte for byte as signed.
  EXPECT_EQ(request.Headers.Value("X-PC-Signature"), SignHex(request.Body, kSecret));
  const TJsonValue body = ParseJson(request.Body);
  std::vector<std::string> names;
  for (const TJsonMember& member : body.Members()) names.push_back(member.Name);
  // The member order is fixed as well as the set of names.
  EXPECT_EQ(names, (std::vector<std::string>{"store", "ts", "nonce", "receipt_cursor", "receipt_scope"}));
  EXPECT_EQ(body.GetString("store"), "STORE_01");
  EXPECT_EQ(body.GetInt64("ts"), kNow);
  EXPECT_EQ(body.GetString("nonce").value_or("").size(), 36u);
  // The first request starts at cursor 0 with an empty scope; a successful fetch logs nothing.
  EXPECT_EQ(body.GetInt64("receipt_cursor"), 0);
  EXPECT_EQ(body.GetString("receipt_scope"), "");
  EXPECT_TRUE(Logs.empty());
}

TEST_F(NoticeFetchTest, TheSeatGetsTheCloudMembersItsOwnReceiptsAndItsSeatLock) {
  TJsonValue cloud =
      ParseJson(R"({"ok":true,"notices":[{"id":3,"text":"营业到 2 点"}],"seat_locks":[1],"seat_lock":{},"menu":1.50})");
  TJsonValue receipts = TJsonValue::Array();
  receipts.Push(Receipt(1, {"pc01"}));
  receipts.Push(Receipt(2, {"PC02"}));
  receipts.Push(Receipt(3, {"PC01", "PC02"}));
  receipts.Push(Receipt(4, {"PC01"}));
  cloud.Add("netfee_receipts", std::move(receipts));
  Mock.SetAnswer(kNoticePath, {.Status = 200, .Body = WriteJson(cloud)});
  // Marking nf4 shown in the relay keeps it out of every later answer.
  ASSERT_TRUE(Relay.MarkReceiptShown("nf4", kNow + 60));

  EXPECT_EQ(Answer("PC01"), R"({"ok":true,"notices":[{"id":3,"text":"\u8425\u4E1A\u5230 2 \u70B9"}],"menu":1.50,)"
                            R"("netfee_receipts":[)" +
                                WriteJson(Receipt(1, {"pc01"})) + "]}");
  // PC02 likewise gets only its single-seat row and not the two-seat nf3.
  EXPECT_EQ(ReceiptKeys(Answer("PC02")), std::vector<std::string>{"nf2"});
  // An empty seat name matches no receipt at all.
  EXPECT_TRUE(ReceiptKeys(Answer("")).empty());

  // Once the relay knows seat locks, every seat gets its own "seat_lock".
  const TJsonValue locks = ParseJson(
      R"({"rev":"r1","full":true,"now":1700000000,"items":[{"computer":"PC01",)"
      R"("token":"0123456789abcdef0123456789abcdef","until":1700000600,"url":"https://shop.example.com/lock"}]})");
  ASSERT_TRUE(Relay.UpdateSeatLocks(locks));
  const TJsonValue withLock = ParseJson(Answer("PC01"));
  ASSERT_NE(withLock.GetObject("seat_lock"), nullptr);
  // The inserted object is the relay's own JSON for that seat, and "netfee_receipts" still closes
  // the answer.
  EXPECT_EQ(WriteJson(*withLock.GetObject("seat_lock")), Relay.SeatLockJson("PC01"));
  EXPECT_EQ(withLock.Members().back().Name, "netfee_receipts");
}

// Each failure yields the empty answer and is cached for the whole 20 s window: at 10 s there is
// no new request and one log line, at 20 s a new request fails again and logs a second line.
TEST_F(NoticeFetchTest, AFailedFetchIsLoggedOnceAndCachedAsTheEmptyAnswer) {
  struct TCase {
    const char* Name;
    TMockAnswer Answer;
    std::string Logged;
  };
  // The 503 line expects the body cut to 200 characters, 150 + 3 + 47, counted as characters
  // rather than bytes; the over-size body is grown by FillBytes past 1 MiB; in the gap case rows
  // 1..3 read from cursor 0 end at 3 while the page claims next_cursor 4.
  const TCase cases[] = {
      {"HTTP 503",
       {.Status = 503, .Body = std::string(150, 'x') + "维护中" + std::string(100, 'y')},
       "云端返回 HTTP 503：" + std::string(150, 'x') + "维护中" + std::string(47, 'y')},
      {"not JSON", {.Status = 200, .Body = "<html>"}, "云端提示响应不是有效 JSON"},
      {"an array", {.Status = 200, .Body = "[]"}, "云端提示响应不是有效 JSON"},
      {"over 1 MiB", {.Status = 200, .Body = "{\"pad\":\"", .FillBytes = 1048576}, "云端提示响应过大"},
      {"page without rows", {.Status = 200, .Body = R"({"ok":true,"receipt_page":{}})"}, "云端到账补收缺少分页记录"},
      {"cursor gap", {.Status = 200, .Body = PagedAnswer(1, 3, false, 4)}, "到账补收游标不连续"},
  };
  for (const TCase& c : cases) {
    Logs.clear();
    // A new fetcher per case drops the previous case's cached answer; the clock keeps running
    // across cases, and each case measures from its own first fetch.
    Fetch = MakeFetch();
    Mock.ClearRequests();
    Mock.SetAnswer(kNoticePath, c.Answer);
    EXPECT_EQ(Answer("PC01"), R"({"ok":true,"notices":[],"netfee_receipts":[]})") << c.Name;
    Clock.Advance(10s);
    Answer("PC01");
    EXPECT_EQ(Fetches(), 1u) << c.Name;
    EXPECT_EQ(Logs, std::vector<std::string>{"NOTICE_FETCH_FAILED " + c.Logged}) << c.Name;
    Clock.Advance(10s);
    Answer("PC01");
    EXPECT_EQ(Fetches(), 2u) << c.Name;
    EXPECT_EQ(Logs.size(), 2u) << c.Name;
  }
}

TEST_F(NoticeFetchTest, WithoutTheBackendSecretNothingIsSent) {
  // Clearing the secret before the fetcher exists makes it send no request and log the missing
  // setting once.
  Config.BackendClientSecret.clear();
  EXPECT_EQ(Answer("PC01"), R"({"ok":true,"notices":[],"netfee_receipts":[]})");
  EXPECT_EQ(Fetches(), 0u);
  EXPECT_EQ(Logs, std::vector<std::string>{"NOTICE_FETCH_FAILED Orvane.ini 未配置 BackendClientSecret"});
}

TEST_F(NoticeFetchTest, PagedReceiptsAccumulateAndEachPollGetsTheNextWindow) {
  // Queued answers are served in order, one per request.
  QueueCloudAnswer({.Status = 200, .Body = PagedAnswer(1, 50, true, 50)});
  QueueCloudAnswer({.Status = 200, .Body = PagedAnswer(51, 60, false, 60)});
  const std::string first = Answer("PC01");
  EXPECT_EQ(ReceiptKeys(first).size(), 50u);
  const TJsonValue parsed = ParseJson(first);
  // The paging block is stripped from the seat's answer while the cloud's notices pass through
  // unchanged.
  EXPECT_EQ(parsed.Find("receipt_page"), nullptr);
  EXPECT_EQ(WriteJson(*parsed.Find("notices")), R"([{"id":5,"text":"\u665A\u4E0A\u597D"}])");

  Clock.Advance(20s);
  // nf55 from the second page is marked shown before the poll, so the nine keys returned skip it.
  ASSERT_TRUE(Relay.MarkReceiptShown("nf55", kNow + 60));
  const std::vector<std::string> second = ReceiptKeys(Answer("PC01"));
  EXPECT_EQ(second, (std::vector<std::string>{"nf51", "nf52", "nf53", "nf54", "nf56", "nf57", "nf58", "nf59", "nf60"}));
  // The fetcher keeps each receipt's expiry per seat; nf60's is kNow + 3600 as set by Receipt.
  EXPECT_EQ(Fetch->ReceiptExpiry("PC01", "nf60"), kNow + 3600);

  // The second request continued after the first page, within the scope.
  const std::vector<TMockRequest> requests = Mock.RequestsTo(kNoticePath);
  ASSERT_EQ(requests.size(), 2u);
  const TJsonValue body = ParseJson(requests[1].Body);
  // The second request resumes at the first page's next_cursor 50 and sends its scope back.
  EXPECT_EQ(body.GetInt64("receipt_cursor"), 50);
  EXPECT_EQ(body.GetString("receipt_scope"), kScope);
}

}  // namespace
