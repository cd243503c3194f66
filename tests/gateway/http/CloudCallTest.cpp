// The cloud call helper against the TLS mock cloud on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/uCrypto.h"
#include "gateway/cloud/uCloudCall.h"
#include "tests/support/uMockCloud.h"

namespace {

using TPairs = std::vector<std::pair<std::string, std::string>>;

// The client signs with this secret, and the tests rebuild each expected signature from it with
// SignHex, so a request header matches only if the client signed exactly the bytes it sent.
const std::string kSecret = "backend-secret-0123456789abcdef0123456789";
const std::string kBody = "{\"store\":\"store-7\",\"ts\":1700000000,\"nonce\":\"abc\",\"name\":\"\\u5E97\"}";

// Runs the call and turns a caught E into "ClassName: what". E is the base class while ClassName()
// reports the concrete class, so one helper checks ECloudTimeout, ECloudAnswerUnsigned and the
// rest. A call that does not throw yields "(no failure)", so EXPECT_EQ prints a readable mismatch,
// and an exception of another type passes through.
template <typename E>
std::string FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return std::string(e.ClassName()) + ": " + e.what();
  }
  return "(no failure)";
}

class CloudCallTest : public testing::Test {
 protected:
  // The trailing "/" on the cloud root is deliberate: the register test then checks that the
  // client does not send a doubled slash. An empty identity provider adds no identity headers.
  TCloudClient Client(TInstanceHeadersProc identity = {}) const {
    return TCloudClient(Cloud.Url() + "/", kSecret, TMockCloud::CaFile(), std::move(identity));
  }

  static TCloudCall Call(const std::string& path) {
    TCloudCall call;
    call.Path = path;
    call.Body = kBody;
    return call;
  }

  // Besides checking that exactly one request arrived, this returns an empty request when none
  // did, so the checks that follow fail cleanly instead of reading front() of an empty vector.
  TMockRequest OnlyRequest() const {
    const std::vector<TMockRequest> requests = Cloud.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? TMockRequest{} : requests.front();
  }

  // The Host header must carry the mock's port, which changes from run to run.
  std::string Host() const { return "127.0.0.1:" + std::to_string(Cloud.Port()); }

  TMockCloud Cloud;
};

TEST_F(CloudCallTest, SendsSignedBodyWithHeadersInOrderAndIdentityLast) {
  // The provider is handed the body and appends its own headers. Its signature covers the epoch, a
  // newline and the body, so the body it sees must be the one sent.
  const TInstanceHeadersProc identity = [](const std::string& body, TCloudHeaders& headers) {
    headers.emplace_back("X-Gateway-Instance", "0123456789abcdef0123456789abcdef");
    headers.emplace_back("X-Gateway-Epoch", "3");
    headers.emplace_back("X-Gateway-Instance-Signature", SignHex("3\n" + body, "instance-secret"));
  };

  Cloud.SetAnswer("/shop/pc/register", {.Status = 200, .Body = "{\"ok\":true}"});
  TCloudCall call = Call("/shop/pc/register");
  call.ExtraHeaders = {{"X-VX-Cashier-Gateway", "store-7"}};

  const TCloudAnswer answer = Client(identity).Call(call);

  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Text, "{\"ok\":true}");
  const TMockRequest request = OnlyRequest();
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Target, "/shop/pc/register") << "no doubled slash after the cloud root";
  EXPECT_EQ(request.Body, kBody);
  // The comparison is ordered. Host comes first, then the fixed headers, the body signature, the
  // caller's extra headers and the provider's headers, with Content-Length always last.
  const TPairs expected = {
      {"Host", Host()},
      {"User-Agent", "Orvane/1.0"},
      {"Content-Type", "application/json; charset=utf-8"},
      {"Accept", "application/json"},
      {"X-PC-Signature", SignHex(kBody, kSecret)},
      {"X-VX-Cashier-Gateway", "store-7"},
      {"X-Gateway-Instance", "0123456789abcdef0123456789abcdef"},
      {"X-Gateway-Epoch", "3"},
      {"X-Gateway-Instance-Signature", SignHex("3\n" + kBody, "instance-secret")},
      {"Content-Length", std::to_string(kBody.size())},
  };
  EXPECT_EQ(request.Headers.Items(), expected);
}

