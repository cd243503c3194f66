// The route handler: the network filter, the request budgets and their 429 answers, the
// route table's fall-through answers, case-insensitive paths, the web cache's routes while
// no cache exists, and the standard headers.
#include <gtest/gtest.h>

#include <string>

#include "core/uClock.h"
#include "core/uText.h"
#include "tests/gateway/http/GatewayTestServer.h"

namespace {

// Drives the gateway's request handler through TGatewayTestServer, either by injecting a raw
// request from a named peer address or through a LAN client, and checks status, body, headers and
// the event log. Each test builds its own server. Tests that depend on budget windows create a
// TManualClock, and advancing it moves the server into a new window. The cache routes exist only
// when CacheEnabled is set, which CacheConfig adds on top of GatewayTestConfig, and until a
// confirmed store profile is set they answer the origin-pending body.
constexpr const char* kNotFound = R"({"ok":false,"error":"接口不存在"})";
constexpr const char* kTooMany = R"({"ok":false,"error":"请求过于频繁，请稍后重试"})";
constexpr const char* kOriginPending =
    R"({"ok":false,"retryable":true,"retry_after":3,"error":"正在核实本店网站地址，请稍后重试"})";

TOrvaneConfig CacheConfig() {
  TOrvaneConfig config = GatewayTestConfig();
  config.CacheEnabled = true;
  return config;
}

}  // namespace

TEST(RoutesTest, APublicPeerIsRefusedAndLoggedOnce) {
  TGatewayTestServer gateway;
  const THttpResponse answer = gateway.Inject("8.8.8.8", "GET", "/getClient");
  EXPECT_EQ(answer.Status, 403);
  EXPECT_EQ(answer.Body, R"({"ok":false,"error":"只允许本机或局域网客户端访问"})");
  EXPECT_EQ(answer.Headers.Value("X-Orvane-Protocol"), "2");
  EXPECT_EQ(gateway.LogLines("REQUEST_NON_PRIVATE_REJECTED", "8.8.8.8"), 1u);
  EXPECT_NE(gateway.LogText().find("\tREQUEST_NON_PRIVATE_REJECTED\t8.8.8.8\t\t/getClient\r\n"), std::string::npos)
      << gateway.LogText();
  // Private peers pass the filter.
  for (const char* peer : {"192.168.1.20", "::ffff:172.16.0.1", "169.254.1.1"})
    EXPECT_EQ(gateway.Inject(peer, "GET", "/nothing").Status, 404) << peer;
  EXPECT_EQ(gateway.Inject("172.32.0.1", "GET", "/nothing").Status, 403);
}

TEST(RoutesTest, UnservedPathsAnswer404ForGetAndHeadAnd405Otherwise) {
  TGatewayTestServer gateway;
  const TLanClient client = gateway.Client();
  const TLanAnswer get = client.Get("/no-such-route?x=1");
  EXPECT_EQ(get.Status, 404);
  EXPECT_EQ(get.Body, kNotFound);
  ExpectStandardJsonHeaders(get);

  // /getClient is served for GET and POST only; HEAD "/" is answered like GET "/".
  const TLanAnswer head = client.Head("/getClient");
  // HEAD on a path served only for GET and POST falls through to 404 like an unknown path, with an
  // empty body but the same JSON headers.
  EXPECT_EQ(head.Status, 404);
  EXPECT_EQ(head.Body, "");
  ExpectStandardJsonHeaders(head);
  const TLanAnswer headRoot = client.Head("/");
  EXPECT_EQ(headRoot.Status, client.Get("/").Status);
  EXPECT_EQ(headRoot.Body, "");
  TLanRequest put;
  put.Method = "PUT";
  put.Target = "/register";
  const TLanAnswer refused = client.Send(put);
  // A method other than GET or HEAD on a path with no route for it gets 405, here PUT on
  // /register.
  EXPECT_EQ(refused.Status, 405);
  EXPECT_EQ(refused.Body, R"({"ok":false,"error":"不支持此请求方法"})");
  ExpectStandardJsonHeaders(refused);
}

// The route prefix, the rest of the path and the method all match without regard to case, so a
// lower-case "get" still reaches the health route.
TEST(RoutesTest, PathsCompareWithoutRegardToCase) {
  TGatewayTestServer gateway(CacheConfig());
  const TLanClient client = gateway.Client();
  EXPECT_EQ(client.Get("/__ORVANE/Health").Status, 200);
  // With the cache enabled but no profile set, the upper-case cache path answers the
  // origin-pending body, which shows the route was matched.
  EXPECT_EQ(client.Get("/CACHE?u=%2FAssets%2Fapp.js").Body, kOriginPending);
  EXPECT_EQ(client.Get("/__Gateway/Cache-Stats").Body, kOriginPending);
  EXPECT_EQ(gateway.Inject("127.0.0.1", "get", "/__gateway/HEALTH").Status, 200);
}

