/*
 * Turns a TCloudCall into one HTTPS POST to the server root plus the call's path. The headers are
 * built in a fixed order, with the signature over the exact body bytes and the identity headers
 * last. A transport byte limit is derived from the call's character and byte limits. Transport
 * exceptions are rethrown as cloud exceptions, and the answer is then checked for its exact
 * character count and, when required, its signature.
 */
#include "gateway/cloud/uCloudCall.h"

#include <algorithm>

#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/host/uConfig.h"
#include "net/uHttpsClient.h"

namespace {

// A UTF-8 character takes at most four bytes: the transport cut-off for a character limit.
constexpr uint64_t kMaxBytesPerChar = 4;

std::string WithoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Bytes the transport may receive: the byte limit, or four bytes per allowed character,
// whichever is smaller; 0 when neither limit is set.
uint64_t TransportLimit(const TCloudCall& call) {
  // Example: 32768 characters allow 131072 bytes. With AnswerLimitBytes 100000 the smaller value,
  // 100000, wins. When both are 0 the result is 0.
  const uint64_t fromChars = call.AnswerLimitChars * kMaxBytesPerChar;
  if (call.AnswerLimitBytes == 0) return fromChars;
  if (fromChars == 0) return call.AnswerLimitBytes;
  return std::min(fromChars, call.AnswerLimitBytes);
}

}  // namespace

TCloudClient::TCloudClient(std::string serverUrl, std::string backendClientSecret, std::filesystem::path extraCaFile,
                           TInstanceHeadersProc identityHeaders)
    : FServerUrl(WithoutTrailingSlashes(std::move(serverUrl))),
      FSecret(std::move(backendClientSecret)),
      FExtraCaFile(std::move(extraCaFile)),
      FIdentityHeaders(std::move(identityHeaders)) {}

TCloudClient::TCloudClient(const TOrvaneConfig& config, std::filesystem::path extraCaFile,
                           TInstanceHeadersProc identityHeaders)
    : TCloudClient(config.ServerUrl, config.BackendClientSecret, std::move(extraCaFile), std::move(identityHeaders)) {}

TCloudHeaders TCloudClient::CloudHeaders(const TCloudCall& call) const {
  TCloudHeaders headers;
  headers.emplace_back("Content-Type", call.ContentType);
  if (call.SendAccept) headers.emplace_back("Accept", "application/json");
  // The signature covers call.Body byte for byte, and the same text is sent as the request body.
  if (call.SignBody) headers.emplace_back(kCloudSignatureHeader, SignHex(call.Body, FSecret));
  headers.insert(headers.end(), call.ExtraHeaders.begin(), call.ExtraHeaders.end());
  // The identity provider sees the same body and appends after the extra headers.
  if (FIdentityHeaders) FIdentityHeaders(call.Body, headers);
  return headers;
}

TCloudHeaders TCloudClient::CloudHeaders(const std::string& body) const {
  // A default TCloudCall means JSON content type, Accept sent, body signed and no extra headers.
  TCloudCall call;
  call.Body = body;
  return CloudHeaders(call);
}

TCloudAnswer TCloudClient::Call(const TCloudCall& call) const {
  THttpsRequest request;
  request.Method = THttpsMethod::Post;
  request.Url = FServerUrl + call.Path;
  request.Body = call.Body;
  request.Headers = CloudHeaders(call);
  request.UserAgent = call.UserAgent;
  request.ConnectTimeoutMs = call.ConnectTimeoutMs;
  request.ResponseTimeoutMs = call.ResponseTimeoutMs;
  request.AnswerLimit = TransportLimit(call);
  request.ExtraCaFile = FExtraCaFile;

  THttpsResult result;
  try {
    result = HttpsCall(request);
  } catch (const EHttpsTimeout&) {
    throw ECloudTimeout("中央服务器响应超时");
  } catch (const EHttpsAnswerTooLarge&) {
    throw ECloudAnswerTooLarge("中央服务器回复过大");
  } catch (const EHttpsError& e) {
    throw ECloudTransportError(std::string("无法连接中央服务器：") + e.what());
  }

  TCloudAnswer answer{result.Status, std::move(result.Body), std::move(result.Headers)};
  // The transport limit allows four bytes per character, so an answer can pass it and still be too
  // long. For example, 40000 ASCII bytes are within 131072 bytes but exceed 32768 characters.
  if (call.AnswerLimitChars > 0 && CharCount(answer.Text) > call.AnswerLimitChars)
    throw ECloudAnswerTooLarge("中央服务器回复过大");
  // Only 2xx answers are checked; other statuses go back to the caller unchecked.
  if (call.RequireAnswerSignature && answer.IsSuccess() && !HasValidAnswerSignature(answer))
    throw ECloudAnswerUnsigned("中央服务器回复签名无效");
  return answer;
}

bool TCloudClient::HasValidAnswerSignature(const TCloudAnswer& answer) const {
  return SignatureMatches(answer.Headers.Value(kCloudSignatureHeader), answer.Text, FSecret);
}
