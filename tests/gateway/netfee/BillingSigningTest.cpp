// The merchant request signature, the redaction and previews of trace records, the short
// error text, and the account envelope with a test key pair.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "core/uCipher.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "gateway/netfee/uBillingEnvelope.h"
#include "gateway/netfee/uBillingErrors.h"
#include "gateway/netfee/uBillingSigning.h"
#include "gateway/netfee/uBillingTrace.h"

namespace {

// Runs the action and returns the message of the EBillingError it throws, or the marker text if it
// returns normally; other exception types are not caught here and reach gtest, which fails the
// test.
template <typename TAction>
std::string BillingError(TAction action) {
  try {
    action();
  } catch (const EBillingError& e) {
    return e.what();
  }
  return "(no EBillingError)";
}

// Each row holds the data, stamp, nonce and key with the expected 64-digit lowercase hex result;
// the comment above a row spells out the sorted field string that the row's expectation is built
// from, so a change to sorting, dropping or key placement shows as a different hash.
TEST(SignedFields, KnownAnswers) {
  struct TCase {
    const char* Label;
    const char* Data;
    const char* Stamp;
    const char* Nonce;
    const char* Key;
    const char* Hash;
  } cases[] = {
      // merchantId=5&nonce=…&pageNum=1&timestamp=…&key=k3y: null and "sign" take no part.
      {"member page", R"({"merchantId": 5, "pageNum": 1, "hybridQuery": null, "sign": "x"})", "1700000000000",
       "0f8c2a4e6b1d3f5a7c9e0b2d4f6a8c1e", "k3y", "134486ed92073221b19894b91735bdff8f9678e0d3107ead9e4ed459be8f7f03"},
      // A_b=x&flag=true&nonce=n&price=1.50&timestamp=t&zeta=-0&key=: numbers keep their
      // text, empty strings drop, stamp and nonce replace members of any letter case.
      {"raw numbers, case-insensitive sort",
       R"({"zeta": -0, "price": 1.50, "A_b": "x", "flag": true, "empty": "", "Nonce": "old", "TIMESTAMP": "old"})", "t",
       "n", "", "1922a1ace6e3cd7b7220a7106d74154e6531871d23496d710f285c24e4b263b6"},
  };
  // The comparison is exact text, so the letter case of the hex digits matters as well as the
  // value.
  for (const auto& c : cases) EXPECT_EQ(SignedFields(ParseJson(c.Data), c.Stamp, c.Nonce, c.Key), c.Hash) << c.Label;
}

// An object member, an array member and a top-level array are each refused with the same message
// before any hashing happens, and the message is matched verbatim.
TEST(SignedFields, NestedDataIsRefused) {
  for (const char* data : {R"({"a": {"b": 1}})", R"({"a": [1]})", "[1]"})
    EXPECT_EQ(BillingError([&] { SignedFields(ParseJson(data), "1", "n", "k"); }),
              "Read-only probe requires flat fields")
        << data;
}

// Only the shape is checked here: at least 13 characters ending in 000, which is a millisecond
// count rounded to whole seconds such as 1700000000000, and a nonce of exactly 32 hex characters
// with no upper-case letters.
TEST(SignedFields, StampIsMillisecondsOfWholeSecondsAndNonceIsBareHex) {
  const std::string stamp = MerchantStamp();
  EXPECT_TRUE(stamp.size() >= 13 && stamp.ends_with("000")) << stamp;
  const std::string nonce = MerchantNonce();
  EXPECT_TRUE(nonce.size() == 32 && IsHexText(nonce) && LowerAscii(nonce) == nonce) << nonce;
}

// Matching is by whole member name in any letter case: card, userName and idCardNum are redacted
// but cards and user_name are kept. Redacted members reappear lower-cased after the kept ones, in
// their input order, both at the top level and inside nested objects and array elements.
TEST(BillingTrace, RedactionMovesEverySensitiveMemberToTheEndAtAnyDepth) {
  const TJsonValue in =
      ParseJson(R"({"Password":"p","step":"x","rows":[{"idCardNum":"110","memberId":7,"MemberName":"Li"}],)"
                R"("request_headers":{"sa-token":"t","Authorization":"Bearer b","apiType":"merchant","sign":"s"},)"
                R"("card":"c","cards":"kept","userName":"u","user_name":"kept too","hybridQuery":"q"})");
  // Both sides pass through WriteJson, so member order and the lower-cased names are compared, not
  // just the set of members.
  EXPECT_EQ(
      WriteJson(RedactJson(in)),
      WriteJson(ParseJson(
          R"({"step":"x","rows":[{"memberId":7,"idcardnum":"[已脱敏]","membername":"[已脱敏]"}],)"
          R"("request_headers":{"apiType":"merchant","sa-token":"[已脱敏]","authorization":"[已脱敏]","sign":"[已脱敏]"},)"
          R"("cards":"kept","user_name":"kept too","password":"[已脱敏]","card":"[已脱敏]","username":"[已脱敏]",)"
          R"("hybridquery":"[已脱敏]"})")));
}

TEST(BillingTrace, PreviewKeepsSmallJsonAndBoundsEverythingElse) {
  // A small JSON object comes back as the redacted object itself, with the sensitive member moved
  // after the others.
  EXPECT_EQ(WriteJson(TracePreview(R"({"token":"abc","code":200})")), R"({"code":200,"token":"[\u5DF2\u8131\u654F]"})");

  // 7 000 characters of answer: the redacted text is cut to 6 000 with the full hash.
  const std::string big = R"({"rows":")" + std::string(6983, 'a') + R"(","x":1})";
  ASSERT_EQ(big.size(), 7000u);
  const TJsonValue preview = TracePreview(big);
  // The body has no sensitive member, so its redacted text is compared with the raw input; the cut
  // is of that text, while the character count and the hash cover the whole 7000-character body.
  EXPECT_EQ(preview.GetString("sanitized_preview"), big.substr(0, 6000));
  EXPECT_EQ(preview.GetBoolean("truncated"), true);
  EXPECT_EQ(preview.GetInt64("body_characters"), 7000);
  EXPECT_EQ(preview.GetString("body_sha256"), Sha256Hex(big));

  // Anything that is not a JSON object (plain text, a JSON string, a number, broken JSON) gets no
  // preview at all: only the omitted flag, the character count and the hash, in that member order.
  for (const std::string text : {"plain text", "\"a json string\"", "42", "{broken"}) {
    const TJsonValue omitted = TracePreview(text);
    EXPECT_EQ(WriteJson(omitted), R"({"body_omitted":true,"body_characters":)" + std::to_string(CharCount(text)) +
                                      R"(,"body_sha256":")" + Sha256Hex(text) + "\"}")
        << text;
  }
}

