// The answer conventions: error classes to statuses, the error body, the signed senders,
// the origin-pending and redirect answers.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "core/uCrypto.h"
#include "gateway/host/uConfig.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uResponses.h"

namespace {

// Each role gets a distinct key so that a signature made under the wrong role's key would be
// caught.
TOrvaneConfig Keys() {
  TOrvaneConfig config;
  config.GatewayAccessKey = "seat-key";
  config.CashierAccessKey = "cashier-key";
  config.SpeakerKey = "speaker-key";
  return config;
}

}  // namespace

TEST(ResponsesTest, EachErrorClassHasItsStatus) {
  struct TCase {
    std::shared_ptr<std::exception> Error;
    int Status;
  };
  const TCase cases[] = {
      {std::make_shared<EGatewayOriginPending>("x"), 503},
      {std::make_shared<ECircuitOpenError>("x"), 503},
      {std::make_shared<EUpstreamGatewayError>("x"), 502},
      {std::make_shared<EGatewayUnauthorized>("x"), 401},
      {std::make_shared<EGatewayForbidden>("x"), 403},
      {std::make_shared<EGatewayRateLimited>("x"), 429},
      {std::make_shared<EOrvane>("x"), 400},
      {std::make_shared<std::runtime_error>("x"), 400},
  };
  for (const TCase& c : cases) EXPECT_EQ(ErrorStatus(*c.Error), c.Status) << ExceptionClassName(*c.Error);
}

TEST(ResponsesTest, TheErrorBodyIsCompactAsciiJson) {
  EXPECT_EQ(ErrorBody("签名\"无效\"\n/"), R"({"ok":false,"error":"\u7B7E\u540D\"\u65E0\u6548\"\n/"})");

  THttpResponse response;
  SendError(response, EGatewayForbidden("拒绝"));
  EXPECT_EQ(response.Status, 403);
  EXPECT_EQ(response.Body, R"({"ok":false,"error":"\u62D2\u7EDD"})");
  EXPECT_FALSE(response.Headers.Has("Retry-After"));

  THttpResponse pending;
  // An origin-pending error gets 503, Retry-After 3 and the fixed pending body, whatever message
  // it was given.
  SendError(pending, EGatewayOriginPending("本店网站地址暂未通过核验，请稍后重试"));
  EXPECT_EQ(pending.Status, 503);
  EXPECT_EQ(pending.Headers.Value("Retry-After"), "3");
  EXPECT_EQ(pending.Body, kOriginPendingBody) << "the fixed body, whatever the text";
}

TEST(ResponsesTest, SignedAnswersCarryTheRoleSignatureWhenANonceIsKnown) {
  const TOrvaneConfig config = Keys();
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  struct TCase {
    TSigningRole Role;
    const char* Header;
    const char* Key;
  };
  const TCase cases[] = {{TSigningRole::Seat, "X-Gateway-Response-Signature", "seat-key"},
                         {TSigningRole::Cashier, "X-Cashier-Response-Signature", "cashier-key"},
                         {TSigningRole::Speaker, "X-Speaker-Response-Signature", "speaker-key"}};
  for (const TCase& c : cases) {
    THttpResponse response;
    // The signature covers status, nonce and body, and the protocol header is set to "2".
    SendSigned(response, c.Role, config, 201, R"({"ok":true})", nonce);
    EXPECT_EQ(response.Headers.Value(c.Header), SignHex("201\n" + nonce + "\n{\"ok\":true}", c.Key)) << c.Header;
    EXPECT_EQ(response.Headers.Value("X-Orvane-Protocol"), "2");
    THttpResponse withoutNonce;
    // With an empty nonce no signature header is added.
    SendSigned(withoutNonce, c.Role, config, 400, "{}", "");
    EXPECT_FALSE(withoutNonce.Headers.Has(c.Header));
  }

  TOrvaneConfig noSeatKey = config;
  noSeatKey.GatewayAccessKey = "";
  THttpResponse seat;
  // An empty seat key also leaves the answer unsigned.
  SendSeatSigned(seat, noSeatKey, 200, "{}", nonce);
  EXPECT_FALSE(seat.Headers.Has("X-Gateway-Response-Signature"));

  THttpResponse error;
  // A signed error signs its 503 status and the fixed pending body, not the exception's message.
  SendSignedError(error, TSigningRole::Seat, config, EGatewayOriginPending("x"), nonce);
  EXPECT_EQ(error.Headers.Value("Retry-After"), "3");
  EXPECT_EQ(error.Headers.Value("X-Gateway-Response-Signature"),
            SignHex("503\n" + nonce + "\n" + kOriginPendingBody, "seat-key"));
}

TEST(ResponsesTest, TheRedirectCarriesOnlyItsOwnHeaders) {
  THttpResponse response;
  // The redirect sets only its own Location, no-store and plain-text headers, leaves out the
  // protocol and nosniff headers, and carries a non-empty body.
  SendRedirect(response, "https://shop.example.com/cashier/entry?t=1");
  EXPECT_EQ(response.Status, 302);
  EXPECT_EQ(response.Headers.Value("Location"), "https://shop.example.com/cashier/entry?t=1");
  EXPECT_EQ(response.Headers.Value("Cache-Control"), "no-store");
  EXPECT_EQ(response.Headers.Value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(response.Headers.Has("X-Orvane-Protocol"));
  EXPECT_FALSE(response.Headers.Has("X-Content-Type-Options"));
  EXPECT_FALSE(response.Body.empty());
}
