// Cashier entry: the ticket exchange with the mock cloud, /getCashier, the loopback start
// pages and bootstrap, the /entry family and "/".
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/uClock.h"
#include "core/uJson.h"
#include "gateway/host/uConfig.h"
#include "gateway/http/uCashierEntry.h"
#include "tests/gateway/http/CloudGatewayFixture.h"
#include "tests/support/uTempDir.h"

namespace {

using namespace std::chrono_literals;

// The cloud's ticket endpoint. It is used both to queue mock answers and to count the gateway's
// calls.
constexpr const char* kTicketPath = "/cashier/gateway/ticket";
constexpr const char* kCashierResponseHeader = "X-Cashier-Response-Signature";
constexpr const char* kLanPeer = "192.168.1.20";

class CashierEntryTest : public CloudGatewayTest {
 protected:
  // Builds a ticket URL on the mock cloud's own origin. The default path is one the gateway
  // accepts.
  std::string TicketUrl(const std::string& path = "/cashier/enter?t=abc123") const { return Origin() + path; }

  // A ticket answer of the cloud; members left empty are left out.
  static TMockAnswer Ticket(const std::string& url, const std::string& store = "STORE_01",
                            const std::string& webOrigin = "", int status = 200) {
    // Leaving empty fields out lets a case present a ticket with no url, store or web_origin.
    TJsonValue body = TJsonValue::Object();
    if (!url.empty()) body.Add("url", TJsonValue::String(url));
    if (!store.empty()) body.Add("store", TJsonValue::String(store));
    if (!webOrigin.empty()) body.Add("web_origin", TJsonValue::String(webOrigin));
    return {.Status = status, .Body = WriteJson(body)};
  }

  // The request is signed with the access key and the stamp's nonce, so SignedFor can check the
  // answer against the same nonce.
  TLanAnswer GetCashier(const TRequestStamp& stamp = {}) const {
    return Client().Send(CashierGet(Config().CashierAccessKey, stamp));
  }

  bool SignedFor(const TLanAnswer& answer, const TRequestStamp& stamp) const {
    return HasResponseSignature(answer, kCashierResponseHeader, Config().CashierAccessKey, stamp.Nonce);
  }

  // A missing error field gives "(none)", so its absence shows up as a mismatch rather than an
  // empty string.
  std::string ErrorOf(const TLanAnswer& answer) const {
    return ParsedBody(answer.Body).GetString("error").value_or("(none)");
  }
  size_t TicketCalls() const { return Cloud.RequestsTo(kTicketPath).size(); }
};

// The cloud returns the store in lower case, yet the ticket is accepted and the answer names the
// configured STORE_01. The quotes in the gateway key are JSON-escaped in the request body.
TEST_F(CashierEntryTest, GetCashierExchangesTheKeyForASignedTicket) {
  TOrvaneConfig config = GatewayTestConfig();
  config.CashierGatewayKey = "gateway-key-\"7\"";
  StartGateway(config);
  Cloud.QueueAnswer(kTicketPath, Ticket(TicketUrl(), "store_01", Origin()));
  const TRequestStamp stamp;

  const TLanAnswer answer = GetCashier(stamp);

  ASSERT_EQ(answer.Status, 200) << answer.Raw;
  ExpectStandardJsonHeaders(answer);
  EXPECT_TRUE(SignedFor(answer, stamp));
  EXPECT_EQ(answer.Body, R"({"ok":true,"protocol":"2","NetBarId":"STORE_01","cashier_url":")" + TicketUrl() +
                             R"(","server_url":")" + Origin() + R"(","expires_in":45})");
  const std::vector<TMockRequest> calls = Cloud.RequestsTo(kTicketPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Body, R"({"store":"STORE_01","secret":"gateway-key-\"7\""})");
  EXPECT_FALSE(calls[0].Headers.Has("X-PC-Signature")) << "the key travels in the body";
  EXPECT_EQ(calls[0].Headers.Value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(calls[0].Headers.Value("Accept"), "application/json");
  EXPECT_EQ(calls[0].Headers.Value("User-Agent"), "Orvane/1.0");
  EXPECT_EQ(Gateway->LogLines("CASHIER_ENTRY_ISSUED", "127.0.0.1"), 1u);
  EXPECT_EQ(Gateway->LogLines("CASHIER_BOOTSTRAP_ACCEPTED", "127.0.0.1"), 1u);
  // A log line has the event, the peer, an empty field, the detail, and ends with CRLF.
  EXPECT_NE(Gateway->LogText().find("CASHIER_ENTRY_ISSUED\t127.0.0.1\t\tstore=STORE_01\r\n"), std::string::npos);
}