// CR, LF and tab each become one space, so CRLF gives two. After every '?' the text up to the next
// blank becomes one ellipsis, even for a '?' at the very end. The result is cut to 200 characters,
// not bytes: two CJK characters plus 198 x make 200.
TEST(BillingTrace, CleanErrorIsOneShortLineWithoutQueries) {
  struct TCase {
    std::string In, Out;
  } cases[] = {
      {"a\r\nb\tc", "a  b c"},
      {"GET https://x/Game/p?token=1&b=2 failed", "GET https://x/Game/p?\u2026 failed"},
      {"two ?a ?b? end?", "two ?\u2026 ?\u2026 end?\u2026"},
      {std::string(250, 'e'), std::string(200, 'e')},
      {"错误" + std::string(300, 'x'), "错误" + std::string(198, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanError(c.In), c.Out) << c.In;
}

// The two key pairs are generated once for the whole suite and shared by every test in it; the raw
// pointers are owned by the fixture and freed in TearDownTestSuite.
class BillingEnvelopeTest : public testing::Test {
 protected:
  // Requests are sealed for one pair, answers for another, so a swapped key shows.
  static void SetUpTestSuite() {
    RequestKey = new TRsaKey(TRsaKey::Generate(1024));
    AnswerKey = new TRsaKey(TRsaKey::Generate(1024));
  }
  static void TearDownTestSuite() {
    delete RequestKey;
    delete AnswerKey;
  }
  // The gateway seals with the request pair's public half and opens with the answer pair's private
  // half; Vendor is the mirror, so each side opens only what the other sealed. Every call builds a
  // new envelope from the key texts.
  static TBillingEnvelope Gateway() {
    return TBillingEnvelope::FromKeyTexts(RequestKey->PublicBase64(), AnswerKey->PrivateBase64());
  }
  static TBillingEnvelope Vendor() {
    return TBillingEnvelope::FromKeyTexts(AnswerKey->PublicBase64(), RequestKey->PrivateBase64());
  }
  static inline TRsaKey* RequestKey = nullptr;
  static inline TRsaKey* AnswerKey = nullptr;
};

TEST_F(BillingEnvelopeTest, RoundTripsBetweenGatewayAndVendor) {
  const std::string login = R"({"username":"店长","password":"p@ss"})";
  std::string encryptKey;
  // The body is returned and the sealed key is written into encryptKey through the reference.
  const std::string body = Gateway().EncryptLoginPayload(login, encryptKey);
  // Neither output may hold line breaks, so the Base64 must be unwrapped to fit on one wire line.
  EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(encryptKey.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(Base64Decode(encryptKey).size(), 128u);  // one 1024-bit RSA block
  EXPECT_EQ(Vendor().DecryptEnvelope(body, encryptKey), login);

  // The sealed key is the Base64 text of 32 characters from the letters and digits.
  const std::string keyText = RequestKey->DecryptPkcs1(Base64Decode(encryptKey));
  const std::string key = Base64Decode(keyText);
  ASSERT_EQ(key.size(), 32u);
  for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;
  EXPECT_EQ(Aes256EcbDecrypt(key, Base64Decode(body)), login);

  const std::string answer = R"({"code":200,"token":"t"})";
  // encryptKey is overwritten with the vendor's sealed key for this answer.
  const std::string sealed = Vendor().EncryptLoginPayload(answer, encryptKey);
  EXPECT_EQ(Gateway().DecryptEnvelope(sealed, encryptKey), answer);
  // The gateway cannot open what it sealed for the vendor.
  Gateway().EncryptLoginPayload(answer, encryptKey);
  EXPECT_EQ(BillingError([&] { Gateway().DecryptEnvelope(sealed, encryptKey); }), "Account wire encryption failed");
}

// Size checks come before any cryptography: an empty body passes the envelope limits and fails
// only at the AES input check, while a key that is not Base64, a default envelope without keys,
// and unreadable key texts all end in the same wire encryption error.
TEST_F(BillingEnvelopeTest, LimitsAndMissingKeys) {
  std::string encryptKey;
  const std::string sealed = Vendor().EncryptLoginPayload("{}", encryptKey);
  struct TCase {
    const char* Label;
    std::function<void()> Action;
    const char* Error;
  } cases[] = {
      {"empty payload",
       [&] {
         std::string k;
         Gateway().EncryptLoginPayload("", k);
       },
       "Account login payload refused"},
      {"payload of 8193",
       [&] {
         std::string k;
         Gateway().EncryptLoginPayload(std::string(8193, 'a'), k);
       },
       "Account login payload refused"},
      {"empty key", [&] { Gateway().DecryptEnvelope(sealed, ""); }, "Account response envelope refused"},
      {"key of 1025", [&] { Gateway().DecryptEnvelope(sealed, std::string(1025, 'A')); },
       "Account response envelope refused"},
      {"body of 1398145", [&] { Gateway().DecryptEnvelope(std::string(1398145, 'A'), encryptKey); },
       "Account response envelope refused"},
      {"empty body", [&] { Gateway().DecryptEnvelope("", encryptKey); }, "Account AES input refused"},
      {"key not Base64", [&] { Gateway().DecryptEnvelope(sealed, "**"); }, "Account wire encryption failed"},
      {"no keys",
       [&] {
         std::string k;
         TBillingEnvelope().EncryptLoginPayload("{}", k);
       },
       "Account wire encryption failed"},
      {"unreadable keys", [&] { TBillingEnvelope::FromKeyTexts("nonsense", "").DecryptEnvelope(sealed, encryptKey); },
       "Account wire encryption failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(BillingError(c.Action), c.Error) << c.Label;
  // The limit counts characters, not bytes.
  std::string wide;
  // 8192 copies of a three-byte UTF-8 character make 24576 bytes but 8192 characters, which is
  // accepted, while 8193 single-byte characters is refused.
  for (int i = 0; i < 8192; ++i) wide += "汉";
  const std::string sealedWide = Gateway().EncryptLoginPayload(wide, encryptKey);
  EXPECT_EQ(Vendor().DecryptEnvelope(sealedWide, encryptKey), wide);
}

}  // namespace