// Without CacheEnabled the cache paths fall through, so GET gets 404 and POST gets 405, as for any
// unknown path.
TEST(RoutesTest, WithTheCacheOffItsPathsAreOrdinaryPaths) {
  TGatewayTestServer gateway;
  const TLanClient client = gateway.Client();
  EXPECT_EQ(client.Get("/cache?u=%2F").Status, 404);
  EXPECT_EQ(client.Get("/__gateway/cache-stats").Status, 404);
  EXPECT_EQ(client.Post("/__gateway/cache-stats", "{}").Status, 405);
}

TEST(RoutesTest, TheCacheRoutesWaitForTheStoreOriginAndRefuseWhatIsNotCached) {
  TGatewayTestServer gateway(CacheConfig());
  const TLanClient client = gateway.Client();
  // No profile has been set yet, so the route answers 503 with Retry-After 3, the same value as
  // retry_after in the body.
  const TLanAnswer pending = client.Get("/cache?u=%2FAssets%2Fapp.js");
  EXPECT_EQ(pending.Status, 503);
  EXPECT_EQ(pending.Header("Retry-After"), "3");
  EXPECT_EQ(pending.Body, kOriginPending);
  ExpectStandardJsonHeaders(pending);

  // Once a confirmed profile is set, the route goes on to check the requested path; the mixed-case
  // origin is accepted.
  gateway.Server->StoreProfile().Set(
      R"({"confirmed":true,"store":"store_01","web_origin":"https://Shop.Example.COM"})");
  // A path the cache never keeps is refused before anything is fetched.
  const TLanAnswer refused = client.Get("/cache?u=%2F");
  EXPECT_EQ(refused.Status, 400);
  EXPECT_EQ(refused.Body, R"({"ok":false,"error":"这个地址不经网关缓存"})");
  // From the default client, statistics answer 200 once the origin is known.
  EXPECT_EQ(client.Get("/__gateway/cache-stats").Status, 200);

  // Statistics are for the gateway PC only; other peers see an ordinary path.
  EXPECT_EQ(gateway.Inject("192.168.1.20", "GET", "/__gateway/cache-stats").Status, 404);
  EXPECT_EQ(gateway.Inject("192.168.1.20", "POST", "/__gateway/cache-stats").Status, 405);
  // The cache's own budget replaces the "all:" budget.
  EXPECT_EQ(gateway.Inject("192.168.1.20", "GET", "/cache").Status, 400);
  EXPECT_EQ(gateway.LogLines("REQUEST_RATE_LIMITED", "192.168.1.20"), 0u);
}

// With the general budget at 5 a minute, 20000 cache requests still pass because the cache route
// has its own budget; the 20001st is refused.
TEST(RoutesTest, TheCacheBudgetIsTwentyThousandAMinute) {
  TManualClock clock;
  TOrvaneConfig config = CacheConfig();
  config.RequestsPerMinute = 5;
  TGatewayTestServer gateway(config);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(gateway.Inject("192.168.1.20", "GET", "/cache").Status, 400) << i;
  const THttpResponse refused = gateway.Inject("192.168.1.20", "GET", "/cache");
  // The cache refusal uses the same 429 body and a Retry-After of 60, yet writes no
  // REQUEST_RATE_LIMITED line.
  EXPECT_EQ(refused.Status, 429);
  EXPECT_EQ(refused.Body, kTooMany);
  EXPECT_EQ(refused.Headers.Value("Retry-After"), "60");
  EXPECT_EQ(gateway.LogLines("REQUEST_RATE_LIMITED", "192.168.1.20"), 0u);
  EXPECT_EQ(gateway.Inject("192.168.1.20", "GET", "/other").Status, 404) << "the all: budget is untouched";
}

// A flood of refusals leaves one line per peer and path a minute; the next one counts
// the refusals in between.
TEST(RoutesTest, RefusalFloodLogsOneLinePerPeerAndPathAMinute) {
  TManualClock clock;
  TOrvaneConfig config = GatewayTestConfig();
  config.RequestsPerMinute = 5;
  TGatewayTestServer gateway(config);
  // One peer sends 3000 requests alternating /b and /a against a limit of 5; i = 0..4 pass and the
  // other 2995 are refused. Only the first refusal on /a and the first on /b are logged, giving 2
  // lines; the remaining 1497 /a refusals are counted as suppressed.
  for (int i = 0; i < 3000; ++i) gateway.Inject("192.168.1.20", "GET", i % 2 ? "/a" : "/b");
  EXPECT_EQ(gateway.LogLines("REQUEST_RATE_LIMITED", "192.168.1.20"), 2u);
  // A minute later the budget window and the log's per-path minute both restart, so the sixth /a
  // request is logged with the suppressed count.
  clock.Advance(std::chrono::seconds(60));
  for (int i = 0; i < 6; ++i) gateway.Inject("192.168.1.20", "GET", "/a");
  EXPECT_EQ(gateway.LogLines("REQUEST_RATE_LIMITED", "192.168.1.20"), 3u);
  EXPECT_NE(gateway.LogText().find("\tREQUEST_RATE_LIMITED\t192.168.1.20\t\t/a suppressed=1497\r\n"), std::string::npos)
      << gateway.LogText();
}

TEST(RoutesTest, TheRequestAfterTheBudgetIsRefusedWith429AndSignedWhereTheSeatChecks) {
  TManualClock clock;
  TGatewayTestServer gateway;
  const std::string& key = gateway.Config.GatewayAccessKey;
  const TLanClient seat = gateway.Client("127.0.0.5");
  // The test configuration admits 1200 requests a minute from one peer, so all of these get the
  // ordinary 404.
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(seat.Get("/x").Status, 404) << i;

  const TLanAnswer plain = seat.Get("/x");
  EXPECT_EQ(plain.Status, 429);
  EXPECT_EQ(plain.Header("Retry-After"), "60");
  EXPECT_EQ(plain.Body, kTooMany);
  // A plain path gets an unsigned 429 and one log line for the peer.
  EXPECT_FALSE(plain.Headers.Has("X-Gateway-Response-Signature"));
  ExpectStandardJsonHeaders(plain);
  EXPECT_EQ(gateway.LogLines("REQUEST_RATE_LIMITED", "127.0.0.5"), 1u);

  const TRequestStamp post;
  // A refused seat POST to /getClient is still signed with the gateway key over the request's own
  // nonce.
  const TLanAnswer client = seat.Send(SeatPost("/getClient", key, TJsonValue::Object(), post));
  EXPECT_EQ(client.Status, 429);
  EXPECT_EQ(client.Body, kTooMany);
  EXPECT_TRUE(HasResponseSignature(client, "X-Gateway-Response-Signature", key, post.Nonce)) << client.Raw;

  TRequestStamp get;
  get.Nonce = UpperAscii(get.Nonce);  // signed as sent; the answer uses the lower-case form
  const TLanAnswer clientGet = seat.Send(SeatGet(key, get));
  EXPECT_TRUE(HasResponseSignature(clientGet, "X-Gateway-Response-Signature", key, LowerAscii(get.Nonce)));

  const TRequestStamp diagnostic;
  // /gameDiagnostic refusals use their own retrying body instead of the plain 429 body, and are
  // still signed.
  const TLanAnswer diagnosticAnswer = seat.Send(SeatPost("/gameDiagnostic", key, TJsonValue::Object(), diagnostic));
  EXPECT_EQ(diagnosticAnswer.Body,
            R"({"ok":false,"status":"retrying","retryable":true,"message":"采集情况上报过于频繁，请稍后重试"})");
  EXPECT_TRUE(HasResponseSignature(diagnosticAnswer, "X-Gateway-Response-Signature", key, diagnostic.Nonce));

  // A game read's nonce is read from a body up to its own, larger limit.
  TJsonValue large = TJsonValue::Object();
  large.Add("padding", TJsonValue::String(std::string(100000, 'p')));
  const TRequestStamp read;
  // The refusal uses a game-read retrying body instead of the plain 429 body.
  const TLanAnswer readAnswer = seat.Send(SeatPost("/gameRead", key, large, read));
  EXPECT_EQ(readAnswer.Body,
            R"({"ok":false,"status":"retrying","retryable":true,"message":"战绩查询过于频繁，请稍后重试"})");
  EXPECT_TRUE(HasResponseSignature(readAnswer, "X-Gateway-Response-Signature", key, read.Nonce));

  // A refused /relayNotice from the seat carries no signature header.
  const TLanAnswer unsignedPost = seat.Send(SeatPost("/relayNotice", key));
  EXPECT_EQ(unsignedPost.Status, 429);
  EXPECT_FALSE(unsignedPost.Headers.Has("X-Gateway-Response-Signature"));

  // Another peer has its own budget; a new window opens after a minute.
  EXPECT_EQ(gateway.Client("127.0.0.6").Get("/x").Status, 404);
  // Exactly 60000 ms after the window opened, the first peer gets a fresh budget.
  clock.Advance(std::chrono::milliseconds(60000));
  EXPECT_EQ(seat.Get("/x").Status, 404);
}

// With an empty gateway key and a budget of 1, the seat's refusal gets no signature header because
// there is no key to sign with.
TEST(RoutesTest, WithoutAGatewayKeyTheSeatRefusalIsUnsigned) {
  TManualClock clock;
  TOrvaneConfig config = GatewayTestConfig();
  config.GatewayAccessKey = "";
  config.RequestsPerMinute = 1;
  TGatewayTestServer gateway(config);
  const TLanClient seat = gateway.Client();
  // This first request uses up the single allowed request.
  EXPECT_EQ(seat.Get("/x").Status, 404);
  const TLanAnswer refused = seat.Send(SeatGet("unused"));
  EXPECT_EQ(refused.Status, 429);
  EXPECT_FALSE(refused.Headers.Has("X-Gateway-Response-Signature"));
}
