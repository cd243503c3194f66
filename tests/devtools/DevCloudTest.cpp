// The development cloud and the café simulator against the real gateway code: the hello,
// registration, cashier entry and notice relay of an in-process gateway whose cloud is the
// development cloud; the receipt pages as the gateway's catch-up store reads them; the
// cloud's refusals; its certificate authority.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/notices/uNetfeeNoticeFallback.h"
#include "net/uHttpsClient.h"
#include "tests/gateway/http/GatewayTestServer.h"
#include "tests/support/uCafeSim.h"
#include "tests/support/uDevCertificates.h"
#include "tests/support/uDevCloud.h"
#include "tests/support/uMockCloud.h"
#include "tests/support/uTempDir.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kStore = "STORE_01";
// Store secret that the development cloud checks signatures against. Calls signed with another
// secret of the same length are refused with 401.
const std::string kSecret = "backend-secret-of-at-least-32-characters";
// Key the cloud requires before it issues a cashier ticket. The first test's gateway is configured
// with it so that the cashier entry succeeds.
const std::string kCashierGatewayKey = "cashier-gateway-key";

// Polls done every 50 ms until it returns true or the limit passes, then checks once more, so a
// condition met during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TDevCloudStore Store() { return {kStore, kSecret, kCashierGatewayKey}; }

// A signed call of the gateway's own cloud client, with the store header of a registration.
TCloudAnswer Call(const TMockCloud& server, const std::string& path, const TJsonValue& body,
                  const std::string& secret = kSecret) {
  // Uses the gateway's own signing client, trusting the mock cloud's CA file. The secret parameter
  // lets tests sign with a wrong key and observe the cloud's refusal status.
  const TCloudClient client(server.Url(), secret, TMockCloud::CaFile());
  TCloudCall call;
  call.Path = path;
  call.Body = WriteJson(body);
  call.ExtraHeaders = {{"X-VX-Cashier-Gateway", kStore}};
  call.AnswerLimitChars = 0;
  return client.Call(call);
}

// Builds an object from name and value pairs in list order; a repeated name would be kept as
// given.
TJsonValue Object(std::initializer_list<std::pair<const char*, TJsonValue>> members) {
  TJsonValue object = TJsonValue::Object();
  for (const auto& [name, value] : members) object.Add(name, value);
  return object;
}

// A plain GET that trusts the extra CA file. A failed TLS connection raises EHttpsError instead of
// returning a status, which the certificate test relies on.
THttpsResult Get(const std::string& url, const std::filesystem::path& ca,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  THttpsRequest request;
  request.Method = THttpsMethod::Get;
  request.Url = url;
  request.Headers = std::move(headers);
  request.ExtraCaFile = ca;
  return HttpsCall(request);
}

}  // namespace