TEST_F(CloudCallTest, UnsignedCallWithoutAcceptOrUserAgent) {
  Cloud.SetAnswer("/cashier/gateway/ticket", {.Status = 200, .Body = "{}"});
  TCloudCall call = Call("/cashier/gateway/ticket");
  // With signing, Accept and the user agent switched off, those three headers disappear entirely,
  // and the custom content type replaces the default as given.
  call.SignBody = false;
  call.SendAccept = false;
  call.ContentType = "application/json";
  call.UserAgent.reset();

  Client().Call(call);

  const TPairs expected = {
      {"Host", Host()},
      {"Content-Type", "application/json"},
      {"Content-Length", std::to_string(kBody.size())},
  };
  EXPECT_EQ(OnlyRequest().Headers.Items(), expected) << "no identity headers without an identity provider";
}

TEST_F(CloudCallTest, CloudHeadersOfAPlainBody) {
  const TCloudHeaders expected = {{"Content-Type", "application/json; charset=utf-8"},
                                  {"Accept", "application/json"},
                                  {"X-PC-Signature", SignHex("{}", kSecret)}};
  // CloudHeaders yields only the content type, Accept and signature; Host and Content-Length
  // belong to the transport and are not part of it.
  EXPECT_EQ(Client().CloudHeaders("{}"), expected);
}

