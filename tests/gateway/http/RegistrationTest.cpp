// Seat registration (/register) and the seat's first question (/getClient), over real HTTP
// to the gateway on loopback and real HTTPS from the gateway to the mock cloud.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "gateway/http/uClientRegistration.h"
#include "gateway/presence/uPresenceMonitor.h"
#include "tests/gateway/http/CloudGatewayFixture.h"

namespace {

using namespace std::chrono_literals;

// Path of the cloud's register endpoint that the gateway calls, used both to queue answers and to
// count calls.
constexpr const char* kRegisterPath = "/shop/pc/register";
// The gateway signs its answers to seats in this header, keyed by the access key and the request
// nonce.
constexpr const char* kSeatResponseHeader = "X-Gateway-Response-Signature";

class RegistrationTest : public CloudGatewayTest {
 protected:
  // The seat's registration members before "ts" and "nonce".
  static TJsonValue Seat(const std::string& computer = "PC-01", const std::string& ip = "127.0.0.1",
                         const std::string& mac = "") {
    // The members are added in this order; the forwarded body later shows how the gateway reorders
    // them.
    TJsonValue seat = TJsonValue::Object();
    seat.Add("computer", TJsonValue::String(computer));
    seat.Add("ip", TJsonValue::String(ip));
    seat.Add("mac", TJsonValue::String(mac));
    return seat;
  }

  TLanAnswer Register(TJsonValue seat, const TRequestStamp& stamp = {}) const {
    // SeatPost adds ts and nonce from the stamp and signs with the gateway access key.
    return Client().Send(SeatPost("/register", Config().GatewayAccessKey, std::move(seat), stamp));
  }

  // A cloud answer accepting the seat with a shop entry at `path` on `origin`.
  TMockAnswer Accepting(const std::string& origin, const std::string& path = "/shop?NetBarId=STORE_01",
                        const std::string& store = "STORE_01") const {
    // protocol "cloud-9" and server_url are there to show the gateway replaces them. The relayed
    // answer carries protocol "2" and the store's origin instead.
    TJsonValue body = TJsonValue::Object();
    body.Add("ok", TJsonValue::Boolean(true));
    body.Add("protocol", TJsonValue::String("cloud-9"));
    body.Add("entry_url", TJsonValue::String(origin + path));
    body.Add("store", TJsonValue::String(store));
    body.Add("web_origin", TJsonValue::String(origin));
    body.Add("server_url", TJsonValue::String("https://elsewhere.invalid"));
    body.Add("seat_no", TJsonValue::Int(17));
    return {.Status = 200, .Body = WriteJson(body)};
  }

  bool SignedFor(const TLanAnswer& answer, const TRequestStamp& stamp) const {
    // True only if the answer carries the seat response signature for this request's nonce.
    return HasResponseSignature(answer, kSeatResponseHeader, Config().GatewayAccessKey, stamp.Nonce);
  }

