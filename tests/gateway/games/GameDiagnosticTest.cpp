// Game diagnostics: the seat envelope and diagnostic rules, and the seat answers to the
// cloud's answers of the one upload.
#include <gtest/gtest.h>

#include <functional>

#include "gateway/games/uGameDiagnostic.h"
#include "tests/gateway/games/GameTestSupport.h"

namespace {

// Only the required members are set; built for game_sjz it lacks the binding that game needs,
// which the refusal test relies on.
TJsonValue Diagnostic(const std::string& game = "game_lol") {
  TJsonValue diagnostic = TJsonValue::Object();
  diagnostic.Add("game", TJsonValue::String(game));
  diagnostic.Add("member_hint", TJsonValue::Int(9001));
  diagnostic.Add("member_at", TJsonValue::String("2026-12-13 08:00:00"));
  diagnostic.Add("local_session", TJsonValue::String("0f8fad5b-d9cb-469f-a165-70867728950e"));
  diagnostic.Add("reason_code", TJsonValue::String("api_schema"));
  return diagnostic;
}

// The six members a seat sends; the relay adds store itself (see the upload test).
TJsonValue Envelope() {
  TJsonValue body = TJsonValue::Object();
  body.Add("computer", TJsonValue::String("SEAT-07"));
  body.Add("ip", TJsonValue::String("192.168.1.27"));
  body.Add("mac", TJsonValue::String("00-AA-BB-CC-DD-07"));
  body.Add("ts", TJsonValue::Int(UnixNow()));
  body.Add("nonce", TJsonValue::String(std::string(32, 'a')));
  body.Add("diagnostic", Diagnostic());
  return body;
}

// Each row changes one member of a fresh envelope and states whether the result may pass.
TEST(GameDiagnosticRulesTest, EnvelopeHoldsExactlyTheSixMembers) {
  struct TRow {
    const char* Label;
    std::function<void(TJsonValue&)> Change;
    bool Valid;
  };
  const TRow rows[] = {
      {"as sent", [](TJsonValue&) {}, true},
      {"empty mac", [](TJsonValue& b) { b.Set("mac", TJsonValue::String("")); }, true},
      {"64-character Chinese name",
       [](TJsonValue& b) {
         std::string name;
         // Each character is three bytes in UTF-8, 192 bytes in all, so the 64 limit counts
         // characters while 65 ASCII characters fail.
         for (int i = 0; i < 64; ++i) name += "机";
         b.Set("computer", TJsonValue::String(name));
       },
       true},
      {"65-character name", [](TJsonValue& b) { b.Set("computer", TJsonValue::String(std::string(65, 'a'))); }, false},
      {"empty name", [](TJsonValue& b) { b.Set("computer", TJsonValue::String("")); }, false},
      {"name with a tab", [](TJsonValue& b) { b.Set("computer", TJsonValue::String("SEAT\t07")); }, false},
      {"name with DEL", [](TJsonValue& b) { b.Set("computer", TJsonValue::String("SEAT\x7F")); }, false},
      {"33-byte mac", [](TJsonValue& b) { b.Set("mac", TJsonValue::String(std::string(33, 'A'))); }, false},
      {"41-character nonce", [](TJsonValue& b) { b.Set("nonce", TJsonValue::String(std::string(41, 'a'))); }, false},
      {"ts 0", [](TJsonValue& b) { b.Set("ts", TJsonValue::Int(0)); }, false},
      {"ts as text", [](TJsonValue& b) { b.Set("ts", TJsonValue::String("1")); }, false},
      {"diagnostic not an object", [](TJsonValue& b) { b.Set("diagnostic", TJsonValue::Array()); }, false},
      {"missing mac", [](TJsonValue& b) { b.Remove("mac"); }, false},
      {"extra member", [](TJsonValue& b) { b.Add("store", TJsonValue::String("X")); }, false},
      {"member twice", [](TJsonValue& b) { b.Add("ip", TJsonValue::String("192.168.1.27")); }, false},
  };
  // Each row starts from a fresh envelope, so changes never accumulate.
  for (const TRow& row : rows) {
    TJsonValue body = Envelope();
    row.Change(body);
    EXPECT_EQ(IsValidDiagnosticEnvelope(body), row.Valid) << row.Label;
  }
  // Surrogates must pair up: a lone one never reaches the checks as text.
  EXPECT_FALSE(TryParseJson(R"({"computer":"\ud800"})").has_value());
  // A valid surrogate pair is decoded to its four-byte UTF-8 form.
  const std::optional<TJsonValue> paired = TryParseJson(R"({"computer":"\ud83d\ude00"})");
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->GetString("computer"), "\xF0\x9F\x98\x80");
}