TEST(DevCloudTest, SeatsOfARealGatewayRegisterAndReceiveARelayedNoticeExactlyOnce) {
  TMockCloud server;
  std::vector<TDevCloudCall> calls;
  std::mutex callsLock;
  // The observer and the final loop both take callsLock, so the recorded calls can be read while
  // the cloud may still be answering.
  TDevCloud cloud(server, Store(), [&](const TDevCloudCall& call) {
    std::lock_guard lock(callsLock);
    calls.push_back(call);
  });
  // An in-process gateway whose cloud is the mock server, with the store's cashier gateway key so
  // that the cashier entry can open a session.
  TOrvaneConfig config = GatewayTestConfig();
  config.ServerUrl = server.Url();
  config.CashierGatewayKey = kCashierGatewayKey;
  TGatewayTestServer gateway(config);

  // Three simulated seats with short heartbeat and cashier poll intervals. The café also trusts
  // the mock cloud's CA for its own cloud calls.
  TCafeOptions options;
  options.GatewayPort = gateway.Port();
  options.GatewayKey = config.GatewayAccessKey;
  options.CashierKey = config.CashierAccessKey;
  options.Seats = 3;
  options.HeartbeatMs = 300;
  options.CashierPollMs = 100;
  options.CloudCaFile = TMockCloud::CaFile();
  TCafeSim cafe(options);
  cafe.Start();
  // Setup is complete when all three seats wait and the cashier has entered once. On failure, the
  // summary text shows where the simulation stalled.
  ASSERT_TRUE(WaitUntil([&] { return cafe.Snapshot().Waiting == 3 && cafe.Snapshot().CashierEntries == 1; }))
      << CafeSummaryText(cafe.Snapshot());

  // A notice published by the cloud must reach all three seats through the gateway's relay while
  // all of them are online.
  cloud.PublishStoreNotice("今晚八点停电检修");
  ASSERT_TRUE(WaitUntil([&] {
    const TCafeSnapshot s = cafe.Snapshot();
    return s.Notices.size() == 1 && s.Notices[0].Seats == 3 && s.Online == 3;
  })) << CafeSummaryText(cafe.Snapshot());
  std::this_thread::sleep_for(500ms);  // room for a duplicate to show
  cafe.Stop();

  // The counts are read after Stop, so no later relay can change them.
  const TCafeSnapshot seats = cafe.Snapshot();
  EXPECT_EQ(seats.Registered, 3);
  EXPECT_EQ(seats.Duplicates, 0);
  EXPECT_EQ(seats.NoticesRelayed, 1);
  ASSERT_EQ(seats.Notices.size(), 1u);
  EXPECT_EQ(seats.Notices[0].Key, "b1");
  EXPECT_TRUE(seats.Notices[0].Relayed);
  // Waiting for the store's web origin (503) and a cloud slow under load (502) are retried;
  // a refusal or an answer without a valid signature is a fault.
  for (const auto& [kind, count] : seats.Errors)
    EXPECT_TRUE(kind.ends_with(" 502") || kind.ends_with(" 503")) << kind << " x" << count;

  // Hellos may repeat, but each seat registers once, one cashier session opens, and no call is
  // refused.
  const TDevCloudCounters counters = cloud.Counters();
  EXPECT_GE(counters.Hellos, 1);
  EXPECT_EQ(counters.Registrations, 3);
  EXPECT_EQ(counters.CashierSessions, 1);
  EXPECT_EQ(counters.Refused, 0);
  // Each seat registers with its own loopback address, numbered from .11 upward.
  const std::map<std::string, std::string> expectedSeats = {
      {"SEAT-001", "127.0.0.11"}, {"SEAT-002", "127.0.0.12"}, {"SEAT-003", "127.0.0.13"}};
  EXPECT_EQ(cloud.Seats(), expectedSeats);
  std::lock_guard lock(callsLock);
  // Every registration and notice call in the record must have succeeded, with a detail that ends
  // in a verified identity.
  for (const TDevCloudCall& call : calls) {
    if (call.Path == "/shop/pc/register" || call.Path == "/pc-notice") {
      EXPECT_EQ(call.Status, 200) << call.Path << " " << call.Detail;
      EXPECT_TRUE(call.Detail.ends_with(" identity=ok")) << call.Path << " " << call.Detail;
    }
  }
}

TEST(DevCloudTest, ReceiptPagesAreReadByTheGatewaysCatchUpStorePageByPage) {
  TMockCloud server;
  TDevCloud cloud(server, Store());
  // Registers two seats directly with signed calls, one of them spelled in mixed case.
  for (const char* computer : {"SEAT-001", "Seat-002"})
    ASSERT_EQ(Call(server, "/shop/pc/register",
                   Object({{"computer", TJsonValue::String(computer)},
                           {"ip", TJsonValue::String("127.0.0.11")},
                           {"store", TJsonValue::String(kStore)}}))
                  .Status,
              200);
  // A receipt for a seat that never registered is refused.
  EXPECT_FALSE(cloud.AddReceipt("SEAT-404", "不存在的机器"));
  // The 55 receipts split as follows: i divisible by 5 (0, 5, …, 50, 11 in all) goes to seat-002
  // and the other 44 to SEAT-001. The lowercase spelling shows that seat names match without
  // regard to case.
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(cloud.AddReceipt(i % 5 == 0 ? "seat-002" : "SEAT-001", "网费到帐 10 元"));

  TNetfeeNoticeFallback fallback;
  std::vector<size_t> pageRows;
  // Three fetches, each sending the cursor and scope the fallback asks for next, follow the
  // gateway's catch-up loop.
  for (int fetch = 0; fetch < 3; ++fetch) {
    const TCloudAnswer answer = Call(server, "/pc-notice",
                                     Object({{"store", TJsonValue::String(kStore)},
                                             {"ts", TJsonValue::Int(UnixNow())},
                                             {"nonce", TJsonValue::String(NewGuidHex())},
                                             {"receipt_cursor", TJsonValue::Int(fallback.NextRequestCursor())},
                                             {"receipt_scope", TJsonValue::String(fallback.Scope())}}));
    ASSERT_EQ(answer.Status, 200);
    const TJsonValue body = ParseJson(answer.Text);
    const TJsonValue* page = body.GetObject("receipt_page");
    const TJsonValue* rows = body.GetArray("netfee_receipts");
    ASSERT_TRUE(page && rows) << answer.Text;
    fallback.Apply(page, rows);  // raises with the gateway's reason when a page is refused
    pageRows.push_back(rows->Items().size());
  }
  // A page holds at most 50 rows, so the 55 receipts arrive as 50 and then 5.
  EXPECT_EQ(pageRows, (std::vector<size_t>{50, 5, 50})) << "after the last page the gateway asks from the start";
  // The third fetch repeats rows already held, yet the count stays at 55. Those rows split 11 and
  // 44 by computer, with the lookups made in the other case.
  EXPECT_EQ(fallback.RowCount(), 55u);
  EXPECT_EQ(fallback.ForComputer("SEAT-002").Items().size(), 11u);
  EXPECT_EQ(fallback.ForComputer("seat-001").Items().size(), 44u);
}

