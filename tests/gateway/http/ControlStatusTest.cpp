// The loopback endpoints: the signed control status read by the control centre and the
// health check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "tests/gateway/http/GatewayTestServer.h"

namespace {

// Every authorization refusal in this file gets this exact body, whether the cause is the clock, a
// member, the signature or a replay, so a caller cannot tell them apart.
constexpr const char* kAuthorizationFailed = R"({"ok":false,"error":"control authorization failed"})";

class ControlStatusTest : public ::testing::Test {
 protected:
  // Constructed before Gateway because members are built in declaration order. Advancing it by
  // 5500 ms later shows up as uptime_seconds 5, truncated.
  TManualClock Clock;
  TGatewayTestServer Gateway;
  const std::string& Secret() const { return Gateway.Config.BackendClientSecret; }
  // Each request is signed with the gateway's own configured secret through ControlPost.
  TLanAnswer Send(const std::string& body) { return Gateway.Client().Send(ControlPost(body, Secret())); }
  // Only the timestamp is moved. The nonce comes fresh from the default TRequestStamp, so repeated
  // calls are never refused as replays.
  TRequestStamp StampAt(int64_t offsetSeconds) {
    TRequestStamp stamp;
    stamp.Ts = UnixNow() + offsetSeconds;
    return stamp;
  }
};

}  // namespace

TEST_F(ControlStatusTest, AGoodRequestIsAnsweredSignedWithItsMembersInOrder) {
  // The spaces and CRLF around the version must be trimmed away; the answer carries "2.4.1".
  Gateway.Dir.Write("Orvane.version", "  2.4.1\r\n");
  Clock.Advance(std::chrono::milliseconds(5500));
  const TRequestStamp stamp;
  const TLanAnswer answer = Send(ControlBody(stamp, 3, "PC-0"));
  ASSERT_EQ(answer.Status, 200) << answer.Raw;
  ExpectStandardJsonHeaders(answer);
  EXPECT_TRUE(HasControlSignature(answer, Secret())) << answer.Raw;
  // The whole leading part is compared text for text, which pins member order and formatting: the
  // echoed nonce, the process id, uptime 5 from 5.5 s, and listen with the configured port 0.
  const std::string head = R"({"ok":true,"schema":"shop-control-v1","nonce":")" + stamp.Nonce + R"(","pid":)" +
                           std::to_string(::getpid()) +
                           R"(,"version":"2.4.1","uptime_seconds":5,"store":"STORE_01","listen":"127.0.0.1:0",)";
  EXPECT_TRUE(answer.Body.starts_with(head + R"("instance":{"state":"unknown")")) << answer.Body;
  const TJsonValue parsed = ParseJson(answer.Body);
  std::vector<std::string> names;
  for (const auto& member : parsed.Members()) names.push_back(member.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ok", "schema", "nonce", "pid", "version", "uptime_seconds", "store",
                                             "listen", "instance", "machines"}));
  ASSERT_NE(parsed.GetObject("machines"), nullptr);
  EXPECT_EQ(parsed.GetObject("machines")->GetInt64("total"), 0);

  // Without a version file the version is empty; "page" and "query" may be left out.
  std::filesystem::remove(Gateway.Dir / "Orvane.version");
  // This body has only schema, nonce and ts, yet is still answered 200.
  const TRequestStamp bare;
  const std::string body =
      R"({"schema":"shop-control-v1","nonce":")" + bare.Nonce + R"(","ts":)" + std::to_string(bare.Ts) + "}";
  const TLanAnswer second = Send(body);
  ASSERT_EQ(second.Status, 200) << second.Raw;
  EXPECT_NE(second.Body.find(R"("version":"",)"), std::string::npos) << second.Body;
}

TEST_F(ControlStatusTest, TheTimeStampMayDifferByThirtySeconds) {
  // Exactly 30 seconds either way is accepted and 31 is refused, so the window is inclusive.
  for (int64_t offset : {-30, 30}) EXPECT_EQ(Send(ControlBody(StampAt(offset))).Status, 200) << offset;
  for (int64_t offset : {-31, 31}) {
    const TLanAnswer refused = Send(ControlBody(StampAt(offset)));
    EXPECT_EQ(refused.Status, 401) << offset;
    EXPECT_EQ(refused.Body, kAuthorizationFailed);
  }
}