TEST(GameDiagnosticRulesTest, DiagnosticHoldsOnlyTheFixedSafeFields) {
  // The same instant is passed to the rule, so the time windows are checked against a fixed now.
  const int64_t now = UnixNow();
  struct TRow {
    const char* Label;
    const char* Game;
    std::function<void(TJsonValue&)> Change;
    bool Valid;
  };
  auto set = [](const char* name, TJsonValue value) { return [name, value](TJsonValue& d) { d.Set(name, value); }; };
  // game_sjz and game_wwqy need both binding members, with a positive binding_id.
  auto bind = [](TJsonValue& d) {
    d.Set("binding_id", TJsonValue::Int(5));
    d.Set("binding_revision", TJsonValue::Int(2));
  };
  // Windows traced by the rows: duration 1 to 86400, ended_at no more than a day old and not 11
  // minutes ahead, match_id empty or up to 96 characters without control characters, member_at
  // with a space and not T, local_session the full 36 characters.
  const TRow rows[] = {
      {"required members only", "game_lol", [](TJsonValue&) {}, true},
      {"every optional member", "game_lol",
       [now](TJsonValue& d) {
         d.Set("match_id", TJsonValue::String(""));
         d.Set("player_key", TJsonValue::String(std::string(96, 'p')));
         d.Set("ended_at", TJsonValue::Int(now - 86400));
         d.Set("duration", TJsonValue::Int(86400));
       },
       true},
      {"sjz with its binding", "game_sjz", bind, true},
      {"sjz without binding_id", "game_sjz", [](TJsonValue& d) { d.Set("binding_revision", TJsonValue::Int(2)); },
       false},
      {"wwqy without binding_revision", "game_wwqy", [](TJsonValue& d) { d.Set("binding_id", TJsonValue::Int(2)); },
       false},
      {"binding_id 0", "game_sjz",
       [&bind](TJsonValue& d) {
         bind(d);
         d.Set("binding_id", TJsonValue::Int(0));
       },
       false},
      {"duration 86401", "game_lol", set("duration", TJsonValue::Int(86401)), false},
      {"duration 0", "game_lol", set("duration", TJsonValue::Int(0)), false},
      {"ended two days ago", "game_lol", set("ended_at", TJsonValue::Int(now - 2 * 86400)), false},
      {"ended eleven minutes ahead", "game_lol", set("ended_at", TJsonValue::Int(now + 660)), false},
      {"extra member note", "game_lol", set("note", TJsonValue::String("x")), false},
      {"game repeated", "game_lol", [](TJsonValue& d) { d.Add("game", TJsonValue::String("game_lol")); }, false},
      {"unknown game", "game_xyz", [](TJsonValue&) {}, false},
      {"unknown reason", "game_lol", set("reason_code", TJsonValue::String("other")), false},
      {"97-character match id", "game_lol", set("match_id", TJsonValue::String(std::string(97, 'm'))), false},
      {"match id with a line feed", "game_lol", set("match_id", TJsonValue::String("m\n1")), false},
      {"member time with a T", "game_lol", set("member_at", TJsonValue::String("2026-12-13T08:00:00")), false},
      {"session of 35 characters", "game_lol",
       set("local_session", TJsonValue::String("0f8fad5b-d9cb-469f-a165-70867728950")), false},
      {"member hint missing", "game_lol", [](TJsonValue& d) { d.Remove("member_hint"); }, false},
  };
  for (const TRow& row : rows) {
    TJsonValue diagnostic = Diagnostic(row.Game);
    row.Change(diagnostic);
    // Each row starts from a fresh diagnostic of its own game, then one change decides the result.
    EXPECT_EQ(IsValidDiagnostic(diagnostic, now), row.Valid) << row.Label;
  }
}

