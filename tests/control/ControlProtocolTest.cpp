// The control centre's side of the signed status exchange.
#include <gtest/gtest.h>

#include <string>

#include "control/uControlProtocol.h"
#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "gateway/uControlStatus.h"

// Each direction signs the body inside the message the gateway's ControlRequestMessage or
// ControlResponseMessage builds, and the two differ, so a signed request cannot pass as a signed
// response.
TEST(ControlProtocolTest, SignaturesAreTheOnesTheGatewayComputes) {
  const std::string body = R"({"schema":"shop-control-v1","nonce":"00","ts":1})";
  const std::string key = "backend-secret-of-at-least-32-characters";
  EXPECT_EQ(SignControlMessage(body, key, TControlDirection::Request), SignHex(ControlRequestMessage(body), key));
  EXPECT_EQ(SignControlMessage(body, key, TControlDirection::Response), SignHex(ControlResponseMessage(body), key));
  EXPECT_NE(SignControlMessage(body, key, TControlDirection::Request),
            SignControlMessage(body, key, TControlDirection::Response));
}

// Only an exact match of a 64-character lower-case hex signature counts; case, length and one
// changed character all fail.
TEST(ControlProtocolTest, OnlyTheExactSixtyFourCharacterSignatureIsTheSame) {
  const std::string expected = SignControlMessage("{}", "k", TControlDirection::Response);
  struct TCase {
    const char* Name;
    std::string Received;
    bool Same;
  };
  const TCase cases[] = {
      {"exact", expected, true},
      {"upper case", UpperAscii(expected), false},
      {"63 characters", expected.substr(0, 63), false},
      {"65 characters", expected + "0", false},
      {"empty", "", false},
      {"one character off", expected.substr(0, 63) + (expected.back() == '0' ? "1" : "0"), false},
  };
  for (const TCase& c : cases) EXPECT_EQ(SameSignature(c.Received, expected), c.Same) << c.Name;
  // Two equal texts that are not signatures are not accepted either.
  EXPECT_FALSE(SameSignature("abc", "abc"));
}

TEST(ControlProtocolTest, RequestBodyClampsPageCutsQueryAndEscapes) {
  std::string query;
  for (int i = 0; i < 100; ++i) query += i % 2 ? "机" : "a";
  const int64_t before = UnixNow();
  const std::string body = BuildStatusRequest("0123456789abcdef0123456789abcdef", 0, query);
  const TJsonValue parsed = ParseJson(body);
  std::vector<std::string> names;
  for (const auto& member : parsed.Members()) names.push_back(member.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"schema", "nonce", "ts", "page", "query"}));
  EXPECT_EQ(parsed.GetString("schema"), "shop-control-v1");
  EXPECT_EQ(parsed.GetInt64("page"), 1);
  EXPECT_EQ(CharCount(*parsed.GetString("query")), 80u);
  EXPECT_EQ(*parsed.GetString("query"), CutChars(query, 80));
  // ts is the Unix time of building, between the readings taken before and after.
  EXPECT_GE(*parsed.GetInt64("ts"), before);
  EXPECT_LE(*parsed.GetInt64("ts"), UnixNow());
  for (char c : body) EXPECT_LT(static_cast<unsigned char>(c), 128) << body;  // \u escapes only

  EXPECT_EQ(ParseJson(BuildStatusRequest("n", -5, "")).GetInt64("page"), 1);
  EXPECT_EQ(ParseJson(BuildStatusRequest("n", 7, "")).GetInt64("page"), 7);
  // A tab in the query is written as the \t escape.
  EXPECT_NE(BuildStatusRequest("n", 1, "a\tb").find("\\t"), std::string::npos);
}