  // Counts only register calls that actually reached the cloud; hello calls are excluded.
  size_t CloudCalls() const { return Cloud.RequestsTo(kRegisterPath).size(); }
};

TEST_F(RegistrationTest, AcceptedRegistrationIsRelayedRewrittenSignedLoggedAndCountsAsHeartbeat) {
  Cloud.QueueAnswer(kRegisterPath, Accepting(Origin()));
  TJsonValue seat = Seat("  PC-01 ", "127.0.0.1", "aa-bb-cc-dd-ee-ff");
  // The seat's own store has to be replaced, and an extra member such as version is passed on.
  seat.Add("store", TJsonValue::String("SOMEONE_ELSE"));
  seat.Add("version", TJsonValue::String("3.1.4"));
  const TRequestStamp stamp;

  const TLanAnswer answer = Register(seat, stamp);

  ASSERT_EQ(answer.Status, 200) << answer.Raw;
  ExpectStandardJsonHeaders(answer);
  EXPECT_TRUE(SignedFor(answer, stamp));
  // The relayed body keeps the cloud's entry_url, store, web_origin and seat_no, then adds
  // protocol "2" and server_url set to the origin. Both cloud values are dropped.
  EXPECT_EQ(answer.Body, R"({"ok":true,"entry_url":")" + Origin() +
                             R"(/shop?NetBarId=STORE_01","store":"STORE_01","web_origin":")" + Origin() +
                             R"(","seat_no":17,"protocol":"2","server_url":")" + Origin() + R"("})");

  const std::vector<TMockRequest> calls = Cloud.RequestsTo(kRegisterPath);
  ASSERT_EQ(calls.size(), 1u);
  const TMockRequest& call = calls.front();
  // The computer name is sent untrimmed and the MAC as given. ip and store are removed from their
  // places and appended last, store taken from the config and ip from the connection.
  EXPECT_EQ(call.Body, R"({"computer":"  PC-01 ","mac":"aa-bb-cc-dd-ee-ff","version":"3.1.4","ts":)" +
                           std::to_string(stamp.Ts) + R"(,"nonce":")" + stamp.Nonce +
                           R"(","store":"STORE_01","ip":"127.0.0.1"})")
      << "the seat's own store is replaced, the observed address appended";
  // The cloud signature covers these exact forwarded bytes.
  EXPECT_EQ(call.Headers.Value("X-PC-Signature"), SignHex(call.Body, Config().BackendClientSecret));
  EXPECT_EQ(call.Headers.Value("X-VX-Cashier-Gateway"), "STORE_01");
  EXPECT_EQ(call.Headers.Value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(call.Headers.Value("Accept"), "application/json");
  EXPECT_EQ(call.Headers.Value("User-Agent"), "Orvane/1.0");

  EXPECT_EQ(Gateway->LogLines("REGISTER_ACCEPTED", "127.0.0.1"), 1u);
  // The log, however, shows the trimmed name and the MAC in upper case without separators.
  EXPECT_NE(Gateway->LogText().find("\tPC-01\tstore=STORE_01; mac=AABBCCDDEEFF"), std::string::npos)
      << Gateway->LogText();
  // Presence is looked up in lower case. A registration counts as a heartbeat but sets neither
  // input nor lock-screen.
  const std::optional<TPresenceRec> machine = Gateway->Server->Presence().Machine("pc-01");
  ASSERT_TRUE(machine.has_value());
  EXPECT_EQ(machine->Computer, "PC-01");
  EXPECT_EQ(machine->IP, "127.0.0.1");
  EXPECT_EQ(machine->Mac, "AABBCCDDEEFF");
  EXPECT_FALSE(machine->HasInput);
  EXPECT_FALSE(machine->HasLockScr);
}

