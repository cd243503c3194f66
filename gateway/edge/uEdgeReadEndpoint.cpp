/*
 * Authenticates a signed edge read from a seat or the cashier, passes its body to the projection
 * and turns every refusal into a fixed, signed JSON answer. VerifyEdgeRead checks, in order, the
 * content type, the body size, the role's signature over the raw body, the JSON shape, the time
 * window and the nonce. HandleEdgeRead maps the exceptions it raises to 401, 403 or 400.
 */
#include "gateway/edge/uEdgeReadEndpoint.h"

#include <algorithm>
#include <cstdlib>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "gateway/host/uConfig.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uRequestSigning.h"
#include "gateway/http/uResponses.h"

namespace {

constexpr size_t kMinKeyChars = 32;
constexpr const char* kDisabledBody =
    R"({"ok":false,"confirmed":false,"source":"cloud-required","reason":"edge-disabled","retryable":true})";
constexpr const char* kAuthRequiredBody = R"({"ok":false,"confirmed":false,"reason":"edge-auth-required"})";
constexpr const char* kRejectedBody = R"({"ok":false,"confirmed":false,"reason":"edge-request-rejected"})";
constexpr const char* kInvalidBody = R"({"ok":false,"confirmed":false,"reason":"edge-read-invalid"})";

// 32-40 characters, each a lower-case hex digit or "-", exactly as sent.
bool IsEdgeNonce(const std::string& nonce) {
  // Only the exact text counts: upper-case hex is refused, not folded.
  return nonce.size() >= 32 && nonce.size() <= 40 && std::all_of(nonce.begin(), nonce.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

// Checks the request and returns its body. `nonce` receives the body's nonce as soon as
// the signed body is read and the nonce has its syntax, so refusals from then on are signed.
TJsonValue VerifyEdgeRead(const TRouteContext& context, bool cashier, std::string& nonce) {
  const THttpRequest& request = context.Request;
  const TOrvaneConfig& config = context.Config();
  if (!ContainsIgnoreCase(request.Headers.Value("Content-Type"), "application/json")) throw EOrvane("JSON required");
  const std::string body = ReadBodyText(request.Body, kEdgeReadBodyLimit);

  // A role key shorter than 32 characters refuses every request of that role, whatever signature
  // is sent. The sent signature is lower-cased before the constant-time comparison, so upper-case
  // hex is accepted.
  const std::string& key = cashier ? config.CashierAccessKey : config.GatewayAccessKey;
  const std::string signature = request.Headers.Value(cashier ? kCashierSignatureHeader : kSeatSignatureHeader);
  if (CharCount(key) < kMinKeyChars ||
      !ConstantTimeEqual(LowerAscii(signature), SignHex("POST\n" + std::string(kEdgeReadPath) + "\n" + body, key)))
    throw EGatewayUnauthorized("Edge request signature invalid");

  std::optional<TJsonValue> json = TryParseJson(body);
  if (!json || !json->IsObject()) throw EOrvane("JSON object required");
  const std::string sentNonce = json->GetString("nonce").value_or("");
  // The nonce is kept before the time check, so a request refused for its ts already gets a signed
  // 403.
  if (IsEdgeNonce(sentNonce)) nonce = sentNonce;
  const std::optional<int64_t> ts = json->GetInt64("ts");
  if (!ts || std::llabs(UnixNow() - *ts) > kEdgeReadWindowSeconds || nonce.empty())
    throw EGatewayForbidden("Edge request time or nonce invalid");
  // The nonce is recorded only after the time check passes, so a request outside the window uses
  // up no replay entry.
  if (!context.Lan.AcceptNonce("edge-read:" + nonce)) throw EGatewayForbidden("Edge request replay");
  return std::move(*json);
}

}  // namespace

void HandleEdgeRead(TRouteContext& context, TEdgeSync* sync) {
  const TOrvaneConfig& config = context.Config();
  THttpResponse& response = context.Response;
  // The role is decided before the try block, so every refusal, including one for a bad signature,
  // is signed for the role that was asked for.
  const bool cashier = EqualsIgnoreCase(context.Request.Headers.Value(kEdgeRoleHeader), "cashier");
  const TSigningRole role = cashier ? TSigningRole::Cashier : TSigningRole::Seat;
  std::string nonce;
  try {
    const TJsonValue body = VerifyEdgeRead(context, cashier, nonce);
    if (!sync) return SendSigned(response, role, config, 200, kDisabledBody, nonce);
    TJsonValue answer = sync->Read(body, cashier);
    answer.Add("cloud_fallback", TJsonValue::Boolean(config.EdgeCloudFallback));
    SendSigned(response, role, config, 200, WriteJson(answer), nonce);
  } catch (const EGatewayUnauthorized&) {
    SendSigned(response, role, config, 401, kAuthRequiredBody, nonce);
  } catch (const EGatewayForbidden&) {
    SendSigned(response, role, config, 403, kRejectedBody, nonce);
  } catch (const std::exception&) {
    SendSigned(response, role, config, 400, kInvalidBody, nonce);
  }
}
