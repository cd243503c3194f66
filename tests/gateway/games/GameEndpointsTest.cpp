// The four game endpoints through the real gateway server: verification, budgets, the IP
// check, the relay's answers, the forwarded game reads and their answer mapping, and the
// fixed error bodies.
#include <gtest/gtest.h>

#include <functional>

#include "gateway/games/uGameDiagnostic.h"
#include "gateway/games/uGameEndpoints.h"
#include "gateway/games/uGameUpload.h"
#include "gateway/http/uRequestSigning.h"
#include "tests/gateway/games/GameTestSupport.h"
#include "tests/gateway/http/CloudGatewayFixture.h"

namespace {

// The fixed refusal bodies for game reads and diagnostics. Answers are compared with them byte for
// byte, so a change to a message or to the member order in the gateway must be made here too.
constexpr const char* kReadBusyBody =
    R"({"ok":false,"status":"retrying","retryable":true,"message":"战绩查询过于频繁，请稍后重试"})";
constexpr const char* kReadForbiddenBody =
    R"({"ok":false,"status":"unauthorized","retryable":false,"message":"战绩读取身份或请求已失效"})";
constexpr const char* kReadRetryingBody =
    R"({"ok":false,"status":"retrying","retryable":true,"message":"战绩服务暂时无法读取，请稍后重试"})";
constexpr const char* kReadInvalidAnswerBody =
    R"({"ok":false,"status":"invalid","retryable":false,"message":"战绩服务返回的数据无效"})";
constexpr const char* kDiagnosticForbiddenBody =
    R"({"ok":false,"status":"unauthorized","retryable":false,"message":"采集情况身份或请求已失效"})";
constexpr const char* kDiagnosticMalformedBody =
    R"({"ok":false,"status":"invalid","retryable":false,"message":"采集情况格式不正确，本次不再重报"})";
constexpr const char* kDiagnosticBusyBody =
    R"({"ok":false,"status":"retrying","retryable":true,"message":"采集情况上报过于频繁，请稍后重试"})";

// Builds the members a seat signs: a computer name padded with spaces, a hyphenated lowercase mac,
// the payload under `payloadName`, and a reported IP. The default IP matches the connection
// address the gateway sees, as the relayed envelope below shows. Passing any other IP trips the
// address check.
TJsonValue SeatMembers(const std::string& payloadName, TJsonValue payload, const std::string& ip = "127.0.0.1") {
  TJsonValue members = TJsonValue::Object();
  members.Add("computer", TJsonValue::String(" SEAT-07 "));
  members.Add("ip", TJsonValue::String(ip));
  members.Add("mac", TJsonValue::String("00-aa-bb-cc-dd-07"));
  members.Add(payloadName, std::move(payload));
  return members;
}

// A diagnostic with every member the endpoint needs. Removing `binding_id` or adding a top-level
// member turns it into a 422 refusal.
TJsonValue Diagnostic() {
  TJsonValue diagnostic = TJsonValue::Object();
  diagnostic.Add("game", TJsonValue::String("game_sjz"));
  diagnostic.Add("member_hint", TJsonValue::Int(9001));
  diagnostic.Add("member_at", TJsonValue::String("2026-12-13 08:00:00"));
  diagnostic.Add("local_session", TJsonValue::String("0f8fad5b-d9cb-469f-a165-70867728950e"));
  diagnostic.Add("reason_code", TJsonValue::String("identity_mismatch"));
  diagnostic.Add("binding_id", TJsonValue::Int(5));
  diagnostic.Add("binding_revision", TJsonValue::Int(1));
  return diagnostic;
}

// The kind selects the game to read. "pubg", "cs_5e", "naraka_official" and "cs_wmpvp" are used as
// accepted kinds here, while "steam" is refused with 403.
TJsonValue Query(const std::string& kind) {
  TJsonValue query = TJsonValue::Object();
  query.Add("kind", TJsonValue::String(kind));
  query.Add("player", TJsonValue::String("玩家"));
  return query;
}

// The action defaults to "confirm". In the tests, "resume" passes and "revoke" is refused, as is
// any action for "game_pubg".
TJsonValue Authorization(const std::string& game, const std::string& action = "confirm") {
  TJsonValue authorization = TJsonValue::Object();
  authorization.Add("action", TJsonValue::String(action));
  authorization.Add("game", TJsonValue::String(game));
  return authorization;
}

class GameEndpointsTest : public CloudGatewayTest {
 protected:
  // The gateway is reset first, while the mock cloud is still running, and only then is the cloud
  // stopped.
  ~GameEndpointsTest() override {
    Gateway.reset();
    Cloud.Stop();
  }