TEST(DevCloudTest, RefusesCallsWithoutTheStoresSecretsAndSpentTickets) {
  TMockCloud server;
  TDevCloud cloud(server, Store());
  // A well-formed body with the right store, a seat and a 32-character instance id, so the secret
  // is the only fault.
  const TJsonValue body = Object({{"store", TJsonValue::String(kStore)},
                                  {"computer", TJsonValue::String("SEAT-001")},
                                  {"instance_id", TJsonValue::String(std::string(32, 'a'))}});
  // Each signed endpoint answers 401 to a signature made with the wrong secret.
  for (const char* path :
       {"/gateway/instance/hello", "/shop/pc/register", "/pc-presence", "/pc-notice", "/pc-update/check"})
    EXPECT_EQ(Call(server, path, body, "another-secret-of-at-least-32-characters").Status, 401) << path;
  EXPECT_EQ(Get(server.Url() + "/pc-update/download?component=Tovrin", TMockCloud::CaFile()).Status, 401)
      << "a package goes only to the store's gateway";
  TJsonValue otherStore = body;
  otherStore.Set("store", TJsonValue::String("OTHER"));
  // A correctly signed call that names another store gets 403 rather than 401.
  EXPECT_EQ(Call(server, "/gateway/instance/hello", otherStore).Status, 403);

  // Ticket requests are sent unsigned and prove themselves with the cashier gateway key in the
  // body.
  auto ticket = [&](const std::string& secret) {
    const TCloudClient client(server.Url(), kSecret, TMockCloud::CaFile());
    TCloudCall call;
    call.Path = "/cashier/gateway/ticket";
    call.SignBody = false;
    call.Body = WriteJson(Object({{"store", TJsonValue::String(kStore)}, {"secret", TJsonValue::String(secret)}}));
    return client.Call(call);
  };
  EXPECT_EQ(ticket("wrong-key").Status, 403);
  const TCloudAnswer issued = ticket(kCashierGatewayKey);
  ASSERT_EQ(issued.Status, 200);
  const std::string url = ParseJson(issued.Text).GetString("url").value_or("");
  ASSERT_TRUE(url.starts_with(server.Url() + "/cashier?ticket=")) << url;

  // Opening the ticket URL returns a 32-character session id in a response header; opening it a
  // second time is forbidden.
  const THttpsResult opened = Get(url, TMockCloud::CaFile());
  EXPECT_EQ(opened.Status, 200);
  const std::string session = opened.Headers.Value("X-Dev-Cashier-Session");
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(Get(url, TMockCloud::CaFile()).Status, 403) << "a ticket opens one session";
  // Reading notices needs the session header.
  EXPECT_EQ(Get(server.Url() + "/cashier/notices", TMockCloud::CaFile()).Status, 401);
  cloud.PublishStoreNotice("开门");
  const THttpsResult notices =
      Get(server.Url() + "/cashier/notices?after=0", TMockCloud::CaFile(), {{"X-Dev-Cashier-Session", session}});
  ASSERT_EQ(notices.Status, 200);
  const TJsonValue parsed = ParseJson(notices.Body);
  const TJsonValue* list = parsed.GetArray("notices");
  ASSERT_TRUE(list && list->Items().size() == 1) << notices.Body;
  const std::string receipt = list->Items()[0].GetString("receipt").value_or("");
  // The relayed notice's signature is SignHex over the fixed prefix line followed by the receipt,
  // keyed with the store secret.
  EXPECT_EQ(list->Items()[0].GetString("signature"), SignHex("PC-NOTICE-RELAY-V1\n" + receipt, kSecret));
  // Ten refusals in all: the five wrong-secret calls, the unsigned download, the other store, the
  // wrong ticket key, the reused ticket and the notice read without a session.
  EXPECT_EQ(cloud.Counters().Refused, 10);
}