TEST_F(ControlStatusTest, MalformedMembersAreRefusedAsUnauthorized) {
  struct TCase {
    const char* Name;
    std::string Body;
  };
  const TRequestStamp stamp;
  const std::string ts = std::to_string(stamp.Ts);
  // Builds an otherwise valid body, so that only the nonce is wrong.
  const auto withNonce = [&](const std::string& nonce) {
    return R"({"schema":"shop-control-v1","nonce":")" + nonce + R"(","ts":)" + ts + R"(,"page":1,"query":""})";
  };
  // Each body breaks a single rule: the nonce must be 32 lower-case hex characters without
  // hyphens, page must be a number from 1 to 100000, query at most 80 characters, ts a number, the
  // schema exact and the body a JSON object. All of them answer 401, not 400.
  const TCase cases[] = {
      {"upper-case nonce", withNonce(UpperAscii(NewGuidHex()))},
      {"nonce of 31", withNonce(NewGuidHex().substr(1))},
      {"hyphenated nonce", withNonce(NewGuid())},
      {"page 0", ControlBody(stamp, 0)},
      {"page 100001", ControlBody(TRequestStamp{}, 100001)},
      {"query of 81", ControlBody(TRequestStamp{}, 1, std::string(81, 'q'))},
      {"page as text",
       R"({"schema":"shop-control-v1","nonce":")" + NewGuidHex() + R"(","ts":)" + ts + R"(,"page":"1"})"},
      {"ts as text", R"({"schema":"shop-control-v1","nonce":")" + NewGuidHex() + R"(","ts":")" + ts + R"("})"},
      {"other schema", R"({"schema":"shop-control-v2","nonce":")" + NewGuidHex() + R"(","ts":)" + ts + "}"},
      {"not an object", "[1]"},
      {"not JSON", "schema=shop-control-v1"},
  };
  for (const TCase& c : cases) {
    const TLanAnswer answer = Send(c.Body);
    EXPECT_EQ(answer.Status, 401) << c.Name;
    EXPECT_EQ(answer.Body, kAuthorizationFailed) << c.Name;
  }
  // The limits themselves are accepted; a query counts characters, not bytes.
  EXPECT_EQ(Send(ControlBody(TRequestStamp{}, 100000, std::string(80, 'q'))).Status, 200);
  std::string wide;
  // 80 copies of a multi-byte character take more than 80 bytes, yet pass because the query limit
  // counts characters.
  for (int i = 0; i < 80; ++i) wide += "机";
  EXPECT_EQ(Send(ControlBody(TRequestStamp{}, 1, wide)).Status, 200);
}

TEST_F(ControlStatusTest, TheSignatureIsComparedAsSentAndAReplayIsRefused) {
  const std::string body = ControlBody();
  TLanRequest upper = ControlPost(body, Secret());
  // The signature is the last header. Changing it to upper case makes it fail, unlike the cloud
  // answer check, so control signatures are compared exactly as sent.
  upper.Headers.back().second = UpperAscii(upper.Headers.back().second);
  EXPECT_EQ(Gateway.Client().Send(upper).Status, 401);
  TLanRequest wrongKey = ControlPost(body, Secret() + "x");
  EXPECT_EQ(Gateway.Client().Send(wrongKey).Status, 401);
  TLanRequest missing = ControlPost(body, Secret());
  missing.Headers.pop_back();
  EXPECT_EQ(Gateway.Client().Send(missing).Status, 401);

  // None of the three refused attempts recorded the nonce, because nonces are stored only after
  // the signature holds. The same body is therefore first accepted and only then refused as a
  // replay.
  EXPECT_EQ(Send(body).Status, 200) << "the refused attempts did not record the nonce";
  const TLanAnswer replay = Send(body);
  EXPECT_EQ(replay.Status, 401);
  EXPECT_EQ(replay.Body, kAuthorizationFailed);
}

