// Verification of signed seat, cashier and speaker requests, and the response signature.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "gateway/host/uConfig.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uReplayCache.h"
#include "gateway/http/uRequestSigning.h"

namespace {

using namespace std::chrono_literals;

// Fixed epoch second that the fixture clock starts at, so every time-window case can be written as
// an exact offset from it.
constexpr int64_t kNow = 1700000000;
const std::string kSeatKey = "seat-key-0123456789abcdef0123456789abcdef";
const std::string kCashierKey = "cashier-key-fedcba9876543210";
const std::string kSpeakerKey = "speaker-key-55aa";
// 32 hex characters, the shortest length the nonce syntax test accepts (31 fails, 40 passes, 41
// fails).
const std::string kNonce = "0123456789abcdef0123456789abcdef";

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// Compact JSON with no spaces; POST signatures cover these exact bytes, so any reformatting of the
// same data no longer verifies.
std::string JsonBody(int64_t ts, const std::string& nonce) {
  return "{\"ts\":" + std::to_string(ts) + ",\"nonce\":" + Quote(nonce) + ",\"computer\":\"PC-01\"}";
}

THttpRequest Get(const std::string& path) {
  THttpRequest request;
  request.Method = "GET";
  request.Target = request.Path = path;
  return request;
}

THttpRequest Post(const std::string& path, const std::string& body) {
  THttpRequest request;
  request.Method = "POST";
  request.Target = request.Path = path;
  request.Headers.Add("Content-Type", "application/json; charset=utf-8");
  request.Body = body;
  return request;
}

// A GET /getClient signed the way the seat client signs it.
THttpRequest SeatGet(int64_t ts, const std::string& nonce, const std::string& key = kSeatKey) {
  THttpRequest request = Get("/getClient");
  request.Headers.Add("X-Client-Timestamp", std::to_string(ts));
  request.Headers.Add("X-Client-Nonce", nonce);
  // The GET signing string is method, path, timestamp and the canonical nonce, joined by newlines;
  // the canonical form is signed rather than the header text, so a mixed-case nonce must still
  // match what the verifier computes.
  request.Headers.Add("X-Gateway-Signature",
                      SignHex("GET\n/getClient\n" + std::to_string(ts) + "\n" + CanonicalNonce(nonce), key));
  return request;
}

// A POST signature covers only the raw body, not the method or path; the header name selects which
// role is signing.
THttpRequest SignedPost(const std::string& path, const std::string& body, const char* header, const std::string& key) {
  THttpRequest request = Post(path, body);
  request.Headers.Add(header, SignHex(body, key));
  return request;
}

// NonceSoFar receives whatever the verifier wrote to its nonce out-parameter before it returned or
// threw, so tests can see how far verification got.
struct TOutcome {
  std::string Result;  // the nonce, or the class name and message of the failure
  std::string NonceSoFar;
};

// Only EOrvane failures are caught and turned into "ClassName: message" text; any other exception
// escapes and fails the test.
TOutcome Outcome(const std::function<std::string(std::string&)>& verify) {
  TOutcome outcome;
  try {
    outcome.Result = verify(outcome.NonceSoFar);
  } catch (const EOrvane& e) {
    outcome.Result = std::string(e.ClassName()) + ": " + e.what();
  }
  return outcome;
}

class RequestSigningTest : public testing::Test {
 protected:
  // Each role gets a different key, so signing with another role's key must fail.
  RequestSigningTest() : Clock(1000, std::chrono::system_clock::time_point(std::chrono::seconds(kNow))) {
    Config.GatewayAccessKey = kSeatKey;
    Config.CashierAccessKey = kCashierKey;
    Config.SpeakerKey = kSpeakerKey;
    // 65536 bytes is far above every body used here; one test lowers it to 16 to hit the size
    // limit.
    Config.MaxBodyBytes = 65536;
  }