TEST_F(RegistrationTest, MacIsNormalisedBeforeItIsJudged) {
  struct TCase {
    const char* Mac;
    int Status;
    const char* Logged;
  } cases[] = {
      {"aa-bb-cc-dd-ee-ff", 200, "mac=AABBCCDDEEFF"},
      {"", 200, "mac="},
      {"aa-bb-cc", 400, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Mac);
    // An answer is queued for every case, but the refused MAC never calls the cloud, so
    // ClearScript drops the answer it left behind.
    Cloud.QueueAnswer(kRegisterPath, Accepting(Origin()));
    const TLanAnswer answer = Register(Seat("PC-01", "127.0.0.1", c.Mac));
    EXPECT_EQ(answer.Status, c.Status) << answer.Body;
    if (c.Logged) {
      EXPECT_NE(Gateway->LogText().find(std::string("store=STORE_01; ") + c.Logged + "\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(answer.Body, R"({"ok":false,"error":"MAC \u5730\u5740\u683C\u5F0F\u4E0D\u6B63\u786E"})");
    }
  }
  Cloud.ClearScript();
  EXPECT_EQ(CloudCalls(), 2u);
  EXPECT_EQ(Gateway->LogLines("REGISTER_INVALID", "127.0.0.1"), 1u);
}

TEST_F(RegistrationTest, ReportedAddressMustBeTheConnectionsAddress) {
  const TRequestStamp stamp;
  // The reported ip differs from the connection's. The gateway refuses with 403, signs and logs
  // the refusal, and never calls the cloud.
  const TLanAnswer answer = Register(Seat("PC-07", "192.168.1.20", "AABBCCDDEEFF"), stamp);

  EXPECT_EQ(answer.Status, 403);
  EXPECT_EQ(ParsedBody(answer.Body).GetString("error"),
            "客户机提交 IP（192.168.1.20）与实际连接来源 IP（127.0.0.1）不一致，拒绝登记");
  EXPECT_TRUE(SignedFor(answer, stamp));
  EXPECT_EQ(Gateway->LogLines("REGISTER_IP_MISMATCH", "127.0.0.1"), 1u);
  EXPECT_NE(Gateway->LogText().find("\tPC-07\treported_ip=192.168.1.20; mac=AABBCCDDEEFF"), std::string::npos);
  EXPECT_EQ(CloudCalls(), 0u);
}

// Each refusal before the cloud call, in the order the gateway checks; refusals before
// the nonce is known carry no response signature.
TEST_F(RegistrationTest, RefusalsBeforeTheCloudCall) {
  const std::string key = Config().GatewayAccessKey;
  const TRequestStamp used;
  Cloud.QueueAnswer(kRegisterPath, Accepting(Origin()));
  // The first use records this nonce, so the later "replay" case can reuse it.
  ASSERT_EQ(Register(Seat(), used).Status, 200) << "the first use of the nonce";
  const auto signedBody = [&](std::string body) {
    // Signs any raw body, so cases can send bodies that SeatPost cannot build.
    return SignedBodyPost("/register", std::move(body), "X-Gateway-Signature", key);
  };
  TLanRequest plainText = SeatPost("/register", key, Seat());
  // The first header is the content type and the last is the signature, so both can be replaced in
  // place.
  plainText.Headers.front().second = "text/plain";
  TLanRequest badSignature = SeatPost("/register", key, Seat());
  // A different value of the same length, so only the signature itself is wrong.
  badSignature.Headers.back().second = std::string(64, '0');
  // 301 seconds old, past the allowed difference.
  const TRequestStamp stale{UnixNow() - 301};

  // Cases are listed in the gateway's order of checks. Refusals before the nonce is judged are
  // unsigned, while the replay and missing-ip refusals are signed. A null Logged means no log line
  // is checked for that case.
  struct TCase {
    const char* Name;
    TLanRequest Request;
    int Status;
    std::string Error;
    bool Signed;
    const char* Logged;
  } cases[] = {
      {"content type", plainText, 400, "登记接口只接受 application/json", false, "REGISTER_INVALID"},
      {"empty body", signedBody(""), 400, "登记数据不能为空", false, "REGISTER_INVALID"},
      {"signature", badSignature, 401, "客户机登记签名无效", false, "REGISTER_UNAUTHORIZED"},
      {"not an object", signedBody("[1]"), 400, "登记数据不是有效 JSON 对象", false, "REGISTER_INVALID"},
      {"no computer", SeatPost("/register", key, Seat("   ")), 400, "计算机名称为空或过长", false, "REGISTER_INVALID"},
      {"long computer", SeatPost("/register", key, Seat(std::string(65, 'X'))), 400, "计算机名称为空或过长", false,
       "REGISTER_INVALID"},
      {"control char", SeatPost("/register", key, Seat("PC\n01")), 400, "计算机名称包含非法控制字符", false,
       "REGISTER_INVALID"},
      {"stale", SeatPost("/register", key, Seat(), stale), 400, "客户机时间与收银端相差超过 5 分钟", false,
       "REGISTER_INVALID"},
      {"nonce",
       signedBody(R"({"computer":"PC-01","ip":"127.0.0.1","ts":)" + std::to_string(UnixNow()) + R"(,"nonce":"xyz"})"),
       400, "登记随机数格式不正确", false, "REGISTER_INVALID"},
      {"replay", SeatPost("/register", key, Seat(), used), 403, "这次客户机登记请求已经使用过", true, nullptr},
      {"no ip", SeatPost("/register", key, Seat("PC-01", " ")), 403, "客户机未提交本机 IP，拒绝登记", true, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The search for the log line starts after the text that was already there, so only a line
    // written by this request counts.
    const std::string logBefore = c.Logged ? Gateway->LogText() : "";
    const TLanAnswer answer = Client().Send(c.Request);
    EXPECT_EQ(answer.Status, c.Status) << answer.Body;
    EXPECT_EQ(ParsedBody(answer.Body).GetString("error"), c.Error);
    EXPECT_EQ(answer.Headers.Has(kSeatResponseHeader), c.Signed);
    if (c.Logged) {
      EXPECT_NE(Gateway->LogText().find(std::string(c.Logged) + "\t127.0.0.1\t", logBefore.size()), std::string::npos);
    }
  }
  // Only the first registration reached the cloud; every refusal came first.
  EXPECT_EQ(CloudCalls(), 1u);
}

TEST_F(RegistrationTest, ShopEntryOffTheNamedOriginIsAnUpstreamFailureOfTheCircuit) {
  // Same port on another loopback address, so only the host differs from the origin.
  const std::string foreign = "https://127.0.0.3:" + std::to_string(Cloud.Port());
  const TMockAnswer answers[] = {
      Accepting(Origin(), "/shopping?NetBarId=STORE_01"),
      Accepting(Origin(), "/shop/../cashier"),
      [&] {
        TMockAnswer answer = Accepting(Origin());
        // Only entry_url moves to the foreign host; web_origin stays the confirmed origin.
        answer.Body = ReplaceAll(answer.Body, R"("entry_url":")" + Origin(), R"("entry_url":")" + foreign);
        return answer;
      }(),
      Accepting(Origin(), "/shop?NetBarId=STORE_01", "STORE_02"),
      {.Status = 200, .Body = "[]"},
  };
  // All five answers are queued first, then used one per registration, in order.
  for (const TMockAnswer& cloudAnswer : answers) Cloud.QueueAnswer(kRegisterPath, cloudAnswer);
  for (const TMockAnswer& cloudAnswer : answers) {
    SCOPED_TRACE(cloudAnswer.Body);
    const TRequestStamp stamp;
    const TLanAnswer answer = Register(Seat(), stamp);
    EXPECT_EQ(answer.Status, 502);
    EXPECT_TRUE(SignedFor(answer, stamp));
    // Four of the answers are well-formed JSON with an entry that does not match; the "[]" answer
    // fails as invalid JSON instead.
    const std::string reason =
        cloudAnswer.Body == "[]" ? "中央服务器返回了无效 JSON" : "中央服务器返回的门店入口不匹配";
    EXPECT_EQ(ParsedBody(answer.Body).GetString("error"), "无法完成中央 HTTPS 登记：" + reason);
  }
  EXPECT_EQ(CloudCalls(), 5u);

  // The sixth registration is refused with 503 at the gateway, and the count of cloud calls stays
  // at 5.
  const TLanAnswer refused = Register(Seat());
  EXPECT_EQ(refused.Status, 503) << "the fifth failure in a row opened the circuit";
  EXPECT_EQ(ParsedBody(refused.Body).GetString("error"), "中央服务器暂时不可用，请稍后重试");
  EXPECT_EQ(CloudCalls(), 5u);
  EXPECT_EQ(Gateway->LogLines("REGISTER_ACCEPTED", "127.0.0.1"), 0u);
}

TEST_F(RegistrationTest, CloudRefusalsPassThroughAndOnlyServerFaultsOpenTheCircuit) {
  const TMockAnswer unavailable{.Status = 503, .Body = "busy"};
  const TMockAnswer conflict{.Status = 409, .Body = R"({"ok":false,"error":"seat taken"})"};
  // The cloud answers four 503s, then a 409, then five more 503s.
  for (int i = 0; i < 4; ++i) Cloud.QueueAnswer(kRegisterPath, unavailable);
  Cloud.QueueAnswer(kRegisterPath, conflict);
  for (int i = 0; i < 5; ++i) Cloud.QueueAnswer(kRegisterPath, unavailable);

  for (int i = 0; i < 4; ++i) EXPECT_EQ(Register(Seat()).Status, 503);
  const TRequestStamp stamp;
  // A refusal from the cloud passes through with its status and body unchanged, signed for the
  // seat, and resets the failure count.
  const TLanAnswer passed = Register(Seat(), stamp);
  EXPECT_EQ(passed.Status, 409);
  EXPECT_EQ(passed.Body, conflict.Body);
  EXPECT_TRUE(SignedFor(passed, stamp));
  // Every upstream refusal is logged, the 503s too, which the final count of 10 shows.
  EXPECT_NE(Gateway->LogText().find("REGISTER_UPSTREAM_REJECTED\t127.0.0.1\tPC-01\thttp=409; mac="), std::string::npos);

  for (int i = 0; i < 5; ++i) {
    const TLanAnswer answer = Register(Seat());
    EXPECT_EQ(answer.Status, 503);
    EXPECT_EQ(answer.Body, "busy") << "the 409 reset the count, so these five reach the cloud";
  }
  EXPECT_EQ(CloudCalls(), 10u);
  // Five 503s in a row after the reset open the circuit. The next registration gets the gateway's
  // own 503 without calling the cloud.
  const TLanAnswer refused = Register(Seat());
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(ParsedBody(refused.Body).GetString("error"), "中央服务器暂时不可用，请稍后重试");
  EXPECT_EQ(CloudCalls(), 10u);
  EXPECT_EQ(Gateway->LogLines("REGISTER_UPSTREAM_REJECTED", "127.0.0.1"), 10u);
}

TEST_F(RegistrationTest, AnOversizedCloudAnswerIsAnUpstreamFailure) {
  // The opening of the JSON string plus 32768 fill bytes exceed the register answer limit, which
  // is reported as a 502.
  Cloud.QueueAnswer(kRegisterPath, {.Status = 200, .Body = "{\"pad\":\"", .FillBytes = 32768});
  const TLanAnswer answer = Register(Seat());
  EXPECT_EQ(answer.Status, 502);
  EXPECT_EQ(ParsedBody(answer.Body).GetString("error"), "无法完成中央 HTTPS 登记：中央服务器响应过大");
}

TEST_F(RegistrationTest, ChangedWebOriginAnswersOriginPendingAndAsksForAnEarlyHello) {
  // Waits for the first hello before the origin changes, so the second request counted later must
  // be the early one.
  ASSERT_TRUE(Cloud.WaitForRequests(1, 10s, kHelloPath)) << "the identity says hello when it starts";
  TManualClock clock;
  clock.Advance(21s);  // past the gap the identity keeps between hellos
  // The confirmed origin no longer matches the web_origin in the cloud's answer.
  ConfirmOrigin(OtherOrigin());
  Cloud.QueueAnswer(kRegisterPath, Accepting(Origin()));
  const TRequestStamp stamp;

  const TLanAnswer answer = Register(Seat(), stamp);

  EXPECT_EQ(answer.Status, 503);
  // The seat is told to retry in 3 s, the refusal is signed, and no acceptance is logged.
  EXPECT_EQ(answer.Header("Retry-After"), "3");
  EXPECT_EQ(answer.Body, kOriginPendingBody);
  EXPECT_TRUE(SignedFor(answer, stamp));
  EXPECT_EQ(Gateway->LogLines("REGISTER_ACCEPTED", "127.0.0.1"), 0u);
  EXPECT_TRUE(Cloud.WaitForRequests(2, 10s, kHelloPath)) << "an early hello, long before the 30 s one";
}

TEST_F(RegistrationTest, UnconfirmedOriginAnswersOriginPendingWithoutCallingTheCloud) {
  // An unconfirmed profile answers origin pending before any cloud call, even though the origin
  // itself matches.
  Gateway->Server->StoreProfile().Set(R"({"confirmed":false,"store":"STORE_01","web_origin":")" + Origin() + "\"}");
  const TRequestStamp stamp;
  const TLanAnswer answer = Register(Seat(), stamp);
  EXPECT_EQ(answer.Status, 503);
  EXPECT_EQ(answer.Body, kOriginPendingBody);
  EXPECT_TRUE(SignedFor(answer, stamp));
  EXPECT_EQ(CloudCalls(), 0u);
}

TEST_F(RegistrationTest, GetClientTellsTheSeatWhereTheShopIsAndHowToRegister) {
  const std::string expected =
      R"({"ok":true,"protocol":"2","NetBarId":"STORE_01","server_url":")" + Origin() + R"(","shop_url":")" + Origin() +
      R"(/shop?NetBarId=STORE_01","register_method":"POST","register_path":"/register","port":)" +
      std::to_string(Config().WebPort) + "}";
  const TRequestStamp getStamp;
  const TLanAnswer get = Client().Send(SeatGet(Config().GatewayAccessKey, getStamp));
  EXPECT_EQ(get.Status, 200);
  EXPECT_EQ(get.Body, expected);
  EXPECT_TRUE(SignedFor(get, getStamp));
  ExpectStandardJsonHeaders(get);

  const TRequestStamp postStamp;
  // POST with an empty object gets the same answer as GET, signed for its own nonce.
  const TLanAnswer post =
      Client().Send(SeatPost("/getClient", Config().GatewayAccessKey, TJsonValue::Object(), postStamp));
  EXPECT_EQ(post.Status, 200);
  EXPECT_EQ(post.Body, expected);
  EXPECT_TRUE(SignedFor(post, postStamp));

  // A replayed GET is refused with 403, still signed, since the nonce is known.
  const TLanAnswer replay = Client().Send(SeatGet(Config().GatewayAccessKey, getStamp));
  EXPECT_EQ(replay.Status, 403);
  EXPECT_TRUE(SignedFor(replay, getStamp));

  // An empty profile counts as unconfirmed, so the seat gets the origin-pending answer.
  Gateway->Server->StoreProfile().Set("");
  const TRequestStamp pendingStamp;
  const TLanAnswer pending = Client().Send(SeatGet(Config().GatewayAccessKey, pendingStamp));
  EXPECT_EQ(pending.Status, 503);
  EXPECT_EQ(pending.Header("Retry-After"), "3");
  EXPECT_EQ(pending.Body, kOriginPendingBody);
  EXPECT_TRUE(SignedFor(pending, pendingStamp));
}

TEST(ShopEntryUrlTest, TheStoreCodeIsPercentEncodedInTheQuery) {
  // The unreserved characters - . _ ~ stay as they are in the store code.
  EXPECT_EQ(ShopEntryUrl("https://shop.test", "STORE_01-a.b~"), "https://shop.test/shop?NetBarId=STORE_01-a.b~");
  // A space becomes %20 rather than +, and each UTF-8 byte of a non-ASCII character is encoded
  // separately in upper-case hex.
  EXPECT_EQ(EncodeQueryValue("a b&c=/中"), "a%20b%26c%3D%2F%E4%B8%AD");
}

}  // namespace