TEST_F(ControlStatusTest, UnreadableBodiesAreInvalidRequests) {
  // These bytes are not valid UTF-8. An unreadable body is answered 400 with its own error, not
  // the 401 of an authorization failure.
  const TLanAnswer badUtf8 = Send("{\"schema\":\"\xC0\xAF\"}");
  EXPECT_EQ(badUtf8.Status, 400);
  EXPECT_EQ(badUtf8.Body, R"({"ok":false,"error":"invalid control request"})");
  // One byte past 16384 is also an invalid request.
  EXPECT_EQ(Send(std::string(16385, ' ')).Status, 400);
  ExpectStandardJsonHeaders(badUtf8);
}

TEST_F(ControlStatusTest, OnlyAPostFromTheGatewayPcWithinItsBudgetIsRead) {
  // Peers other than loopback are injected, because they cannot connect from here. They get 403
  // with no-store and produce no REQUEST_NON_PRIVATE_REJECTED line.
  for (const char* peer : {"192.168.1.20", "8.8.8.8"}) {
    const THttpResponse refused = Gateway.Inject(peer, "POST", "/__gateway/control-status");
    EXPECT_EQ(refused.Status, 403) << peer;
    EXPECT_EQ(refused.Body, R"({"ok":false,"error":"loopback required"})");
    EXPECT_EQ(refused.Headers.Value("Cache-Control"), "no-store");
  }
  EXPECT_EQ(Gateway.LogText().find("REQUEST_NON_PRIVATE_REJECTED"), std::string::npos);

  const TLanAnswer get = Gateway.Client().Get("/__gateway/control-status");
  EXPECT_EQ(get.Status, 405);
  EXPECT_EQ(get.Body, R"({"ok":false,"error":"POST required"})");

  // The budget counts from the method check on.
  for (int i = 0; i < 120; ++i)
    ASSERT_NE(Gateway.Inject("127.0.0.1", "POST", "/__gateway/control-status").Status, 429) << i;
  // The 120 unsigned posts above used up the budget even though each was refused later on. The
  // 121st request, this time validly signed, is refused with 429.
  const TLanAnswer limited = Send(ControlBody());
  EXPECT_EQ(limited.Status, 429);
  EXPECT_EQ(limited.Body, R"({"ok":false,"error":"control rate limit"})");
  EXPECT_EQ(Gateway.Client().From("127.0.0.7").Get("/__gateway/control-status").Status, 403)
      << "127.0.0.7 is not the loopback address";
}

// With a 31-character secret even a correctly signed request fails, while 32 characters are
// accepted.
TEST(ControlStatusSecretTest, AShortSecretMakesEveryRequestFail) {
  TOrvaneConfig config = GatewayTestConfig();
  config.BackendClientSecret = std::string(31, 's');
  TGatewayTestServer gateway(config);
  EXPECT_EQ(gateway.Client().Send(ControlPost(ControlBody(), config.BackendClientSecret)).Status, 401);
  config.BackendClientSecret = std::string(32, 's');
  TGatewayTestServer longer(config);
  EXPECT_EQ(longer.Client().Send(ControlPost(ControlBody(), config.BackendClientSecret)).Status, 200);
}

TEST(HealthTest, TheGatewayPcReadsTheHealthAnswer) {
  TGatewayTestServer gateway;
  for (const char* path : {"/__orvane/health", "/__gateway/health"}) {
    const TLanAnswer answer = gateway.Client().Get(path);
    EXPECT_EQ(answer.Status, 200) << path;
    // Both paths give the same answer. The port shown is the configured 0, not the port actually
    // bound.
    EXPECT_TRUE(answer.Body.starts_with(R"({"ok":true,"protocol":"2","NetBarId":"STORE_01","port":0,"instance":{)"))
        << answer.Body;
    ExpectStandardJsonHeaders(answer);
  }
  // HEAD gets status 200 with an empty body, and POST gets 405.
  const TLanAnswer head = gateway.Client().Head("/__orvane/health");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(gateway.Client().Post("/__orvane/health", "{}").Status, 405);

  // A LAN peer and another loopback address are both refused, each with 403.
  const THttpResponse lan = gateway.Inject("192.168.1.20", "GET", "/__gateway/health");
  EXPECT_EQ(lan.Status, 403);
  EXPECT_EQ(lan.Body, R"({"ok":false,"error":"健康检查只允许本机访问"})");
  EXPECT_EQ(gateway.Client().From("127.0.0.8").Get("/__orvane/health").Status, 403);
}