  // Each helper builds a new verifier, but all of them share Replay, so a nonce accepted earlier
  // in a test is remembered by later calls in that same test.
  TOutcome Seat(const THttpRequest& request, bool replayCheck = true) {
    TRequestVerifier verifier(Config, Replay);
    return Outcome([&](std::string& nonce) { return verifier.VerifySeatRequest(request, replayCheck, nonce); });
  }
  TOutcome Cashier(const THttpRequest& request, const std::string& peer) {
    TRequestVerifier verifier(Config, Replay);
    return Outcome([&](std::string& nonce) { return verifier.VerifyCashierRequest(request, peer, nonce); });
  }
  TOutcome Speaker(const THttpRequest& request) {
    TRequestVerifier verifier(Config, Replay);
    return Outcome([&](std::string& nonce) { return verifier.VerifySpeakerRequest(request, nonce); });
  }

  TManualClock Clock;
  TOrvaneConfig Config;
  TReplayCache Replay{4096};
};

// Accepted forms are 32 to 40 hex digits or a dashed UUID, in either case and with surrounding
// whitespace trimmed; inner spaces or any non-hex character are rejected.
TEST(NonceSyntax, AcceptsHexAndUuidFormsOnly) {
  EXPECT_TRUE(IsValidNonce(kNonce));
  EXPECT_TRUE(IsValidNonce("01234567-89ab-cdef-0123-456789abcdef"));
  EXPECT_TRUE(IsValidNonce(" 0123456789ABCDEF0123456789ABCDEF "));
  EXPECT_TRUE(IsValidNonce(std::string(40, 'a')));
  EXPECT_FALSE(IsValidNonce(std::string(31, 'a')));
  EXPECT_FALSE(IsValidNonce(std::string(41, 'a')));
  EXPECT_FALSE(IsValidNonce("0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(IsValidNonce("0123456789abcdef 0123456789abcdef"));
}

// The response signature is taken over status, nonce and body, joined by newlines, under the
// role's key.
TEST(ResponseSignatureTest, SignsStatusNonceAndBody) {
  EXPECT_EQ(ResponseSignature(403, kNonce, "{\"ok\":false}", kSeatKey),
            SignHex("403\n" + kNonce + "\n{\"ok\":false}", kSeatKey));
}

// The size limit is inclusive: 3 bytes pass with a limit of 3, while 4 bytes fail; a byte sequence
// that is not valid UTF-8 is refused even when it fits.
TEST(ReadBodyTextTest, LimitsAndUtf8) {
  EXPECT_EQ(ReadBodyText("", 0), "");
  EXPECT_EQ(ReadBodyText("\xe5\xba\x97", 3), "\xe5\xba\x97");
  try {
    ReadBodyText("abcd", 3);
    ADD_FAILURE();
  } catch (const EOrvane& e) {
    EXPECT_STREQ(e.what(), "请求体超过允许大小");
  }
  try {
    ReadBodyText("ab\xc0\xaf", 100);
    ADD_FAILURE();
  } catch (const EOrvane& e) {
    EXPECT_STREQ(e.what(), "请求体不是有效的 UTF-8 文本");
  }
}

// The window is inclusive at 300 seconds either side of kNow, so 300 passes and 301 fails in both
// directions; each call changes the nonce's first character so the shared replay cache cannot
// refuse it first.
TEST_F(RequestSigningTest, SeatGetAcceptsTheEdgesOfTheTimeWindow) {
  EXPECT_EQ(Seat(SeatGet(kNow - 300, kNonce)).Result, kNonce);
  EXPECT_EQ(Seat(SeatGet(kNow + 300, "1" + kNonce.substr(1))).Result, "1" + kNonce.substr(1));
  const TOutcome late = Seat(SeatGet(kNow - 301, "2" + kNonce.substr(1)));
  EXPECT_EQ(late.Result, "EGatewayForbidden: Tovrin 时间与 Orvane 相差超过 5 分钟");
  // For GET the nonce is written out before the time check, so even a stale request yields a nonce
  // its error answer can be signed with.
  EXPECT_EQ(late.NonceSoFar, "2" + kNonce.substr(1)) << "GET reads the nonce before checking the time";
  EXPECT_EQ(Seat(SeatGet(kNow + 301, "3" + kNonce.substr(1))).Result,
            "EGatewayForbidden: Tovrin 时间与 Orvane 相差超过 5 分钟");
}

TEST_F(RequestSigningTest, SeatNonceIsLowerCasedAndChecked) {
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789";
  // The returned nonce is the lower-cased form, not the header text.
  EXPECT_EQ(Seat(SeatGet(kNow, upper)).Result, "abcdef0123456789abcdef0123456789");
  // Bad nonce syntax is a plain base-class failure, not an Unauthorized or Forbidden one.
  EXPECT_EQ(Seat(SeatGet(kNow, std::string(31, 'a'))).Result, "Exception: Tovrin getClient 随机数格式不正确");
  EXPECT_EQ(Seat(SeatGet(kNow, std::string(31, 'a') + "g")).Result, "Exception: Tovrin getClient 随机数格式不正确");
}

TEST_F(RequestSigningTest, SeatSignatureHeaderIsTrimmedAndCaseFree) {
  THttpRequest request = SeatGet(kNow, kNonce);
  const std::string signature = request.Headers.Value("X-Gateway-Signature");
  std::string upper;
  // Upper-casing the hex digest and padding it with spaces and a tab must still verify.
  for (char c : signature) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  request.Headers.Set("X-Gateway-Signature", "  " + upper + "\t");
  EXPECT_EQ(Seat(request).Result, kNonce);

  // Dropping the last character of the digest must fail.
  request.Headers.Set("X-Gateway-Signature", signature.substr(0, 63));
  EXPECT_EQ(Seat(request).Result, "EGatewayUnauthorized: Tovrin getClient 请求签名无效");
  EXPECT_EQ(Seat(SeatGet(kNow, kNonce, "other-key")).Result, "EGatewayUnauthorized: Tovrin getClient 请求签名无效");
}

TEST_F(RequestSigningTest, SeatReplayIsRefusedOnlyWithTheReplayCheck) {
  EXPECT_EQ(Seat(SeatGet(kNow, kNonce)).Result, kNonce);
  const TOutcome again = Seat(SeatGet(kNow, kNonce));
  EXPECT_EQ(again.Result, "EGatewayForbidden: 这次 getClient 请求已经使用过");
  EXPECT_EQ(again.NonceSoFar, kNonce);
  EXPECT_EQ(Seat(SeatGet(kNow, kNonce), false).Result, kNonce) << "notice polls reuse nonces";
  // After a seat nonce has been used, the same nonce under the cashier prefix is still fresh.
  EXPECT_TRUE(Replay.AcceptNonce("cashier:" + kNonce)) << "the seat entry is kept under its own prefix";
}

TEST_F(RequestSigningTest, SeatPostSignsTheRawBody) {
  const std::string body = JsonBody(kNow, kNonce);
  EXPECT_EQ(Seat(SignedPost("/getClient", body, "X-Gateway-Signature", kSeatKey)).Result, kNonce);

  // The same JSON written differently is not what was signed.
  THttpRequest reserialised = SignedPost("/getClient", body, "X-Gateway-Signature", kSeatKey);
  // The same fields with spaces and a different nonce: the signature was made over the original
  // bytes, so verification fails before any nonce is read.
  reserialised.Body = "{\"ts\": " + std::to_string(kNow) + ", \"nonce\": " + Quote("f" + kNonce.substr(1)) +
                      ", \"computer\": \"PC-01\"}";
  const TOutcome refused = Seat(reserialised);
  EXPECT_EQ(refused.Result, "EGatewayUnauthorized: Tovrin getClient 请求签名无效");
  EXPECT_EQ(refused.NonceSoFar, "") << "POST reads no nonce before the signature holds";
}

TEST_F(RequestSigningTest, SeatPostChecksInOrder) {
  // The ts is 400 seconds old, so each step below proves that its check runs before the time
  // window.
  const std::string body = JsonBody(kNow - 400, kNonce);
  THttpRequest plain = SignedPost("/getClient", body, "X-Gateway-Signature", kSeatKey);
  plain.Headers.Set("Content-Type", "text/plain");
  EXPECT_EQ(Seat(plain).Result, "Exception: getClient POST 只接受 application/json");
  EXPECT_EQ(Seat(SignedPost("/getClient", "", "X-Gateway-Signature", kSeatKey)).Result,
            "Exception: getClient 请求不能为空");
  EXPECT_EQ(Seat(SignedPost("/getClient", "[1]", "X-Gateway-Signature", kSeatKey)).Result,
            "Exception: getClient 数据不是有效 JSON");
  const TOutcome skewed = Seat(SignedPost("/getClient", body, "X-Gateway-Signature", kSeatKey));
  EXPECT_EQ(skewed.Result, "EGatewayForbidden: Tovrin 时间与 Orvane 相差超过 5 分钟");
  EXPECT_EQ(skewed.NonceSoFar, kNonce) << "read once the signature and JSON passed";
  // A body with no ts is treated as timestamp 0, and the int64 minimum must also land outside the
  // window rather than overflow into it.
  EXPECT_EQ(Seat(SignedPost("/getClient", "{\"nonce\":" + Quote(kNonce) + "}", "X-Gateway-Signature", kSeatKey)).Result,
            "EGatewayForbidden: Tovrin 时间与 Orvane 相差超过 5 分钟")
      << "a missing ts counts as 0";
  const std::string extreme = "{\"ts\":-9223372036854775808,\"nonce\":" + Quote(kNonce) + "}";
  EXPECT_EQ(Seat(SignedPost("/getClient", extreme, "X-Gateway-Signature", kSeatKey)).Result,
            "EGatewayForbidden: Tovrin 时间与 Orvane 相差超过 5 分钟");

  // The method is checked first, even when the headers come from a correctly signed GET.
  THttpRequest put = SeatGet(kNow, kNonce);
  put.Method = "PUT";
  EXPECT_EQ(Seat(put).Result, "Exception: getClient 只接受 GET 或 POST");
}

TEST_F(RequestSigningTest, SeatRequestsFailWithoutAConfiguredKey) {
  // With no key configured, a signature made with an empty key is still refused.
  Config.GatewayAccessKey.clear();
  EXPECT_EQ(Seat(SeatGet(kNow, kNonce, "")).Result, "EGatewayUnauthorized: Tovrin getClient 请求签名无效");
}

TEST_F(RequestSigningTest, UnsignedCashierRequestsOnlyFromLoopback) {
  THttpRequest request = Get("/getCashier");
  request.Headers.Add("X-Cashier-Timestamp", std::to_string(kNow));
  request.Headers.Add("X-Cashier-Nonce", kNonce);
  EXPECT_EQ(Cashier(request, "127.0.0.1").Result, kNonce);
  const TOutcome remote = Cashier(request, "192.168.1.20");
  EXPECT_EQ(remote.Result, "EGatewayUnauthorized: 远程 Tillmere 必须提供请求签名");
  EXPECT_EQ(remote.NonceSoFar, kNonce);
  // "::1" also counts as loopback, so this request reaches the replay check and is refused because
  // the first call already used kNonce.
  EXPECT_EQ(Cashier(request, "::1").Result, "EGatewayForbidden: 这次 getCashier 请求已经使用过")
      << "an unsigned loopback request still needs a fresh nonce";

  // A missing timestamp header fails the time window, just as a missing ts does in a POST body.
  THttpRequest stale = Get("/getCashier");
  stale.Headers.Add("X-Cashier-Nonce", "1" + kNonce.substr(1));
  EXPECT_EQ(Cashier(stale, "127.0.0.1").Result, "EGatewayForbidden: Tillmere 时间与 Orvane 相差超过 5 分钟");
}

TEST_F(RequestSigningTest, SignedCashierRequestsFromTheLan) {
  THttpRequest get = Get("/getCashier");
  get.Headers.Add("X-Cashier-Timestamp", std::to_string(kNow));
  get.Headers.Add("X-Cashier-Nonce", kNonce);
  get.Headers.Add("X-Cashier-Signature",
                  SignHex("GET\n/getCashier\n" + std::to_string(kNow) + "\n" + kNonce, kCashierKey));
  EXPECT_EQ(Cashier(get, "192.168.1.20").Result, kNonce);

  const std::string other = "fedcba98-7654-3210-fedc-ba9876543210";
  const THttpRequest post = SignedPost("/getCashier", JsonBody(kNow, other), "X-Cashier-Signature", kCashierKey);
  // A UUID-form nonce is returned with its dashes.
  EXPECT_EQ(Cashier(post, "192.168.1.20").Result, other);

  THttpRequest wrong = SignedPost("/getCashier", JsonBody(kNow, kNonce), "X-Cashier-Signature", "bad");
  EXPECT_EQ(Cashier(wrong, "127.0.0.1").Result, "EGatewayUnauthorized: Tillmere 请求签名无效")
      << "a signature that is sent must match, even from loopback";
  Config.CashierAccessKey.clear();
  EXPECT_EQ(Cashier(SignedPost("/getCashier", JsonBody(kNow, kNonce), "X-Cashier-Signature", ""), "127.0.0.1").Result,
            "EGatewayUnauthorized: Tillmere 请求签名无效");
}

TEST_F(RequestSigningTest, SpeakerRequests) {
  const std::string body = JsonBody(kNow, kNonce);
  EXPECT_EQ(Speaker(SignedPost("/getUpdate", body, "X-Speaker-Signature", kSpeakerKey)).Result, kNonce);
  EXPECT_EQ(Speaker(SignedPost("/getUpdate", body, "X-Speaker-Signature", kSpeakerKey)).Result,
            "EGatewayForbidden: 这次 Chimeon 请求已经使用过");
  EXPECT_EQ(Speaker(SignedPost("/getUpdate", body, "X-Speaker-Signature", kSeatKey)).Result,
            "EGatewayUnauthorized: Chimeon 请求签名无效（核对 SpeakerKey）");
  EXPECT_EQ(Speaker(SignedPost("/getUpdate", "{\"ts\":", "X-Speaker-Signature", kSpeakerKey)).Result,
            "Exception: Chimeon 更新检查数据不是有效 JSON");
  EXPECT_EQ(Speaker(SignedPost("/getUpdate", JsonBody(kNow, "xyz"), "X-Speaker-Signature", kSpeakerKey)).Result,
            "Exception: Chimeon 随机数格式不正确");
  THttpRequest form = SignedPost("/getUpdate", body, "X-Speaker-Signature", kSpeakerKey);
  form.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(Speaker(form).Result, "Exception: Chimeon 更新检查只接受 application/json");
  Config.SpeakerKey.clear();
  // With the key cleared, a signature made with an empty key is refused, and the body gets a fresh
  // nonce so replay cannot be the reason.
  EXPECT_EQ(Speaker(SignedPost("/getUpdate", JsonBody(kNow, "e" + kNonce.substr(1)), "X-Speaker-Signature", "")).Result,
            "EGatewayUnauthorized: Chimeon 请求签名无效（核对 SpeakerKey）");
}

TEST_F(RequestSigningTest, BodyOverTheLimitIsRefusedBeforeVerification) {
  Config.MaxBodyBytes = 16;
  // The body is longer than 16 bytes, so the size check fails before any signature work.
  EXPECT_EQ(Seat(SignedPost("/getClient", JsonBody(kNow, kNonce), "X-Gateway-Signature", kSeatKey)).Result,
            "Exception: 请求体超过允许大小");
}

TEST(NonceForErrorTest, TakesOnlyAWellFormedNonce) {
  THttpRequest get = Get("/getClient");
  get.Headers.Add("X-Client-Nonce", " " + std::string(32, 'A') + " ");
  // For GET the nonce comes from the X-Client-Nonce header, trimmed and lower-cased; a malformed
  // value gives an empty result instead of an error.
  EXPECT_EQ(NonceForError(get, 8192), std::string(32, 'a'));
  get.Headers.Set("X-Client-Nonce", "short");
  EXPECT_EQ(NonceForError(get, 8192), "");

  // For POST the nonce is taken from the JSON body only when the body is within the limit, is
  // JSON-typed, parses, and holds the nonce as a string; otherwise the result is empty.
  EXPECT_EQ(NonceForError(Post("/register", JsonBody(kNow, kNonce)), 8192), kNonce);
  EXPECT_EQ(NonceForError(Post("/register", JsonBody(kNow, kNonce)), 10), "") << "body over the limit";
  EXPECT_EQ(NonceForError(Post("/register", "{\"nonce\":7}"), 8192), "");
  EXPECT_EQ(NonceForError(Post("/register", "not json"), 8192), "");
  THttpRequest form = Post("/register", JsonBody(kNow, kNonce));
  form.Headers.Set("Content-Type", "text/plain");
  EXPECT_EQ(NonceForError(form, 8192), "");
}

}  // namespace