// Each test gets a fresh relay from the shared game fixture.
class GameDiagnosticRelayTest : public GameRelayFixture {
 protected:
  void SetUp() override { Relay = NewRelay(); }
  // Sends the diagnostic's JSON text with the fixture's seat identity, as a seat would.
  TGameRelayAnswer Send(const TJsonValue& diagnostic) {
    return Relay->RelayDiagnostic(kSeatName, kSeatIP, kSeatMac, WriteJson(diagnostic));
  }
};

TEST_F(GameDiagnosticRelayTest, TheCloudsAnswersMapToTheFixedSeatAnswers) {
  // The ending shared by the non-retryable refusals; each row puts its own status in front.
  const std::string refusal = R"(","retryable":false,"message":"采集情况未被接受，本次已停止重报"})";
  struct TRow {
    const char* Label;
    TMockAnswer Cloud;
    int Status;
    std::string Body;
  };
  // Only 200 with ok, an integer diagnostic_id and empty rewards passes, with extra members
  // dropped and retryable false added; rewards, a text id, over 8192 bytes or 201 become a
  // retrying 502, 429 stays 429, and unlisted errors become 502.
  const TRow rows[] = {
      {"clean acceptance",
       {200, R"({"ok":true,"diagnostic_id":77,"rewards":[]})"},
       200,
       R"({"ok":true,"diagnostic_id":77,"rewards":[],"retryable":false})"},
      {"duplicate",
       {200, R"({"ok":true,"diagnostic_id":77,"dup":true,"rewards":[],"extra":1})"},
       200,
       R"({"ok":true,"diagnostic_id":77,"dup":true,"rewards":[],"retryable":false})"},
      {"with rewards",
       {200, R"({"ok":true,"diagnostic_id":77,"rewards":[{"coins":5}]})"},
       502,
       kDiagnosticRetryingBody},
      {"id as text", {200, R"({"ok":true,"diagnostic_id":"77","rewards":[]})"}, 502, kDiagnosticRetryingBody},
      {"over 8192 bytes",
       {200, R"({"ok":true,"diagnostic_id":77,"rewards":[],"pad":")" + std::string(8200, 'x') + "\"}"},
       502,
       kDiagnosticRetryingBody},
      {"201", {201, R"({"ok":true,"diagnostic_id":77,"rewards":[]})"}, 502, kDiagnosticRetryingBody},
      {"identity changed", {409, R"({"ok":false,"status":"identity_changed"})"}, 409, kDiagnosticIdentityChangedBody},
      {"other conflict",
       {409, R"({"ok":false,"status":"x"})"},
       409,
       R"({"ok":false,"status":"diagnostic_rejected)" + refusal},
      {"401", {401, "no"}, 401, R"({"ok":false,"status":"unauthorized)" + refusal},
      {"403", {403, "{}"}, 403, R"({"ok":false,"status":"unauthorized)" + refusal},
      {"404", {404, "{}"}, 404, R"({"ok":false,"status":"unavailable)" + refusal},
      {"413", {413, ""}, 413, R"({"ok":false,"status":"invalid)" + refusal},
      {"415", {415, ""}, 415, R"({"ok":false,"status":"invalid)" + refusal},
      {"422", {422, "{}"}, 422, R"({"ok":false,"status":"invalid)" + refusal},
      {"429 stays 429", {429, "{}"}, 429, kDiagnosticRetryingBody},
      {"500 becomes 502", {500, "{}"}, 502, kDiagnosticRetryingBody},
      {"400 becomes 502", {400, "{}"}, 502, kDiagnosticRetryingBody},
      {"no answer", {200, "", {}, 0, false, 0, 64}, 502, kDiagnosticRetryingBody},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    // One queued answer per row, taken by that row's single upload.
    Cloud.QueueAnswer(kGameDiagnosticPath, row.Cloud);
    const TGameRelayAnswer answer = Send(Diagnostic());
    EXPECT_EQ(answer.Code, row.Status);
    EXPECT_EQ(answer.Text, row.Body);
  }
  EXPECT_EQ(Relay->QueueCount(), 0u);  // diagnostics are never queued
}