  // Signs and sends; the answer must carry the seat response signature exactly when
  // `signedAnswer`.
  TLanAnswer Send(const std::string& target, TJsonValue members, bool signedAnswer = true,
                  const TRequestStamp& stamp = {}) {
    // Signs with the gateway access key and the given stamp. The answer's seat signature is then
    // checked against the stamp's nonce, so an answer signed for another nonce counts as unsigned.
    // Every answer, refused or not, must also carry the standard JSON headers.
    const TLanAnswer answer = Client().Send(SeatPost(target, Key(), std::move(members), stamp));
    EXPECT_EQ(HasResponseSignature(answer, kSeatResponseSignatureHeader, Key(), stamp.Nonce), signedAnswer)
        << target << " " << answer.Raw;
    ExpectStandardJsonHeaders(answer);
    return answer;
  }
  const std::string& Key() const { return Config().GatewayAccessKey; }

  // Wraps the shared mock cloud with the backend client secret. It counts what each game path
  // accepted and can make the cloud refuse everything.
  TMockGameCloud Games{Cloud, GatewayTestConfig().BackendClientSecret};
};

TEST_F(GameEndpointsTest, ARecordIsRelayedWithTheConnectionsAddressAndTheSeatsMacDigits) {
  const TLanAnswer accepted = Send("/gameRecord", SeatMembers("record", GameRecord("m-1")));
  EXPECT_EQ(accepted.Status, 200) << accepted.Body;
  EXPECT_EQ(ParsedBody(accepted.Body).GetBoolean("ok"), true);
  const TJsonValue envelope = Games.Accepted(kGameRecordPath).at(0);
  // The relayed envelope trims the computer name, unlike a game read, which forwards it untouched.
  EXPECT_EQ(envelope.GetString("computer"), "SEAT-07");
  EXPECT_EQ(envelope.GetString("ip"), "127.0.0.1");
  // The mac is reduced to uppercase hex digits: "00-aa-bb-cc-dd-07" becomes "00AABBCCDD07".
  EXPECT_EQ(envelope.GetString("mac"), "00AABBCCDD07");
  EXPECT_EQ(envelope.GetString("store"), Config().NetBarId);

  // With the cloud down, a record is answered 202 and kept in the relay's queue under queue/games
  // instead of being lost.
  Games.SetDown(true);
  const TLanAnswer queued = Send("/gameRecord", SeatMembers("record", GameRecord("m-2")));
  EXPECT_EQ(queued.Status, 202);
  EXPECT_EQ(queued.Body, kGameRecordQueuedBody);
  EXPECT_EQ(Gateway->Server->GameRelay().QueueCount(), 1u);
  EXPECT_TRUE(std::filesystem::exists(Gateway->Dir / "queue" / "games"));

  // An observation posted to /gameRecord is answered with its own queued body. It is stored
  // locally rather than relayed.
  const TLanAnswer observation = Send("/gameRecord", SeatMembers("record", Observation()));
  EXPECT_EQ(observation.Status, 202);
  EXPECT_EQ(observation.Body, kObservationQueuedBody);
}

TEST_F(GameEndpointsTest, GameRecordRefusalsAndTheirLogLines) {
  struct TRow {
    const char* Label;
    std::function<TLanRequest()> Request;
    int Status;
    std::string Error;
    bool Signed;
  };
  // The first record uses a default stamp, which makes its nonce already seen. The "replayed
  // nonce" row reuses that exact stamp.
  const std::string key = Key();
  const TRequestStamp replayed;
  Send("/gameRecord", SeatMembers("record", GameRecord("first")), true, replayed);
  // `Signed` records which refusals are answered with the seat signature. The clock, replay,
  // address and payload refusals are signed. The signature, content-type, body-shape,
  // computer-name and nonce-format refusals are not.
  const TRow rows[] = {
      {"wrong signature",
       [&] { return SeatPost("/gameRecord", std::string(64, 'b'), SeatMembers("record", GameRecord("x"))); }, 401,
       "对局上报签名无效", false},
      {"plain text",
       [&] {
         TLanRequest request = SeatPost("/gameRecord", key, SeatMembers("record", GameRecord("x")));
         // Overwrites the first header, which here is the content type that SeatPost sets.
         request.Headers[0].second = "text/plain";
         return request;
       },
       400, "对局上报只接受 application/json", false},
      {"empty body", [&] { return SignedBodyPost("/gameRecord", "", "X-Gateway-Signature", key); }, 400,
       "对局数据不能为空", false},
      {"array body", [&] { return SignedBodyPost("/gameRecord", "[]", "X-Gateway-Signature", key); }, 400,
       "对局上报不是有效 JSON 对象", false},
      {"blank computer",
       [&] {
         TJsonValue members = SeatMembers("record", GameRecord("x"));
         members.Set("computer", TJsonValue::String("  "));
         return SeatPost("/gameRecord", key, members);
       },
       400, "计算机名称为空、过长或含非法字符", false},
      {"clock six minutes off",
       [&] { return SeatPost("/gameRecord", key, SeatMembers("record", GameRecord("x")), {UnixNow() - 360}); }, 403,
       "客户机时间与网关相差超过 5 分钟", true},
      {"short nonce",
       [&] {
         // A nonce of 31 characters fails the format check before any replay lookup.
         return SeatPost("/gameRecord", key, SeatMembers("record", GameRecord("x")), {UnixNow(), std::string(31, 'a')});
       },
       400, "对局上报随机数格式不正确", false},
      {"replayed nonce", [&] { return SeatPost("/gameRecord", key, SeatMembers("record", GameRecord("x")), replayed); },
       403, "这次对局上报已经处理过", true},
      {"reported IP of another seat",
       [&] { return SeatPost("/gameRecord", key, SeatMembers("record", GameRecord("x"), "192.168.1.5")); }, 403,
       "上报的 IP 与实际连接来源不一致", true},
      {"record not an object",
       [&] { return SeatPost("/gameRecord", key, SeatMembers("record", TJsonValue::String("x"))); }, 400,
       "没有对局数据", true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    const TLanRequest request = row.Request();
    const TLanAnswer answer = Client().Send(request);
    EXPECT_EQ(answer.Status, row.Status) << answer.Body;
    EXPECT_EQ(answer.Body, ErrorBody(row.Error));
    // The nonce is read back from the sent body and canonicalised, so the signature check uses the
    // same nonce the gateway signs with. Bodies without a nonce (the empty and array rows) check
    // against an empty one.
    const std::string nonce = CanonicalNonce(ParsedBody(request.Body).GetString("nonce").value_or(""));
    EXPECT_EQ(HasResponseSignature(answer, kSeatResponseSignatureHeader, key, nonce), row.Signed) << answer.Raw;
  }
  // Across all rows, exactly one unauthorized line is logged for the loopback address.
  EXPECT_EQ(Gateway->LogLines("GAME_RECORD_UNAUTHORIZED", "127.0.0.1"), 1u);
  // The mismatch line is tab-separated: the connection address, the trimmed computer name, then
  // the reported IP.
  EXPECT_NE(Gateway->LogText().find("GAME_RECORD_IP_MISMATCH\t127.0.0.1\tSEAT-07\treported_ip=192.168.1.5"),
            std::string::npos)
      << Gateway->LogText();
  // Only the record sent at the start reached the cloud; no refused row was forwarded.
  EXPECT_EQ(Games.AcceptedCount(kGameRecordPath), 1u);
}

TEST_F(GameEndpointsTest, TheThirtyFirstRecordOfAMinuteIsRefusedAsRetryable) {
  // Refusals count as well; these never reach the cloud.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(Send("/gameRecord", SeatMembers("record", TJsonValue::String("r"))).Status, 400) << i;
  // The 31st request in the minute gets 429 even though its record is valid, and this refusal is
  // unsigned.
  const TLanAnswer refused = Send("/gameRecord", SeatMembers("record", GameRecord("r")), /*signedAnswer=*/false);
  EXPECT_EQ(refused.Status, 429);
  EXPECT_EQ(
      refused.Body,
      R"({"ok":false,"retryable":true,"error":"\u5BF9\u5C40\u4E0A\u62A5\u8FC7\u4E8E\u9891\u7E41\uFF0C\u8BF7\u7A0D\u540E\u91CD\u8BD5"})");
  EXPECT_EQ(ParsedBody(refused.Body).GetString("error"), "对局上报过于频繁，请稍后重试");
}

TEST_F(GameEndpointsTest, DiagnosticsAreForwardedOnceAndRefusedWithFixedBodies) {
  const TLanAnswer accepted = Send("/gameDiagnostic", SeatMembers("diagnostic", Diagnostic()));
  EXPECT_EQ(accepted.Status, 200) << accepted.Body;
  // The diagnostic id and the empty rewards list come from the mock cloud's answer.
  EXPECT_EQ(accepted.Body, R"({"ok":true,"diagnostic_id":1,"rewards":[],"retryable":false})");
  const TLanAnswer again = Send("/gameDiagnostic", SeatMembers("diagnostic", Diagnostic()));
  // An identical second diagnostic is answered with the same id and "dup":true.
  EXPECT_EQ(again.Body, R"({"ok":true,"diagnostic_id":1,"dup":true,"rewards":[],"retryable":false})");

  // Another seat's address: refused, and unlike a record not logged.
  const TLanAnswer mismatch = Send("/gameDiagnostic", SeatMembers("diagnostic", Diagnostic(), "192.168.1.5"));
  EXPECT_EQ(mismatch.Status, 403);
  EXPECT_EQ(mismatch.Body, kDiagnosticForbiddenBody);
  EXPECT_EQ(Gateway->LogLines("GAME_RECORD_IP_MISMATCH", "127.0.0.1"), 0u);

  TJsonValue noBinding = Diagnostic();
  noBinding.Remove("binding_id");
  const TLanAnswer invalid = Send("/gameDiagnostic", SeatMembers("diagnostic", noBinding));
  EXPECT_EQ(invalid.Status, 422);
  // A missing binding is refused with 422 and a body marked not retryable.
  EXPECT_EQ(invalid.Body, kDiagnosticMalformedBody);
  TJsonValue extra = SeatMembers("diagnostic", Diagnostic());
  extra.Add("store", TJsonValue::String("X"));
  // An extra top-level member is malformed as well. Unlike the missing-binding refusal above, this
  // answer carries no signature.
  EXPECT_EQ(Send("/gameDiagnostic", extra, /*signedAnswer=*/false).Body, kDiagnosticMalformedBody);

  const TLanAnswer unsigned_ =
      Client().Send(SeatPost("/gameDiagnostic", std::string(64, 'b'), SeatMembers("diagnostic", Diagnostic())));
  EXPECT_EQ(unsigned_.Status, 401);
  EXPECT_EQ(unsigned_.Body, R"({"ok":false,"status":"unauthorized","retryable":false,"message":"采集情况签名无效"})");
  // Two diagnostics reached the cloud: the first and the duplicate. None of the refusals did.
  EXPECT_EQ(Games.AcceptedCount(kGameDiagnosticPath), 2u);

  // The thirteenth of a minute: 429, signed with the nonce of its body.
  for (int i = 0; i < 6; ++i) Send("/gameDiagnostic", SeatMembers("diagnostic", Diagnostic()));
  const TLanAnswer busy = Send("/gameDiagnostic", SeatMembers("diagnostic", Diagnostic()));
  EXPECT_EQ(busy.Status, 429);
  EXPECT_EQ(busy.Body, kDiagnosticBusyBody);
}

TEST_F(GameEndpointsTest, GameReadsForwardTheSeatsObjectWithTheGatewaysOwnStoreAddressAndTime) {
  TJsonValue members = SeatMembers("query", Query("pubg"));
  // The seat supplies its own store, plus a member with a decimal literal; the literal checks that
  // number text is kept as sent.
  members.Add("store", TJsonValue::String("SOMEONE_ELSE"));
  members.Add("extra", TJsonValue::NumberText("1.50"));
  // A stamp 100 seconds old is still inside the 5-minute window. The forwarded ts is the gateway's
  // own time, not this one.
  const TRequestStamp stamp{UnixNow() - 100};
  const TLanAnswer answer = Send("/gameRead", members, true, stamp);
  EXPECT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(answer.Body, R"({"ok":true,"kind":"pubg","matches":[]})");

  const std::vector<TMockRequest> sent = Cloud.RequestsTo(kGameReadPath);
  ASSERT_EQ(sent.size(), 1u);
  const TJsonValue forwarded = ParseJson(sent[0].Body);
  std::vector<std::string> names;
  for (const TJsonMember& member : forwarded.Members()) names.push_back(member.Name);
  // The seat's members keep their order, except that store, ip and ts come last and are set by the
  // gateway.
  EXPECT_EQ(names, (std::vector<std::string>{"computer", "mac", "query", "extra", "nonce", "store", "ip", "ts"}));
  EXPECT_EQ(forwarded.GetString("computer"), " SEAT-07 ");
  EXPECT_EQ(forwarded.GetString("store"), Config().NetBarId);
  EXPECT_EQ(forwarded.GetString("ip"), "127.0.0.1");
  EXPECT_NEAR(static_cast<double>(forwarded.GetInt64("ts").value_or(0)), UnixNow(), 5);
  EXPECT_EQ(forwarded.GetString("nonce"), stamp.Nonce);
  // The number keeps its text "1.50" rather than being rewritten.
  EXPECT_NE(sent[0].Body.find(R"("extra":1.50)"), std::string::npos);
  EXPECT_NE(sent[0].Body.find(R"("player":"\u73A9\u5BB6")"), std::string::npos);
  EXPECT_EQ(sent[0].Headers.Value("User-Agent"), kGameReadUserAgent);
  EXPECT_EQ(sent[0].Headers.Value("X-VX-Cashier-Gateway"), Config().NetBarId);
  // The cloud signature is SignHex over the exact forwarded body with the backend secret, so any
  // change to the body after signing breaks it.
  EXPECT_EQ(sent[0].Headers.Value("X-PC-Signature"), SignHex(sent[0].Body, Config().BackendClientSecret));

  // A "confirm" authorization for "game_sjz" is forwarded and accepted once.
  const TLanAnswer confirmed = Send("/gameAuthorization", SeatMembers("authorization", Authorization("game_sjz")));
  EXPECT_EQ(confirmed.Status, 200) << confirmed.Body;
  EXPECT_EQ(Games.AcceptedCount(kGameAuthorizationPath), 1u);
}

TEST_F(GameEndpointsTest, GameReadRefusalsHaveFixedBodiesAndNeverReachTheCloud) {
  struct TRow {
    const char* Label;
    const char* Target;
    TJsonValue Members;
    int Status;
    const char* Body;
  };
  const TRow rows[] = {
      {"unsupported query kind", "/gameRead", SeatMembers("query", Query("steam")), 403, kReadForbiddenBody},
      {"pubg authorization", "/gameAuthorization", SeatMembers("authorization", Authorization("game_pubg")), 403,
       kReadForbiddenBody},
      {"unknown action", "/gameAuthorization", SeatMembers("authorization", Authorization("game_wwqy", "revoke")), 403,
       kReadForbiddenBody},
      {"no query", "/gameRead", SeatMembers("authorization", Authorization("game_sjz")), 422,
       R"({"ok":false,"status":"invalid","retryable":false,"message":"战绩读取请求格式不正确"})"},
      {"another seat's address", "/gameRead", SeatMembers("query", Query("cs_5e"), "192.168.1.5"), 403,
       kReadForbiddenBody},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    const TLanAnswer answer = Send(row.Target, row.Members);
    EXPECT_EQ(answer.Status, row.Status);
    EXPECT_EQ(answer.Body, row.Body);
  }
  // None of these refusals opened a request to the cloud.
  EXPECT_EQ(Cloud.RequestCount(), 0u);
}

TEST_F(GameEndpointsTest, GameReadAnswersAreMappedForTheSeat) {
  const std::string object = R"({"ok":false,"status":"not_found"})";
  struct TRow {
    const char* Label;
    TMockAnswer Cloud;
    int Status;
    std::string Body;
  };
  // Mapping traced through the rows. A 404 with a JSON object keeps both status and object. A 404
  // with text becomes 422 invalid. A 408 becomes 503, keeping an object body or else using the
  // retrying body. A 504 stays 504 and a 429 stays 429, both with the retrying body. A 200 array
  // becomes 422.
  const TRow rows[] = {
      {"504 with an HTML page", {504, "<html>gateway timeout</html>"}, 504, kReadRetryingBody},
      {"404 with plain text", {404, "not found"}, 422, kReadInvalidAnswerBody},
      {"404 with a JSON object", {404, object}, 404, object},
      {"408 with an object", {408, object}, 503, object},
      {"408 with text", {408, "slow"}, 503, kReadRetryingBody},
      {"429 with text", {429, "busy"}, 429, kReadRetryingBody},
      {"200 with an array", {200, "[]"}, 422, kReadInvalidAnswerBody},
      {"answer over 131072 bytes", {200, "{\"pad\":\"", {}, 0, false, 131072}, 422, kReadInvalidAnswerBody},
      {"no answer", {200, "", {}, 0, false, 0, 64}, 503, kReadRetryingBody},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    Cloud.QueueAnswer(kGameReadPath, row.Cloud);
    const TLanAnswer answer = Send("/gameRead", SeatMembers("query", Query("naraka_official")));
    EXPECT_EQ(answer.Status, row.Status);
    EXPECT_EQ(answer.Body, row.Body);
  }
}

TEST_F(GameEndpointsTest, GameReadsShareOneBudgetAndTakeLargerBodies) {
  // A query larger than MaxBodyBytes is admitted on the game-read routes.
  TJsonValue big = Query("cs_wmpvp");
  // The detail alone is 1000 bytes over MaxBodyBytes, yet the read is forwarded and answered 200.
  big.Add("detail", TJsonValue::String(std::string(static_cast<size_t>(Config().MaxBodyBytes) + 1000, 'd')));
  EXPECT_EQ(Send("/gameRead", SeatMembers("query", big)).Status, 200);
  // These 11 alternate between authorization (even i) and read (odd i). With the first read, that
  // makes 12 across both routes, so the next request is the 13th and is refused with 429.
  for (int i = 0; i < 11; ++i)
    Send(i % 2 ? "/gameRead" : "/gameAuthorization",
         i % 2 ? SeatMembers("query", Query("pubg"))
               : SeatMembers("authorization", Authorization("game_wwqy", "resume")));
  const TLanAnswer busy = Send("/gameAuthorization", SeatMembers("authorization", Authorization("game_wwqy")));
  EXPECT_EQ(busy.Status, 429);
  EXPECT_EQ(busy.Body, kReadBusyBody);
}

TEST_F(GameEndpointsTest, WithoutTheBackendSecretTheGameRoutesAnswerUnavailable) {
  // Only the backend secret is removed, and the gateway is restarted with that config.
  TOrvaneConfig config = GatewayTestConfig();
  config.BackendClientSecret.clear();
  StartGateway(config);
  // Each of the three routes answers 503 with its own fixed body, and no read is forwarded.
  const TLanAnswer read = Send("/gameRead", SeatMembers("query", Query("pubg")));
  EXPECT_EQ(read.Status, 503);
  EXPECT_EQ(read.Body, R"({"ok":false,"status":"unavailable","retryable":false,"message":"网关尚未配置战绩读取"})");
  const TLanAnswer record = Send("/gameRecord", SeatMembers("record", GameRecord("x")));
  EXPECT_EQ(record.Status, 503);
  EXPECT_EQ(record.Body, kGameRelayNoSecretBody);
  const TLanAnswer diagnostic = Send("/gameDiagnostic", SeatMembers("diagnostic", Diagnostic()));
  EXPECT_EQ(diagnostic.Status, 503);
  EXPECT_EQ(diagnostic.Body, kDiagnosticNoSecretBody);
  EXPECT_EQ(Cloud.RequestsTo(kGameReadPath).size(), 0u);
}

}  // namespace