// An empty gateway key is still sent, as an empty secret. A 403 from the cloud keeps its message.
// A 401 with a non-JSON body becomes a 403 with a fixed message. Both refusals are logged as
// rejected.
TEST_F(CashierEntryTest, AnEmptyGatewayKeyStillAsksAndACloudRefusalKeepsItsMessage) {
  ASSERT_TRUE(Config().CashierGatewayKey.empty());
  Cloud.QueueAnswer(kTicketPath, {.Status = 403, .Body = R"({"ok":false,"message":"门店已启用收银端访问保护"})"});
  Cloud.QueueAnswer(kTicketPath, {.Status = 401, .Body = "denied"});
  const TRequestStamp stamp;

  const TLanAnswer refused = GetCashier(stamp);
  const TLanAnswer bare = GetCashier();

  ASSERT_EQ(TicketCalls(), 2u);
  EXPECT_EQ(Cloud.RequestsTo(kTicketPath)[0].Body, R"({"store":"STORE_01","secret":""})");
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(ErrorOf(refused), "门店已启用收银端访问保护");
  EXPECT_TRUE(SignedFor(refused, stamp));
  EXPECT_EQ(bare.Status, 403);
  EXPECT_EQ(ErrorOf(bare), "中央服务器拒绝收银端网关密钥");
  EXPECT_EQ(Gateway->LogLines("CASHIER_BOOTSTRAP_REJECTED", "127.0.0.1"), 2u);
}

// A ticket is refused with 502 when it is under another path, under a look-alike prefix, on
// another host, for another store, or has a web origin but no store, or when the body is not JSON.
// Without a message the error names the HTTP status; a cloud message is passed through.
TEST_F(CashierEntryTest, TicketsOffTheStoreOrItsOriginAreUpstreamFailures) {
  const std::string mismatch = "无法取得安全收银入口：中央服务器返回的门店网站或收银入口不匹配";
  const std::string foreign = "https://127.0.0.3:" + std::to_string(Cloud.Port());
  struct TCase {
    const char* Name;
    TMockAnswer Cloud;
    std::string Error;
  } cases[] = {
      {"under /shop", Ticket(TicketUrl("/shop?NetBarId=STORE_01")), mismatch},
      {"under /cashiers", Ticket(TicketUrl("/cashiers/enter")), mismatch},
      {"another host", Ticket(foreign + "/cashier/enter", "STORE_01"), mismatch},
      {"another store", Ticket(TicketUrl(), "STORE_02"), mismatch},
      {"origin for no store", Ticket(TicketUrl(), "", Origin()), mismatch},
      {"not json", {.Status = 200, .Body = "<html>"}, mismatch},
      {"no message", Ticket("", "", "", 500), "无法取得安全收银入口：中央服务器返回 HTTP 500"},
      {"cloud fault", {.Status = 502, .Body = R"({"message":"维护中"})"}, "无法取得安全收银入口：维护中"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The circuit is reset before each case, because eight upstream failures in a row would
    // otherwise open it.
    Gateway->Server->Circuit().CircuitSuccess();
    Cloud.QueueAnswer(kTicketPath, c.Cloud);
    const TRequestStamp stamp;
    const TLanAnswer answer = GetCashier(stamp);
    EXPECT_EQ(answer.Status, 502);
    EXPECT_EQ(ErrorOf(answer), c.Error);
    EXPECT_TRUE(SignedFor(answer, stamp));
  }
  EXPECT_EQ(Gateway->LogLines("CASHIER_ENTRY_ISSUED", "127.0.0.1"), 0u);
}

// Four faults are followed by a key refusal, which resets the failure count. Only the next five
// faults open the circuit. The eleventh request is then answered with 503 and never reaches the
// cloud.
TEST_F(CashierEntryTest, FiveFailedTicketsOpenTheCircuitAndAKeyRefusalClosesIt) {
  const TMockAnswer fault{.Status = 500, .Body = "{}"};
  for (int i = 0; i < 4; ++i) Cloud.QueueAnswer(kTicketPath, fault);
  Cloud.QueueAnswer(kTicketPath, {.Status = 401, .Body = "{}"});
  for (int i = 0; i < 5; ++i) Cloud.QueueAnswer(kTicketPath, fault);

  for (int i = 0; i < 4; ++i) EXPECT_EQ(GetCashier().Status, 502);
  EXPECT_EQ(GetCashier().Status, 403);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetCashier().Status, 502);
  EXPECT_EQ(TicketCalls(), 10u);

  const TRequestStamp stamp;
  const TLanAnswer open = GetCashier(stamp);
  EXPECT_EQ(open.Status, 503);
  EXPECT_EQ(ErrorOf(open), "中央服务器暂时不可用，请稍后重试");
  EXPECT_TRUE(SignedFor(open, stamp));
  EXPECT_EQ(TicketCalls(), 10u);
}

