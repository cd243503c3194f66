/*
 * Answers a seat's request for an early net-fee exchange. The checks run in a fixed order: access
 * key configured, seat signature with replay check, body shape, then the per-peer rate. Only after
 * all pass is the probe woken. Success and refusal alike are seat-signed with the nonce the
 * verifier filled in.
 */
#include "gateway/netfee/uNetfeeWakeEndpoint.h"

#include <optional>
#include <string>

#include "core/uJson.h"
#include "gateway/host/uConfig.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uRequestSigning.h"
#include "gateway/http/uResponses.h"
#include "gateway/netfee/uNetfeeProbe.h"

namespace {

constexpr const char* kRefusedBody = R"({"ok":false})";
constexpr const char* kScheduledBody = R"({"ok":true,"scheduled":true,"funds_authorized":false})";

void CheckWakeBody(const std::string& text) {
  const std::optional<TJsonValue> body = TryParseJson(text);
  if (!body || !body->IsObject()) throw EOrvane("唤醒请求格式错误");
  // Exactly three members are accepted, so a body carrying anything beyond purpose and the signed
  // ts and nonce is refused.
  if (body->Members().size() != 3 || body->GetString("purpose") != "netfee-wake") throw EOrvane("唤醒请求字段不正确");
}

}  // namespace

void HandleNetfeeWake(TRouteContext& context, TNetfeeProbe* probe) {
  const TOrvaneConfig& config = context.Config();
  std::string nonce;
  int status = 200;
  try {
    if (config.GatewayAccessKey.empty()) throw EGatewayUnauthorized("客户机访问密钥未配置");
    // The nonce filled in here signs the answer at the end, and a refusal raised after this point
    // uses it too.
    context.Lan.Verifier.VerifySeatRequest(context.Request, true, nonce);
    CheckWakeBody(ReadBodyText(context.Request.Body, kNetfeeWakeBodyLimit));
    if (!context.Lan.AllowRequest("netfee-wake:" + context.PeerIP, kNetfeeWakesPerMinute))
      throw EGatewayForbidden("唤醒请求过于频繁");
    if (probe != nullptr) probe->Wake();
  } catch (const std::exception& e) {
    status = ErrorStatus(e);
    // Every other status ErrorStatus yields, 429 or 500 included, becomes 400, so the seat only
    // ever sees 200, 400, 401 or 403.
    if (status != 401 && status != 403) status = 400;
  }
  SendSeatSigned(context.Response, config, status, status == 200 ? kScheduledBody : kRefusedBody, nonce);
}
