/*
 * Builds every LAN answer on top of SendJson. The signed variants add a role's HMAC header
 * computed over the final body. The error helpers map an exception to a status and body through
 * ErrorAnswerFor and then send that answer signed or unsigned. RoleKey picks the header and key of
 * each role and falls back to the seat pair.
 */
#include "gateway/http/uResponses.h"

#include <utility>

#include "core/uJson.h"
#include "gateway/host/uConfig.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uRequestSigning.h"

namespace {

constexpr const char* kRedirectBody = "正在跳转，请稍候……";

// Key refers into the configuration, so a TRoleKey must not outlive the config it came from.
struct TRoleKey {
  const char* Header;
  const std::string& Key;
};

TRoleKey RoleKey(TSigningRole role, const TOrvaneConfig& config) {
  switch (role) {
    case TSigningRole::Cashier:
      return {kCashierResponseSignatureHeader, config.CashierAccessKey};
    case TSigningRole::Speaker:
      return {kSpeakerResponseSignatureHeader, config.SpeakerKey};
    case TSigningRole::Seat:
      break;
  }
  // The seat pair is also returned for any role value outside the enum.
  return {kSeatResponseSignatureHeader, config.GatewayAccessKey};
}

}  // namespace

void SendJson(THttpResponse& response, int status, std::string body) {
  response.Status = status;
  response.Headers.Set("Content-Type", "application/json; charset=utf-8");
  response.Headers.Set("Cache-Control", "no-store");
  response.Headers.Set("X-Content-Type-Options", "nosniff");
  response.Headers.Set("Referrer-Policy", "no-referrer");
  response.Headers.Set("X-Orvane-Protocol", "2");
  response.Body = std::move(body);
}

void SendSigned(THttpResponse& response, TSigningRole role, const TOrvaneConfig& config, int status, std::string body,
                std::string_view nonce) {
  // The body is moved into the response first and the signature is taken over response.Body, so
  // the signed bytes are exactly those sent.
  SendJson(response, status, std::move(body));
  const TRoleKey signer = RoleKey(role, config);
  // Without a nonce there is nothing to sign against, as when NonceForError returned "" for a 429;
  // an empty seat key skips signing, while empty cashier or speaker keys still sign.
  if (nonce.empty() || (role == TSigningRole::Seat && signer.Key.empty())) return;
  response.Headers.Set(signer.Header, ResponseSignature(status, nonce, response.Body, signer.Key));
}

void SendSeatSigned(THttpResponse& response, const TOrvaneConfig& config, int status, std::string body,
                    std::string_view nonce) {
  SendSigned(response, TSigningRole::Seat, config, status, std::move(body), nonce);
}

void SendCashierSigned(THttpResponse& response, const TOrvaneConfig& config, int status, std::string body,
                       std::string_view nonce) {
  SendSigned(response, TSigningRole::Cashier, config, status, std::move(body), nonce);
}

void SendSpeakerSigned(THttpResponse& response, const TOrvaneConfig& config, int status, std::string body,
                       std::string_view nonce) {
  SendSigned(response, TSigningRole::Speaker, config, status, std::move(body), nonce);
}

std::string ErrorBody(std::string_view message) {
  TJsonValue body = TJsonValue::Object();
  body.Add("ok", TJsonValue::Boolean(false));
  body.Add("error", TJsonValue::String(std::string(message)));
  return WriteJson(body);
}

int ErrorStatus(const std::exception& error) {
  // Subclasses before their bases: the circuit error is an upstream error.
  if (dynamic_cast<const EGatewayOriginPending*>(&error)) return 503;
  if (dynamic_cast<const ECircuitOpenError*>(&error)) return 503;
  if (dynamic_cast<const EUpstreamGatewayError*>(&error)) return 502;
  if (dynamic_cast<const EGatewayUnauthorized*>(&error)) return 401;
  if (dynamic_cast<const EGatewayForbidden*>(&error)) return 403;
  if (dynamic_cast<const EGatewayRateLimited*>(&error)) return 429;
  // Any other exception type maps to 400.
  return 400;
}

TErrorAnswer ErrorAnswerFor(const std::exception& error) {
  // Origin pending is tested first and keeps its fixed body, so the exception's own text is not
  // sent; OriginPending tells the senders to add Retry-After.
  if (dynamic_cast<const EGatewayOriginPending*>(&error)) return {503, kOriginPendingBody, true};
  return {ErrorStatus(error), ErrorBody(error.what()), false};
}

void SendError(THttpResponse& response, const std::exception& error) {
  TErrorAnswer answer = ErrorAnswerFor(error);
  SendJson(response, answer.Status, std::move(answer.Body));
  // Retry-After is set after the standard headers and lies outside any signature, which covers
  // only status, nonce and body.
  if (answer.OriginPending) response.Headers.Set("Retry-After", kOriginPendingRetryAfter);
}

void SendSignedError(THttpResponse& response, TSigningRole role, const TOrvaneConfig& config,
                     const std::exception& error, std::string_view nonce) {
  TErrorAnswer answer = ErrorAnswerFor(error);
  SendSigned(response, role, config, answer.Status, std::move(answer.Body), nonce);
  // A signed origin-pending answer carries Retry-After too, outside the signed text.
  if (answer.OriginPending) response.Headers.Set("Retry-After", kOriginPendingRetryAfter);
}

void SendOriginPending(THttpResponse& response) {
  SendJson(response, 503, kOriginPendingBody);
  response.Headers.Set("Retry-After", kOriginPendingRetryAfter);
}

void SendRedirect(THttpResponse& response, std::string location) {
  response.Status = 302;
  response.Headers.Set("Location", std::move(location));
  response.Headers.Set("Cache-Control", "no-store");
  response.Headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.Body = kRedirectBody;
}