// Twelve tickets a minute are allowed. The thirteenth is refused for rate, yet its nonce is still
// used up. Sending the same stamp again is therefore refused as a replay, and neither refusal
// reaches the cloud.
TEST_F(CashierEntryTest, TheThirteenthRequestOfAMinuteIsRefusedAfterItsNonceWasTaken) {
  Cloud.SetHandler(kTicketPath, [this](const TMockRequest&) { return Ticket(TicketUrl()); });
  for (int i = 0; i < 12; ++i) ASSERT_EQ(GetCashier().Status, 200) << i;
  const TRequestStamp stamp;

  const TLanAnswer refused = GetCashier(stamp);
  const TLanAnswer again = GetCashier(stamp);

  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(ErrorOf(refused), "取得收银入口过于频繁，请稍后重试");
  EXPECT_TRUE(SignedFor(refused, stamp));
  EXPECT_EQ(again.Status, 403);
  EXPECT_EQ(ErrorOf(again), "这次 getCashier 请求已经使用过");
  EXPECT_EQ(TicketCalls(), 12u);
  EXPECT_EQ(Gateway->LogLines("CASHIER_BOOTSTRAP_REJECTED", "127.0.0.1"), 2u);
}

TEST_F(CashierEntryTest, VerificationFailuresAreLoggedByKind) {
  TLanRequest unsignedRequest = CashierGet(Config().CashierAccessKey);
  // Removing the signature header and sending the request from a LAN peer shows that a remote
  // caller must sign.
  std::erase_if(unsignedRequest.Headers, [](const auto& header) { return header.first == "X-Cashier-Signature"; });
  const THttpResponse remote = Gateway->Inject(kLanPeer, "GET", "/getCashier", unsignedRequest.Headers);
  EXPECT_EQ(remote.Status, 401);
  EXPECT_EQ(ParsedBody(remote.Body).GetString("error"), "远程 Tillmere 必须提供请求签名");
  EXPECT_TRUE(remote.Headers.Has(kCashierResponseHeader)) << "a GET names its nonce before the signature check";
  EXPECT_EQ(Gateway->LogLines("CASHIER_BOOTSTRAP_UNAUTHORIZED", kLanPeer), 1u);

  TLanRequest plainText = CashierPost("/getCashier", Config().CashierAccessKey);
  // The first header is the Content-Type. Turning it into text/plain gives a 400 before any nonce
  // is taken, so the answer has no response signature and no ticket is asked for.
  plainText.Headers.front().second = "text/plain";
  const TLanAnswer invalid = Client().Send(plainText);
  EXPECT_EQ(invalid.Status, 400);
  EXPECT_EQ(ErrorOf(invalid), "getCashier POST 只接受 application/json");
  EXPECT_FALSE(invalid.Headers.Has(kCashierResponseHeader));
  EXPECT_NE(Gateway->LogText().find("CASHIER_BOOTSTRAP_INVALID\t127.0.0.1\t\tgetCashier POST"), std::string::npos);
  EXPECT_EQ(TicketCalls(), 0u);
}