TEST_F(CloudCallTest, RequiredAnswerSignature) {
  const std::string text = "{\"ok\":true,\"nonce\":\"abc\"}";
  // The answer signature is sent in upper case with spaces around it, and the call still succeeds.
  // This shows the answer check trims the value and ignores hex case.
  std::string upperSignature = SignHex(text, kSecret);
  for (char& c : upperSignature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  TCloudCall call = Call("/gateway/instance/hello");
  call.RequireAnswerSignature = true;

  // Each queued answer serves one call, in queue order, which the sequence below relies on.
  Cloud.QueueAnswer("/gateway/instance/hello",
                    {.Status = 200, .Body = text, .Headers = {{"X-PC-Signature", " " + upperSignature + " "}}});
  EXPECT_EQ(Client().Call(call).Text, text);

  // One trailing space added to the body is enough to break the signature: it covers the exact
  // answer bytes.
  Cloud.QueueAnswer("/gateway/instance/hello",
                    {.Status = 200, .Body = text + " ", .Headers = {{"X-PC-Signature", SignHex(text, kSecret)}}});
  EXPECT_EQ(FailureOf<EUpstreamGatewayError>([&] { Client().Call(call); }),
            "ECloudAnswerUnsigned: 中央服务器回复签名无效");

  Cloud.QueueAnswer("/gateway/instance/hello", {.Status = 200, .Body = text});
  EXPECT_EQ(FailureOf<EUpstreamGatewayError>([&] { Client().Call(call); }),
            "ECloudAnswerUnsigned: 中央服务器回复签名无效");

  // Only 2xx answers need a signature. An unsigned 403 is returned to the caller instead of
  // thrown.
  Cloud.QueueAnswer("/gateway/instance/hello", {.Status = 403, .Body = "{\"state\":\"conflict\"}"});
  EXPECT_EQ(Client().Call(call).Status, 403) << "only 2xx answers must be signed; the caller judges the rest";

  // Even a signature made with the same empty secret is refused.
  TCloudClient noSecret(Cloud.Url(), "", TMockCloud::CaFile());
  Cloud.QueueAnswer("/gateway/instance/hello",
                    {.Status = 200, .Body = text, .Headers = {{"X-PC-Signature", SignHex(text, "")}}});
  EXPECT_THROW(noSecret.Call(call), ECloudAnswerUnsigned) << "an empty secret proves nothing";
}

TEST_F(CloudCallTest, StatusesAreReturnedAndRedirectsNotFollowed) {
  // The 302 is returned as is, and nothing may reach /elsewhere; the check at 147 confirms the
  // redirect was not followed.
  Cloud.SetAnswer("/pc-presence", {.Status = 302, .Headers = {{"Location", Cloud.Url() + "/elsewhere"}}});
  Cloud.SetAnswer("/pc-notice", {.Status = 500, .Body = "oops"});
  const TCloudAnswer redirect = Client().Call(Call("/pc-presence"));
  EXPECT_EQ(redirect.Status, 302);
  EXPECT_FALSE(redirect.IsSuccess());
  EXPECT_EQ(Cloud.RequestsTo("/elsewhere").size(), 0u);
  const TCloudAnswer failed = Client().Call(Call("/pc-notice"));
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(failed.Text, "oops");
}

TEST_F(CloudCallTest, AnswerLimitCountsCharacters) {
  std::string chinese;
  // 32768 three-byte characters make 98304 bytes, three times 32768, yet the answer passes because
  // the default limit counts characters.
  for (int i = 0; i < 32768; ++i) chinese += "\xe5\xba\x97";
  Cloud.QueueAnswer("/p", {.Status = 200, .Body = chinese});
  EXPECT_EQ(Client().Call(Call("/p")).Text.size(), chinese.size()) << "32,768 characters are allowed";

  // 32769 one-byte characters exceed the same limit by one.
  Cloud.QueueAnswer("/p", {.Status = 200, .Body = std::string(32769, 'x')});
  EXPECT_EQ(FailureOf<EUpstreamGatewayError>([&] { Client().Call(Call("/p")); }),
            "ECloudAnswerTooLarge: 中央服务器回复过大");

  // A chunked answer with no length has to be cut off while it is read, not after 4 MiB have been
  // buffered.
  Cloud.QueueAnswer("/p", {.Status = 200, .Chunked = true, .FillBytes = 4 * 1024 * 1024});
  EXPECT_THROW(Client().Call(Call("/p")), ECloudAnswerTooLarge) << "cut off while streaming";

  // With the character limit set to 0, the byte limit applies instead: 8192 bytes pass and 8193
  // throw.
  TCloudCall byteLimited = Call("/p");
  byteLimited.AnswerLimitChars = 0;
  byteLimited.AnswerLimitBytes = 8192;
  Cloud.QueueAnswer("/p", {.Status = 200, .Body = std::string(8192, 'x')});
  EXPECT_EQ(Client().Call(byteLimited).Text.size(), 8192u);
  Cloud.QueueAnswer("/p", {.Status = 200, .Body = std::string(8193, 'x')});
  EXPECT_THROW(Client().Call(byteLimited), ECloudAnswerTooLarge);

  // With the character limit off and the byte limit left at its default, the 200000-byte answer
  // passes whole.
  TCloudCall unlimited = Call("/p");
  unlimited.AnswerLimitChars = 0;
  Cloud.QueueAnswer("/p", {.Status = 200, .FillBytes = 200000});
  EXPECT_EQ(Client().Call(unlimited).Text.size(), 200000u);
}

TEST_F(CloudCallTest, TimeOutAndTransportFailuresAreUpstreamErrors) {
  // The mock waits 30 s while the call allows 300 ms, so the timeout has to fire long before the
  // answer comes.
  Cloud.SetAnswer("/slow", {.Status = 200, .Body = "{}", .DelayMs = 30000});
  TCloudCall slow = Call("/slow");
  slow.ResponseTimeoutMs = 300;
  EXPECT_EQ(FailureOf<EUpstreamGatewayError>([&] { Client().Call(slow); }), "ECloudTimeout: 中央服务器响应超时");

  // Without the test CA the cloud's certificate is not trusted.
  TCloudClient untrusting(Cloud.Url(), kSecret, "");
  // Only the fixed prefix is compared; the transport's own error detail follows it.
  const std::string failure = FailureOf<EUpstreamGatewayError>([&] { untrusting.Call(Call("/p")); });
  EXPECT_TRUE(failure.starts_with("ECloudTransportError: 无法连接中央服务器：")) << failure;
}

}  // namespace