TEST_F(GameDiagnosticRelayTest, OneUploadCarriesTheSeatAndTheDiagnosticInAFreshEnvelope) {
  const TGameRelayAnswer answer = Send(Diagnostic());
  EXPECT_EQ(answer.Code, 200) << answer.Text;
  const std::vector<TMockRequest> sent = Cloud.RequestsTo(kGameDiagnosticPath);
  ASSERT_EQ(sent.size(), 1u);
  const TJsonValue envelope = ParseJson(sent[0].Body);
  std::vector<std::string> names;
  for (const TJsonMember& member : envelope.Members()) names.push_back(member.Name);
  // The relay puts store first and keeps the seat's members in this order.
  EXPECT_EQ(names, (std::vector<std::string>{"store", "computer", "ip", "mac", "ts", "nonce", "diagnostic"}));
  EXPECT_EQ(envelope.GetString("store"), kGameStore);
  EXPECT_EQ(envelope.GetString("nonce")->size(), 32u);
  // The diagnostic is forwarded unchanged.
  EXPECT_EQ(WriteJson(*envelope.GetObject("diagnostic")), WriteJson(Diagnostic()));
  // The store is also sent in a header.
  EXPECT_EQ(sent[0].Headers.Value("X-VX-Cashier-Gateway"), kGameStore);
  EXPECT_EQ(sent[0].Headers.Value("User-Agent"), "Orvane/1.0");
  EXPECT_EQ(sent[0].Headers.Value("Accept"), "application/json");
  EXPECT_EQ(sent[0].Headers.Value("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(GameDiagnosticRelayTest, RefusesWithoutTheCloudWhenItCannotForward) {
  TJsonValue bad = Diagnostic("game_sjz");  // no binding
  // An invalid diagnostic gets 422 without any request.
  EXPECT_EQ(Send(bad).Code, 422);
  EXPECT_EQ(Send(bad).Text, kDiagnosticInvalidBody);
  // An oversized body and a non-object body are both refused with 422.
  const std::string oversized = R"({"game":"game_lol","pad":")" + std::string(8200, 'x') + "\"}";
  EXPECT_EQ(Relay->RelayDiagnostic(kSeatName, kSeatIP, kSeatMac, oversized).Code, 422);
  EXPECT_EQ(Relay->RelayDiagnostic(kSeatName, kSeatIP, kSeatMac, "[1]").Code, 422);

  // A relay built with an empty secret answers 503 to both diagnostics and game reports.
  Relay = NewRelay(DefaultFileSystem(), "");
  const TGameRelayAnswer noSecret = Send(Diagnostic());
  EXPECT_EQ(noSecret.Code, 503);
  EXPECT_EQ(noSecret.Text, kDiagnosticNoSecretBody);
  EXPECT_EQ(Report(GameRecord("m")).Code, 503);
  EXPECT_EQ(Report(GameRecord("m")).Text, kGameRelayNoSecretBody);
  // None of these refusals reached the cloud.
  EXPECT_EQ(Cloud.RequestCount(), 0u);
}

}  // namespace