TEST_F(CashierEntryTest, ChangedWebOriginAnswersOriginPendingAndAsksForAnEarlyHello) {
  ASSERT_TRUE(Cloud.WaitForRequests(1, 10s, kHelloPath)) << "the identity says hello when it starts";
  TManualClock clock;
  clock.Advance(21s);
  // Once the confirmed origin differs from the one the ticket names, the gateway answers
  // origin-pending instead of issuing the ticket.
  ConfirmOrigin(OtherOrigin());
  Cloud.QueueAnswer(kTicketPath, Ticket(TicketUrl(), "STORE_01", Origin()));
  const TRequestStamp stamp;

  const TLanAnswer answer = GetCashier(stamp);

  EXPECT_EQ(answer.Status, 503);
  EXPECT_EQ(answer.Header("Retry-After"), "3");
  EXPECT_EQ(answer.Body, kOriginPendingBody);
  EXPECT_TRUE(SignedFor(answer, stamp));
  EXPECT_TRUE(Cloud.WaitForRequests(2, 10s, kHelloPath)) << "an early hello, long before the 30 s one";
  EXPECT_EQ(Gateway->LogLines("CASHIER_ENTRY_ISSUED", "127.0.0.1"), 0u);
}

// Each start page, matched in any case, fetches its own fresh ticket in queue order. It redirects
// with a no-store plain-text answer and no protocol header.
TEST_F(CashierEntryTest, StartPageRedirectsTheLocalBrowserToAFreshTicket) {
  Cloud.QueueAnswer(kTicketPath, Ticket(TicketUrl("/cashier/enter?t=first")));
  Cloud.QueueAnswer(kTicketPath, Ticket(TicketUrl("/cashier/enter?t=second")));

  const TLanAnswer orvane = Client().Get("/__orvane/start");
  const TLanAnswer cashier = Client().Get("/__CASHIER/start");

  EXPECT_EQ(orvane.Status, 302);
  EXPECT_EQ(orvane.Header("Location"), TicketUrl("/cashier/enter?t=first"));
  EXPECT_EQ(orvane.Header("Cache-Control"), "no-store");
  EXPECT_EQ(orvane.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(orvane.Body, "正在进入受保护的商超收银端");
  EXPECT_FALSE(orvane.Headers.Has("X-Orvane-Protocol"));
  EXPECT_EQ(cashier.Status, 302);
  EXPECT_EQ(cashier.Header("Location"), TicketUrl("/cashier/enter?t=second"));
}

// A LAN peer is refused before any cloud call. A key refusal keeps the cloud's message, and a
// ticket under /shop gives 502. An empty store profile answers pending without asking the cloud,
// which is why only two ticket calls are made.
TEST_F(CashierEntryTest, StartPageRefusals) {
  const THttpResponse remote = Gateway->Inject(kLanPeer, "GET", "/__orvane/start");
  EXPECT_EQ(remote.Status, 403);
  EXPECT_EQ(remote.Body, R"({"ok":false,"error":"安全收银入口只允许本机 WebView2 访问"})");
  EXPECT_EQ(Gateway->LogLines("CASHIER_ENTRY_NON_LOOPBACK_REJECTED", kLanPeer), 1u);

  Cloud.QueueAnswer(kTicketPath, {.Status = 403, .Body = R"({"message":"密钥不对"})"});
  const TLanAnswer keyRefused = Client().Get("/__orvane/start");
  EXPECT_EQ(keyRefused.Status, 403);
  EXPECT_EQ(ErrorOf(keyRefused), "密钥不对");
  EXPECT_NE(Gateway->LogText().find("CASHIER_ENTRY_REJECTED\t127.0.0.1\t\t密钥不对"), std::string::npos);

  Cloud.QueueAnswer(kTicketPath, Ticket(TicketUrl("/shop")));
  const TLanAnswer mismatch = Client().Get("/__orvane/start");
  EXPECT_EQ(mismatch.Status, 502);

  Gateway->Server->StoreProfile().Set("");
  const TLanAnswer pending = Client().Get("/__orvane/start");
  EXPECT_EQ(pending.Status, 503);
  EXPECT_EQ(pending.Body, kOriginPendingBody);
  EXPECT_EQ(TicketCalls(), 2u);
}

TEST_F(CashierEntryTest, BootstrapIsForTheGatewayPcOnly) {
  // Bootstrap asks the cloud for nothing. It names the local start page and carries no expires_in.
  const TLanAnswer local = Client().Get("/__orvane/bootstrap");
  EXPECT_EQ(local.Status, 200);
  EXPECT_EQ(local.Body, R"({"ok":true,"protocol":"2","NetBarId":"STORE_01","cashier_url":")" +
                            LocalStartUrl(Config().WebPort) + R"(","server_url":")" + Origin() + R"("})");

  const THttpResponse remote = Gateway->Inject(kLanPeer, "GET", "/__orvane/bootstrap");
  EXPECT_EQ(remote.Status, 403);
  EXPECT_EQ(remote.Body, R"({"ok":false,"error":"收银端引导接口只允许本机访问"})");
  EXPECT_EQ(Gateway->LogLines("BOOTSTRAP_NON_LOOPBACK_REJECTED", kLanPeer), 1u);

  Gateway->Server->StoreProfile().Set("");
  EXPECT_EQ(Client().Get("/__orvane/bootstrap").Status, 503);
}

