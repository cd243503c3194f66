/*
 * Builds and checks the signed loopback exchange that reads a status snapshot from the running
 * gateway. Each fetch creates a fresh nonce, signs the request body with the request-direction
 * prefix, and posts it. The answer is accepted only when the status is 200, the body is within the
 * character limit, it carries a matching response-direction signature, and it parses to an object
 * whose nonce and schema echo the request. Every refusal is raised as EControlStatusError carrying
 * the text the window shows.
 */
#include "control/uControlProtocol.h"

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uText.h"
#include "net/uHttpsClient.h"

namespace {

constexpr std::string_view kSchema = "shop-control-v1";
constexpr size_t kSignatureLength = 64;
constexpr size_t kQueryLimit = 80;
constexpr size_t kMinimumKeyLength = 32;
constexpr uint64_t kSnapshotLimit = 1048576;  // characters of the answer body

}  // namespace

// The direction word makes a request signature and a response signature differ even for the same
// body, so one cannot be passed off as the other.
std::string SignControlMessage(std::string_view body, std::string_view key, TControlDirection direction) {
  std::string message(kSchema);
  message += '\n';
  message += direction == TControlDirection::Request ? "request" : "response";
  message += '\n';
  message += body;
  return SignHex(message, key);
}

bool SameSignature(std::string_view received, std::string_view expected) {
  // Length checks come first, so ConstantTimeEqual only sees two strings of 64 characters each; a
  // 63-character or empty header returns false without comparing.
  if (received.empty() || received.size() != kSignatureLength || received.size() != expected.size()) return false;
  return ConstantTimeEqual(received, expected);
}

std::string BuildStatusRequest(std::string_view nonce, int64_t page, std::string_view query) {
  TJsonValue body = TJsonValue::Object();
  body.Add("schema", TJsonValue::String(std::string(kSchema)));
  body.Add("nonce", TJsonValue::String(std::string(nonce)));
  body.Add("ts", TJsonValue::Int(UnixNow()));
  // Page 0 or -5 both become 1.
  body.Add("page", TJsonValue::Int(page > 0 ? page : 1));
  body.Add("query", TJsonValue::String(CutChars(query, kQueryLimit)));
  return WriteJson(body);
}

TJsonValue FetchStatusSnapshot(const TStatusFetch& fetch) {
  if (CharCount(fetch.Key) < kMinimumKeyLength)
    throw EControlStatusError("本机配置未提供有效后台密钥，暂不能读取已签名的运行快照。");
  // This nonce is checked against the snapshot's own "nonce" field below, which ties the answer to
  // this one request.
  const std::string nonce = NewGuidHex();
  THttpsRequest request;
  request.Method = THttpsMethod::Post;
  request.Url = "http://127.0.0.1:" + std::to_string(fetch.Port) + "/__gateway/control-status";
  request.Body = BuildStatusRequest(nonce, fetch.Page, fetch.Query);
  request.Headers = {{"Content-Type", "application/json"},
                     {"X-Control-Signature", SignControlMessage(request.Body, fetch.Key, TControlDirection::Request)}};
  request.ConnectTimeoutMs = fetch.ConnectTimeoutMs;
  request.ResponseTimeoutMs = fetch.ResponseTimeoutMs;
  // A few bytes per character at most; the character limit is checked below.
  request.AnswerLimit = kSnapshotLimit * 4;
  THttpsResult answer;
  try {
    answer = HttpsCall(request);
  } catch (const EHttpsAnswerTooLarge&) {
    throw EControlStatusError("本机快照签名不匹配，已拒绝显示。");
  } catch (const EHttpsError& e) {
    throw EControlStatusError(e.what());
  }
  if (answer.Status != 200)
    throw EControlStatusError("本机状态接口返回 " + std::to_string(answer.Status) + "；请核对服务版本与密钥。");
  const std::string expected = SignControlMessage(answer.Body, fetch.Key, TControlDirection::Response);
  // The size test runs first, so a body over 1048576 characters is refused before any signature
  // comparison.
  if (CharCount(answer.Body) > kSnapshotLimit || !SameSignature(answer.Headers.Value("X-Control-Signature"), expected))
    throw EControlStatusError("本机快照签名不匹配，已拒绝显示。");
  std::optional<TJsonValue> snapshot = TryParseJson(answer.Body);
  if (!snapshot || !snapshot->IsObject()) throw EControlStatusError("本机快照格式不正确。");
  if (snapshot->GetString("nonce") != nonce || snapshot->GetString("schema") != kSchema)
    throw EControlStatusError("本机快照不属于本次请求，已拒绝显示。");
  return std::move(*snapshot);
}
