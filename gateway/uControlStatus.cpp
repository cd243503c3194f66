/*
 * Serves the gateway's two loopback status endpoints. HandleControlStatus checks the peer, the
 * method and the "control:" budget before reading anything. AnswerControlRequest then reads the
 * body, passes it through VerifiedControlRequest (size, signature, JSON, fields), uses up the
 * nonce, and signs the answer that ControlAnswer builds. Any exception thrown on that path turns
 * into a 400. HandleHealth returns HealthAnswer's unsigned summary to loopback peers only.
 */
#include "gateway/uControlStatus.h"

#include <optional>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uPeerAddress.h"
#include "core/uText.h"
#include "gateway/host/uConfig.h"
#include "gateway/host/uVersionFiles.h"
#include "gateway/http/uRequestSigning.h"
#include "gateway/http/uResponses.h"
#include "platform/uProcess.h"

namespace {

constexpr const char* kLoopbackRequiredBody = R"({"ok":false,"error":"loopback required"})";
constexpr const char* kPostRequiredBody = R"({"ok":false,"error":"POST required"})";
constexpr const char* kControlRateLimitBody = R"({"ok":false,"error":"control rate limit"})";
constexpr const char* kAuthorizationFailedBody = R"({"ok":false,"error":"control authorization failed"})";
constexpr const char* kInvalidRequestBody = R"({"ok":false,"error":"invalid control request"})";
constexpr const char* kHealthLoopbackOnlyBody = R"({"ok":false,"error":"健康检查只允许本机访问"})";

// A secret shorter than 32 characters makes every control request fail authorization, whatever it
// carries.
constexpr size_t kMinSecretChars = 32;
// Length of the hex signature. Any other length is refused before the constant-time comparison
// runs.
constexpr size_t kSignatureChars = 64;
constexpr size_t kNonceChars = 32;
// Counted with CharCount, not in bytes.
constexpr size_t kMaxQueryChars = 80;
constexpr int64_t kMaxPage = 100000;

// A verified control request; page and query select the machine list.
struct TControlRequest {
  std::string Nonce;
  int64_t Page = 1;
  std::string Query;
};

// Exactly 32 characters of 0-9 and a-f: the gateway neither trims nor lower-cases it.
bool IsControlNonce(std::string_view nonce) {
  // The length test counts bytes, and the range test then refuses any byte outside 0-9 and a-f,
  // including upper-case hex.
  if (nonce.size() != kNonceChars) return false;
  for (char c : nonce)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool IsFresh(int64_t ts) {
  const int64_t now = UnixNow();
  // Inclusive window. With now = 1000 and a 30-second window, ts values 970 through 1030 pass and
  // 969 fails.
  return ts >= now - kControlWindowSeconds && ts <= now + kControlWindowSeconds;
}

std::optional<TControlRequest> ControlFields(const TJsonValue& json) {
  TControlRequest request;
  const std::optional<std::string> nonce = json.GetString("nonce");
  const std::optional<int64_t> ts = json.GetInt64("ts");
  if (json.GetString("schema") != kControlSchema || !nonce || !IsControlNonce(*nonce) || !ts || !IsFresh(*ts))
    return std::nullopt;
  request.Nonce = *nonce;
  // Page and query may be absent; page then stays 1. A page that is present but not an integer, or
  // lies outside 1..100000, refuses the whole request instead of being clamped.
  if (const TJsonValue* page = json.Find("page")) {
    const std::optional<int64_t> value = page->AsInt64();
    if (!value || *value < 1 || *value > kMaxPage) return std::nullopt;
    request.Page = *value;
  }
  if (const TJsonValue* query = json.Find("query")) {
    std::optional<std::string> value = query->AsString();
    if (!value || CharCount(*value) > kMaxQueryChars) return std::nullopt;
    request.Query = std::move(*value);
  }
  return request;
}

// Every rule of the request in order; nullopt at the first one unmet.
std::optional<TControlRequest> VerifiedControlRequest(const std::string& body, const std::string& signature,
                                                      const std::string& secret) {
  // ReadBodyText already limits how much is read; this also refuses a body longer than the limit
  // when counted in characters.
  if (CharCount(secret) < kMinSecretChars || CharCount(body) > size_t(kControlBodyLimit)) return std::nullopt;
  // The signature is checked before parsing, so an unsigned body never reaches the JSON parser.
  // The comparison is exact, so upper-case hex fails.
  if (signature.size() != kSignatureChars ||
      !ConstantTimeEqual(signature, SignHex(ControlRequestMessage(body), secret)))
    return std::nullopt;
  const std::optional<TJsonValue> json = TryParseJson(body);
  if (!json || !json->IsObject()) return std::nullopt;
  return ControlFields(*json);
}

int64_t UptimeSeconds(uint64_t startedTick) {
  const uint64_t now = TickMs();
  // Integer division truncates, so 1999 ms reports 1. A tick that is not past the start reports 0
  // instead of wrapping the unsigned difference.
  return now > startedTick ? int64_t((now - startedTick) / 1000) : 0;
}

std::string ControlAnswer(const TOrvaneConfig& config, const TGatewayStatusSources& sources,
                          const TControlRequest& request) {
  TJsonValue answer = TJsonValue::Object();
  answer.Add("ok", TJsonValue::Boolean(true));
  answer.Add("schema", TJsonValue::String(kControlSchema));
  answer.Add("nonce", TJsonValue::String(request.Nonce));
  answer.Add("pid", TJsonValue::Int(CurrentProcessId()));
  answer.Add("version", TJsonValue::String(ReadVersionFiles(sources.ProgramDir).Version.value_or("")));
  answer.Add("uptime_seconds", TJsonValue::Int(UptimeSeconds(sources.StartedTick())));
  answer.Add("store", TJsonValue::String(config.NetBarId));
  answer.Add("listen", TJsonValue::String(config.ListenAddress + ":" + std::to_string(config.WebPort)));
  answer.Add("instance", sources.InstanceStatus());
  answer.Add("machines", sources.Machines(request.Page, request.Query));
  return WriteJson(answer);
}

// Steps from reading the body on; any exception here is an invalid request.
void AnswerControlRequest(TRouteContext& context, const TGatewayStatusSources& sources) {
  const std::string& secret = context.Config().BackendClientSecret;
  const std::string body = ReadBodyText(context.Request.Body, kControlBodyLimit);
  const std::string signature = context.Request.Headers.Value(kControlSignatureHeader);
  const std::optional<TControlRequest> request = VerifiedControlRequest(body, signature, secret);
  // The nonce is recorded only after the signature, schema and freshness checks pass, so unsigned
  // requests cannot fill the shared replay cache. A replayed nonce gets the same 401 as a bad
  // signature.
  if (!request || !context.Lan.AcceptNonce("control:" + request->Nonce))
    return SendJson(context.Response, 401, kAuthorizationFailedBody);
  std::string answer = ControlAnswer(context.Config(), sources, *request);
  // Signed over the exact text before it is moved into the response, so the signature covers the
  // bytes sent.
  const std::string answerSignature = SignHex(ControlResponseMessage(answer), secret);
  SendJson(context.Response, 200, std::move(answer));
  context.Response.Headers.Set(kControlSignatureHeader, answerSignature);
}

}  // namespace

std::string ControlRequestMessage(std::string_view body) {
  return std::string(kControlSchema) + "\nrequest\n" + std::string(body);
}

std::string ControlResponseMessage(std::string_view body) {
  return std::string(kControlSchema) + "\nresponse\n" + std::string(body);
}

void HandleControlStatus(TRouteContext& context, const TGatewayStatusSources& sources) {
  // These checks run before the body is read, so a refused peer costs no parsing. The budget is
  // counted per peer IP.
  if (!IsLoopbackPeer(context.PeerIP)) return SendJson(context.Response, 403, kLoopbackRequiredBody);
  if (!EqualsIgnoreCase(context.Request.Method, "POST")) return SendJson(context.Response, 405, kPostRequiredBody);
  if (!context.Lan.AllowRequest("control:" + context.PeerIP, kControlBudget))
    return SendJson(context.Response, 429, kControlRateLimitBody);
  try {
    AnswerControlRequest(context, sources);
  } catch (const std::exception&) {
    // The response is rebuilt so nothing set before the exception survives into the 400, such as a
    // partial body or headers.
    context.Response = THttpResponse();
    SendJson(context.Response, 400, kInvalidRequestBody);
  }
}

// Carries no nonce or signature; its only protection is the loopback test in HandleHealth.
std::string HealthAnswer(const TOrvaneConfig& config, const TGatewayStatusSources& sources) {
  TJsonValue answer = TJsonValue::Object();
  answer.Add("ok", TJsonValue::Boolean(true));
  answer.Add("protocol", TJsonValue::String("2"));
  answer.Add("NetBarId", TJsonValue::String(config.NetBarId));
  answer.Add("port", TJsonValue::Int(config.WebPort));
  answer.Add("instance", sources.InstanceStatus());
  return WriteJson(answer);
}

void HandleHealth(TRouteContext& context, const TGatewayStatusSources& sources) {
  if (!IsLoopbackPeer(context.PeerIP)) return SendJson(context.Response, 403, kHealthLoopbackOnlyBody);
  SendJson(context.Response, 200, HealthAnswer(context.Config(), sources));
}