// The configured port, not the one bound: a server that is never started keeps the
// default 58001 without taking it.
TEST(CashierBootstrapTest, NamesTheLocalStartPageOnTheConfiguredPort) {
  // The origin in the profile comes out in lower case, with the default port 443 and the trailing
  // slash dropped. The lower-case store in the profile is still reported as the configured
  // STORE_01.
  TTempDir dir;
  TOrvaneConfig config = GatewayTestConfig();
  config.WebPort = 58001;
  TOrvane server(config, dir.Path());
  server.StoreProfile().Set(R"({"confirmed":true,"store":"store_01","web_origin":"https://Shop.Example.test:443/"})");
  THttpConnection connection;
  connection.PeerIP = "127.0.0.1";
  THttpRequest request;
  request.Method = "GET";
  request.Target = request.Path = "/__orvane/bootstrap";
  request.Connection = &connection;
  THttpResponse response;

  // Route is called directly on a request whose connection reports a loopback peer, so no socket
  // is used.
  server.Route(request, response);

  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(
      response.Body,
      R"({"ok":true,"protocol":"2","NetBarId":"STORE_01","cashier_url":"http://127.0.0.1:58001/__orvane/start","server_url":"https://shop.example.test"})");
}

TEST_F(CashierEntryTest, EntryAndRootNameTheShopOfTheConfirmedOrigin) {
  // The shop URL is the confirmed origin plus /shop with the configured store id. /entry, its two
  // aliases and HEAD all answer alike.
  const std::string shop = Origin() + "/shop?NetBarId=STORE_01";
  const TLanAnswer entry = Client().Get("/entry");
  EXPECT_EQ(entry.Status, 200);
  ExpectStandardJsonHeaders(entry);
  EXPECT_EQ(entry.Body, R"({"ok":true,"NetBarId":"STORE_01","entry_url":")" + shop + R"(","port":)" +
                            std::to_string(Config().WebPort) + "}");
  for (const char* path : {"/__orvane/entry", "/__gateway/entry"}) EXPECT_EQ(Client().Get(path).Body, entry.Body);
  EXPECT_EQ(Client().Head("/__gateway/entry").Status, 200);

  const TLanAnswer root = Client().Get("/");
  EXPECT_EQ(root.Status, 302);
  EXPECT_EQ(root.Header("Location"), shop);
  EXPECT_EQ(root.Header("Cache-Control"), "no-store");
  EXPECT_EQ(root.Body, "正在进入本店中央 HTTPS 商城");
  EXPECT_EQ(Client().Head("/").Header("Location"), shop);
  const THttpResponse lanRoot = Gateway->Inject(kLanPeer, "GET", "/");
  // A LAN peer asking for the root is also redirected to the shop.
  EXPECT_EQ(lanRoot.Status, 302) << "any private peer";

  // A profile confirmed for another store makes both /entry and "/" answer pending.
  Gateway->Server->StoreProfile().Set(R"({"confirmed":true,"store":"OTHER","web_origin":")" + Origin() + "\"}");
  for (const char* path : {"/entry", "/"}) {
    const TLanAnswer pending = Client().Get(path);
    EXPECT_EQ(pending.Status, 503) << path;
    EXPECT_EQ(pending.Header("Retry-After"), "3");
    EXPECT_EQ(pending.Body, kOriginPendingBody);
  }
  // /entry accepts only GET and HEAD, so POST gets 405.
  EXPECT_EQ(Client().Post("/entry", "{}").Status, 405);
}

}  // namespace
