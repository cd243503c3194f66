#pragma once
// The answers of the LAN routes: the standard JSON answer and its headers, the signed
// answers of the seat, cashier and speaker roles, the standard error body, the
// origin-pending and redirect answers, and the status of each gateway error class.
//
// Bodies the gateway builds (error messages included) are written with WriteJson, so they
// are compact ASCII. The fixed bodies below are sent exactly as written, in UTF-8.
#include <exception>
#include <string>
#include <string_view>

#include "net/uHttpServer.h"

struct TOrvaneConfig;

inline constexpr const char* kOriginPendingBody =
    R"({"ok":false,"retryable":true,"retry_after":3,"error":"正在核实本店网站地址，请稍后重试"})";
inline constexpr const char* kNotFoundBody = R"({"ok":false,"error":"接口不存在"})";
inline constexpr const char* kMethodNotAllowedBody = R"({"ok":false,"error":"不支持此请求方法"})";
inline constexpr const char* kTooManyRequestsBody = R"({"ok":false,"error":"请求过于频繁，请稍后重试"})";
// "Retry-After" of the request budgets' 429 answers.
inline constexpr const char* kBudgetRetryAfter = "60";

// The standard JSON answer: the status, the body, "Content-Type" JSON in UTF-8,
// "Cache-Control" "no-store", "X-Content-Type-Options" "nosniff", "Referrer-Policy"
// "no-referrer" and "X-Orvane-Protocol" "2". The server adds "Server" and closes the
// connection after every answer.
void SendJson(THttpResponse& response, int status, std::string body);

// The roles whose answers carry a response signature over status, nonce and body.
enum class TSigningRole { Seat, Cashier, Speaker };

// SendJson plus the role's response signature header when `nonce` is not empty; the seat
// signature is left out while GatewayAccessKey is empty.
void SendSigned(THttpResponse& response, TSigningRole role, const TOrvaneConfig& config, int status, std::string body,
                std::string_view nonce);
void SendSeatSigned(THttpResponse& response, const TOrvaneConfig& config, int status, std::string body,
                    std::string_view nonce);
void SendCashierSigned(THttpResponse& response, const TOrvaneConfig& config, int status, std::string body,
                       std::string_view nonce);
void SendSpeakerSigned(THttpResponse& response, const TOrvaneConfig& config, int status, std::string body,
                       std::string_view nonce);

// {"ok":false,"error":<message as a JSON string>}.
std::string ErrorBody(std::string_view message);

// The answer of an exception under the standard mapping: EGatewayOriginPending 503 with
// the fixed origin-pending body and "Retry-After" "3"; ECircuitOpenError 503;
// EUpstreamGatewayError 502; EGatewayUnauthorized 401; EGatewayForbidden 403;
// EGatewayRateLimited 429; anything else 400. Bodies other than the origin-pending one are
// the standard error body with the exception's text.
struct TErrorAnswer {
  int Status = 400;
  std::string Body;
  bool OriginPending = false;
};
int ErrorStatus(const std::exception& error);
TErrorAnswer ErrorAnswerFor(const std::exception& error);

// The error answer of `error`, unsigned, or signed for a role with the nonce read so far.
void SendError(THttpResponse& response, const std::exception& error);
void SendSignedError(THttpResponse& response, TSigningRole role, const TOrvaneConfig& config,
                     const std::exception& error, std::string_view nonce);

// 503 with "Retry-After" "3" and the fixed origin-pending body.
void SendOriginPending(THttpResponse& response);

// 302 to `location` with "Cache-Control" "no-store", a short plain-text body and none of
// the other standard headers.
void SendRedirect(THttpResponse& response, std::string location);