TEST(DevCloudTest, CertificateAuthorityIsMadeOnceAndTrustedThroughItsFile) {
  TTempDir dir;
  // Called twice on one directory: the CA file must be byte-identical the second time, the key
  // file readable and writable by its owner only, and the directory must hold only its 'tls'
  // entry.
  const TDevCertificates first = EnsureDevCertificates(dir / "tls");
  const std::string ca = dir.Read("tls/ca.pem");
  const TDevCertificates again = EnsureDevCertificates(dir / "tls");
  EXPECT_EQ(dir.Read("tls/ca.pem"), ca) << "made once, then reused";
  EXPECT_EQ(std::filesystem::status(again.KeyFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "no leftovers";

  // A mock cloud serving the new certificate is reached through the new CA file, where the 404 for
  // an unknown path shows TLS succeeded. It is not reached through the mock's default CA, where
  // the connection itself fails.
  TMockCloudOptions options;
  options.CertificateChainFile = first.CertificateFile;
  options.PrivateKeyFile = first.KeyFile;
  TMockCloud server(options);
  EXPECT_EQ(Get(server.Url() + "/anything", first.CaFile).Status, 404);
  EXPECT_THROW(Get(server.Url() + "/anything", TMockCloud::CaFile()), EHttpsError) << "the test CA does not vouch";
}

TEST(DevCloudTest, AnswersTheGameCallsAndCountsThem) {
  TMockCloud server;
  std::vector<TDevCloudCall> calls;
  std::mutex callsLock;
  TDevCloud cloud(server, Store(), [&](const TDevCloudCall& call) {
    std::lock_guard lock(callsLock);
    calls.push_back(call);
  });
  // A record stored with a valid signature gets an id of at least 1; the same call with a wrong
  // secret is refused.
  TJsonValue record = Object({{"game", TJsonValue::String("game_lol")}, {"match_id", TJsonValue::String("m-9")}});
  const TCloudAnswer stored =
      Call(server, "/shop/pc/game-record", Object({{"store", TJsonValue::String(kStore)}, {"record", record}}));
  EXPECT_EQ(stored.Status, 200);
  EXPECT_GE(ParseJson(stored.Text).GetInt64("record_id").value_or(0), 1);
  const TCloudAnswer refused = Call(server, "/shop/pc/game-record", Object({{"record", record}}), "wrong-secret");
  EXPECT_EQ(refused.Status, 401);

  // Only the accepted record is counted. The observer sees both calls, the refused one second with
  // status 401.
  const TDevCloudCounters counters = cloud.Counters();
  EXPECT_EQ(counters.GameRecords, 1u);
  EXPECT_EQ(counters.Refused, 1);
  std::lock_guard lock(callsLock);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Path, "/shop/pc/game-record");
  // The body named no computer, so the computer field in the detail is empty.
  EXPECT_EQ(calls[0].Detail, "computer= record game_lol match=m-9 identity=none");
  EXPECT_EQ(calls[1].Status, 401);
}

TEST(DevCloudTest, SeatsGamesReachTheCloudThroughTheGatewaysRelay) {
  TMockCloud server;
  std::vector<TDevCloudCall> calls;
  std::mutex callsLock;
  TDevCloud cloud(server, Store(), [&](const TDevCloudCall& call) {
    std::lock_guard lock(callsLock);
    calls.push_back(call);
  });
  TOrvaneConfig config = GatewayTestConfig();
  config.ServerUrl = server.Url();
  TGatewayTestServer gateway(config);

  TCafeOptions options;
  options.GatewayPort = gateway.Port();
  options.GatewayKey = config.GatewayAccessKey;
  // Two seats, each reporting a game every 200 ms, with a slower heartbeat.
  options.Seats = 2;
  options.HeartbeatMs = 1000;
  options.GameEveryMs = 200;
  TCafeSim cafe(options);
  cafe.Start();
  // Waits for four accepted games. After Stop none may remain queued, and the cloud must have
  // stored at least as many.
  ASSERT_TRUE(WaitUntil([&] { return cafe.Snapshot().GamesAccepted >= 4; })) << CafeSummaryText(cafe.Snapshot());
  cafe.Stop();

  EXPECT_EQ(cafe.Snapshot().GamesQueued, 0);
  EXPECT_GE(cloud.Counters().GameRecords, 4u);
  std::lock_guard lock(callsLock);
  size_t games = 0;
  for (const TDevCloudCall& call : calls) {
    if (call.Path != "/shop/pc/game-record") continue;
    ++games;
    EXPECT_EQ(call.Status, 200) << call.Detail;
    // Every game call reached the cloud with status 200, carrying a match id that starts with a
    // seat name.
    EXPECT_NE(call.Detail.find(" record game_lol match=SEAT-00"), std::string::npos) << call.Detail;
  }
  EXPECT_GE(games, 4u);
}
