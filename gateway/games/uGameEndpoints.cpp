/*
 * Serves the four seat game routes. Records and diagnostics are handed to TGameRelay, while reads
 * and authorizations are forwarded to the cloud through CallGameRead. Each request first spends
 * its per-peer budget, then passes VerifyGameRequest's shared checks, then the route's payload and
 * reported-IP checks. Failures are thrown as gateway exception classes and converted to a status
 * and body by RecordErrorAnswer (free-text messages) or FixedErrorAnswer (fixed JSON bodies).
 * Every answer, errors included, leaves through SendSeatSigned with whatever nonce had been
 * learned when the request stopped.
 */
#include "gateway/games/uGameEndpoints.h"

#include <algorithm>
#include <optional>

#include "core/uClock.h"
#include "core/uJson.h"
#include "core/uPeerAddress.h"
#include "core/uText.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/games/uGameDiagnostic.h"
#include "gateway/games/uGameRelay.h"
#include "gateway/games/uGameUpload.h"
#include "gateway/host/uConfig.h"
#include "gateway/http/uAdmission.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uRequestSigning.h"
#include "gateway/http/uResponses.h"

namespace {

constexpr size_t kMaxComputerChars = 64;

constexpr const char* kClockSkew = "客户机时间与网关相差超过 5 分钟";
constexpr const char* kComputerInvalid = "计算机名称为空、过长或含非法字符";
constexpr const char* kIpMismatch = "上报的 IP 与实际连接来源不一致";

// The messages that differ between the record routes and the read routes.
struct TGameTexts {
  const char* Busy;
  const char* ContentType;
  const char* Empty;
  const char* BadSignature;
  const char* NotAnObject;
  const char* BadNonce;
  const char* Replayed;
};

// VerifyGameRequest picks these texts for both /gameRecord and /gameDiagnostic; only the busy text
// differs for diagnostics (kDiagnosticBusy).
constexpr TGameTexts kRecordTexts = {
    "对局上报过于频繁，请稍后重试", "对局上报只接受 application/json", "对局数据不能为空",      "对局上报签名无效",
    "对局上报不是有效 JSON 对象",   "对局上报随机数格式不正确",        "这次对局上报已经处理过"};
constexpr const char* kDiagnosticBusy = "采集情况上报过于频繁";
constexpr const char* kDiagnosticEnvelopeInvalid = "采集情况信封格式不正确";
constexpr const char* kDiagnosticFieldsInvalid = "采集情况只接受固定安全字段";
constexpr const char* kRecordMissing = "没有对局数据";

// Shared by /gameRead and /gameAuthorization, which VerifyGameRequest treats alike as read routes.
constexpr TGameTexts kReadTexts = {
    "战绩查询过于频繁，请稍后重试", "战绩读取只接受 application/json", "战绩读取请求不能为空",      "战绩读取签名无效",
    "战绩读取请求格式不正确",       "战绩读取随机数格式不正确",        "这次战绩读取请求已经处理过"};
constexpr const char* kAuthorizationMissing = "缺少游戏授权确认";
constexpr const char* kAuthorizationUnsupported = "游戏授权确认类型不受支持";
constexpr const char* kQueryMissing = "缺少战绩查询";
constexpr const char* kQueryUnsupported = "战绩查询类型不受支持";

// Fixed error bodies.
constexpr const char* kDiagnosticUnauthorizedBody =
    R"({"ok":false,"status":"unauthorized","retryable":false,"message":"采集情况签名无效"})";
constexpr const char* kDiagnosticBusyBody =
    R"({"ok":false,"status":"retrying","retryable":true,"message":"采集情况上报过于频繁，请稍后重试"})";
constexpr const char* kDiagnosticForbiddenBody =
    R"({"ok":false,"status":"unauthorized","retryable":false,"message":"采集情况身份或请求已失效"})";
constexpr const char* kDiagnosticMalformedBody =
    R"({"ok":false,"status":"invalid","retryable":false,"message":"采集情况格式不正确，本次不再重报"})";
constexpr const char* kReadUnauthorizedBody =
    R"({"ok":false,"status":"unauthorized","retryable":false,"message":"战绩读取签名无效"})";
constexpr const char* kReadBusyBody =
    R"({"ok":false,"status":"retrying","retryable":true,"message":"战绩查询过于频繁，请稍后重试"})";
constexpr const char* kReadForbiddenBody =
    R"({"ok":false,"status":"unauthorized","retryable":false,"message":"战绩读取身份或请求已失效"})";
constexpr const char* kReadMalformedBody =
    R"({"ok":false,"status":"invalid","retryable":false,"message":"战绩读取请求格式不正确"})";
constexpr const char* kReadNoSecretBody =
    R"({"ok":false,"status":"unavailable","retryable":false,"message":"网关尚未配置战绩读取"})";
constexpr const char* kReadRetryingBody =
    R"({"ok":false,"status":"retrying","retryable":true,"message":"战绩服务暂时无法读取，请稍后重试"})";
constexpr const char* kReadInvalidAnswerBody =
    R"({"ok":false,"status":"invalid","retryable":false,"message":"战绩服务返回的数据无效"})";

// Record and Diagnostic go through the relay. Read and Authorization share a budget key, a replay
// prefix, texts and the body limit.
enum class TGameRoute { Record, Diagnostic, Read, Authorization };

// A verified seat request of the game routes.
struct TGameRequest {
  TJsonValue Body;
  std::string Computer;  // trimmed
  std::string IP;        // as reported, normalised
  std::string Mac;       // upper-case hexadecimal digits only
  std::string Nonce;     // canonical; kept for signing once it has the nonce syntax
};

// Upper-cases the text and then keeps only hexadecimal digits, so "aa-bb:cc" becomes "AABBCC"; any
// other letter, such as 'G', is silently dropped.
std::string MacDigits(const std::string& mac) {
  std::string digits;
  for (char c : UpperAscii(mac))
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) digits += c;
  return digits;
}

bool IsAcceptableComputer(const std::string& computer) {
  // The limit counts characters, not bytes. The string_view length 3 makes NUL part of the
  // rejected set together with CR and LF.
  return !computer.empty() && CharCount(computer) <= kMaxComputerChars &&
         computer.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Steps shared by the four routes after their budget: content type, body, signature,
// JSON object, seat fields, time stamp, nonce and replay. `nonceForSigning` is set as
// soon as the body's nonce is known to have the nonce syntax.
TGameRequest VerifyGameRequest(const TRouteContext& context, TGameRoute route, std::string& nonceForSigning) {
  const THttpRequest& request = context.Request;
  const bool readRoute = route == TGameRoute::Read || route == TGameRoute::Authorization;
  const TGameTexts& texts = readRoute ? kReadTexts : kRecordTexts;
  const TOrvaneConfig& config = context.Config();
  // This is a case-insensitive substring test, so "Application/JSON; charset=utf-8" passes.
  if (!ContainsIgnoreCase(request.Headers.Value("Content-Type"), "application/json")) throw EOrvane(texts.ContentType);
  int64_t limit = config.MaxBodyBytes;
  // Read routes use kGameReadBodyLimit whatever MaxBodyBytes is; diagnostics use the smaller of
  // MaxBodyBytes and kGameDiagnosticBodyLimit.
  if (readRoute) limit = kGameReadBodyLimit;
  if (route == TGameRoute::Diagnostic) limit = std::min<int64_t>(limit, kGameDiagnosticBodyLimit);
  const std::string body = ReadBodyText(request.Body, limit);
  if (body.empty()) throw EOrvane(texts.Empty);
  // The signature covers the raw body text before parsing, so whitespace and member order must
  // match what the seat signed.
  if (!SignatureMatches(request.Headers.Value(kSeatSignatureHeader), body, config.GatewayAccessKey))
    throw EGatewayUnauthorized(texts.BadSignature);

  TGameRequest game;
  std::optional<TJsonValue> parsed = TryParseJson(body);
  if (!parsed || !parsed->IsObject()) throw EOrvane(texts.NotAnObject);
  game.Body = std::move(*parsed);
  // Only diagnostics get the strict envelope; records and reads may carry extra members.
  if (route == TGameRoute::Diagnostic && !IsValidDiagnosticEnvelope(game.Body))
    throw EOrvane(kDiagnosticEnvelopeInvalid);
  game.Computer = Trim(game.Body.GetString("computer").value_or(""));
  if (!IsAcceptableComputer(game.Computer)) throw EOrvane(kComputerInvalid);
  game.IP = NormalizePeerIP(game.Body.GetString("ip").value_or(""));
  game.Mac = MacDigits(game.Body.GetString("mac").value_or(""));
  game.Nonce = CanonicalNonce(game.Body.GetString("nonce").value_or(""));
  // The nonce is captured before the clock and syntax checks, so a clock-skew refusal is already
  // signed with the seat's nonce. A nonce without valid syntax is never echoed back.
  if (IsValidNonce(game.Nonce)) nonceForSigning = game.Nonce;
  if (!IsWithinRequestWindow(game.Body.GetInt64("ts").value_or(0))) throw EGatewayForbidden(kClockSkew);
  if (!IsValidNonce(game.Nonce)) throw EOrvane(texts.BadNonce);
  // The prefixes give records and diagnostics one replay space and reads and authorizations
  // another. Requests that fail earlier do not consume the nonce, but later failures (IP mismatch,
  // payload) do.
  if (!context.Lan.AcceptNonce((readRoute ? "game-read:" : "game:") + game.Nonce))
    throw EGatewayForbidden(texts.Replayed);
  return game;
}

// ---- /gameRecord and /gameDiagnostic ----

TGameRelayAnswer RelayVerified(const TRouteContext& context, TGameRelay& relay, const TGameRequest& game,
                               TGameRoute route) {
  const std::string& peerIP = context.PeerIP;
  // The reported IP, already normalised, must match the connection's address case-insensitively.
  // Only the record route logs a mismatch.
  if (!EqualsIgnoreCase(game.IP, peerIP)) {
    if (route == TGameRoute::Record) context.Log("GAME_RECORD_IP_MISMATCH", game.Computer, "reported_ip=" + game.IP);
    throw EGatewayForbidden(kIpMismatch);
  }
  if (route == TGameRoute::Record) {
    const TJsonValue* record = game.Body.GetObject("record");
    if (!record) throw EOrvane(kRecordMissing);
    // The record is re-serialised with WriteJson rather than forwarded as the seat's raw text.
    return relay.Relay(game.Computer, peerIP, game.Mac, WriteJson(*record));
  }
  const TJsonValue* diagnostic = game.Body.GetObject("diagnostic");
  // The ended_at window is judged against the gateway's own clock at this moment.
  if (!diagnostic || !IsValidDiagnostic(*diagnostic, UnixNow())) throw EOrvane(kDiagnosticFieldsInvalid);
  return relay.RelayDiagnostic(game.Computer, peerIP, game.Mac, WriteJson(*diagnostic));
}

// The record route's error answer: the standard bodies, with "retryable" on its 429.
std::pair<int, std::string> RecordErrorAnswer(const std::exception& error) {
  // Any exception class not listed, including EOrvane, becomes 400. Only the 429 body carries
  // "retryable":true.
  if (dynamic_cast<const EGatewayUnauthorized*>(&error)) return {401, ErrorBody(error.what())};
  if (dynamic_cast<const EGatewayRateLimited*>(&error))
    return {429, R"({"ok":false,"retryable":true,"error":)" + JsonQuote(error.what()) + "}"};
  if (dynamic_cast<const EGatewayForbidden*>(&error)) return {403, ErrorBody(error.what())};
  return {400, ErrorBody(error.what())};
}

// Fixed error bodies by class: unauthorized, busy, forbidden, anything else (422).
std::pair<int, std::string> FixedErrorAnswer(const std::exception& error, const char* unauthorized, const char* busy,
                                             const char* forbidden, const char* malformed) {
  if (dynamic_cast<const EGatewayUnauthorized*>(&error)) return {401, unauthorized};
  if (dynamic_cast<const EGatewayRateLimited*>(&error)) return {429, busy};
  if (dynamic_cast<const EGatewayForbidden*>(&error)) return {403, forbidden};
  // Every other exception thrown inside the caller's try block ends here as 422, relay and cloud
  // failures included.
  return {422, malformed};
}

void HandleGameUpload(TRouteContext& context, TGameRelay& relay, TGameRoute route) {
  const TOrvaneConfig& config = context.Config();
  const std::string& peerIP = context.PeerIP;
  const bool diagnostic = route == TGameRoute::Diagnostic;
  std::string nonce;
  try {
    // Separate per-peer budgets keep diagnostics from using up the record budget.
    const bool allowed = diagnostic ? context.Lan.AllowRequest("game-diagnostic:" + peerIP, kGameDiagnosticBudget)
                                    : context.Lan.AllowRequest("game:" + peerIP, kGameRecordBudget);
    if (!allowed) {
      // The body is not verified at this point. Only the diagnostic route extracts a nonce for its
      // 429; the record route sends its 429 before any nonce is learned.
      if (diagnostic) nonce = NonceForError(context.Request, kGameDiagnosticBodyLimit);
      throw EGatewayRateLimited(diagnostic ? kDiagnosticBusy : kRecordTexts.Busy);
    }
    const TGameRequest game = VerifyGameRequest(context, route, nonce);
    const TGameRelayAnswer answer = RelayVerified(context, relay, game, route);
    SendSeatSigned(context.Response, config, answer.Code, answer.Text, nonce);
  } catch (const std::exception& error) {
    // Only the record route logs signature failures.
    if (!diagnostic && dynamic_cast<const EGatewayUnauthorized*>(&error))
      context.Log("GAME_RECORD_UNAUTHORIZED", "", error.what());
    const auto [status, body] = diagnostic ? FixedErrorAnswer(error, kDiagnosticUnauthorizedBody, kDiagnosticBusyBody,
                                                              kDiagnosticForbiddenBody, kDiagnosticMalformedBody)
                                           : RecordErrorAnswer(error);
    SendSeatSigned(context.Response, config, status, body, nonce);
  }
}

// ---- /gameRead and /gameAuthorization ----

// The cloud path of a read or authorization request whose payload is acceptable.
const char* ReadCloudPath(const TJsonValue& body, TGameRoute route) {
  if (route == TGameRoute::Authorization) {
    const TJsonValue* authorization = body.GetObject("authorization");
    if (!authorization) throw EOrvane(kAuthorizationMissing);
    const std::optional<std::string> action = authorization->GetString("action");
    const std::optional<std::string> game = authorization->GetString("game");
    // An absent "action" or "game" compares unequal to every literal, so it is refused as
    // unsupported (403). A missing "authorization" object is malformed instead (422 via
    // FixedErrorAnswer).
    if ((action != "confirm" && action != "resume") || (game != "game_wwqy" && game != "game_sjz"))
      throw EGatewayForbidden(kAuthorizationUnsupported);
    return kGameAuthorizationPath;
  }
  const TJsonValue* query = body.GetObject("query");
  if (!query) throw EOrvane(kQueryMissing);
  const std::optional<std::string> kind = query->GetString("kind");
  // Only these four query kinds are forwarded; any other value, or a missing one, is forbidden.
  if (kind != "naraka_official" && kind != "pubg" && kind != "cs_5e" && kind != "cs_wmpvp")
    throw EGatewayForbidden(kQueryUnsupported);
  return kGameReadPath;
}

// The seat's object with the gateway's own "store", "ip" (the connection's) and "ts".
std::string ForwardedReadBody(TJsonValue body, const std::string& netBarId, const std::string& peerIP) {
  // Removing before adding replaces seat-supplied values instead of adding a second member:
  // "store" becomes the net bar id, "ip" the connection address and "ts" the gateway's time.
  body.Remove("store");
  body.Remove("ip");
  body.Remove("ts");
  body.Add("store", TJsonValue::String(netBarId));
  body.Add("ip", TJsonValue::String(peerIP));
  body.Add("ts", TJsonValue::Int(UnixNow()));
  return WriteJson(body);
}

std::pair<int, std::string> CallGameRead(const TCloudClient& cloud, const std::string& netBarId, const char* path,
                                         std::string body) {
  TCloudCall call;
  call.Path = path;
  call.Body = std::move(body);
  call.ExtraHeaders.emplace_back(kCashierGatewayHeader, netBarId);
  call.UserAgent = kGameReadUserAgent;
  call.ConnectTimeoutMs = 5000;
  call.ResponseTimeoutMs = 25000;
  call.AnswerLimitChars = 0;
  call.AnswerLimitBytes = kGameReadAnswerBytes;
  TCloudAnswer answer;
  try {
    answer = cloud.Call(call);
  } catch (const ECloudAnswerTooLarge&) {
    return {422, kReadInvalidAnswerBody};
  } catch (const std::exception&) {
    return {503, kReadRetryingBody};
  }
  // 408 is reported as 503. Other statuses pass through with the cloud's own body when that body
  // is a JSON object, so a cloud 404 with {"ok":false} reaches the seat unchanged.
  const int status = answer.Status == 408 ? 503 : answer.Status;
  const std::optional<TJsonValue> parsed = TryParseJson(answer.Text);
  if (parsed && parsed->IsObject()) return {status, std::move(answer.Text)};
  // For bodies that are not objects, 429, 408 and 5xx keep their mapped status with the retrying
  // body. Anything else, including a 200 with non-JSON text, becomes 422.
  if (answer.Status == 429 || answer.Status == 408 || (answer.Status >= 500 && answer.Status <= 599))
    return {status, kReadRetryingBody};
  return {422, kReadInvalidAnswerBody};
}

void HandleGameReadRoute(TRouteContext& context, const TCloudClient& cloud, TGameRoute route) {
  const TOrvaneConfig& config = context.Config();
  const std::string& peerIP = context.PeerIP;
  THttpResponse& response = context.Response;
  std::string nonce;
  try {
    // Reads and authorizations draw on one budget per peer.
    if (!context.Lan.AllowRequest("game-read:" + peerIP, kGameReadBudget)) {
      nonce = NonceForError(context.Request, kGameReadBodyLimit);
      throw EGatewayRateLimited(kReadTexts.Busy);
    }
    TGameRequest game = VerifyGameRequest(context, route, nonce);
    // The payload kind is checked before the reported IP, so an unsupported query is refused even
    // from a mismatched address.
    const char* path = ReadCloudPath(game.Body, route);
    if (!EqualsIgnoreCase(game.IP, peerIP)) throw EGatewayForbidden(kIpMismatch);
    std::string forwarded = ForwardedReadBody(std::move(game.Body), config.NetBarId, peerIP);
    // The secret is checked only after full verification, so the nonce is already consumed and the
    // seat gets a signed, non-retryable 503.
    if (config.BackendClientSecret.empty()) return SendSeatSigned(response, config, 503, kReadNoSecretBody, nonce);
    const auto [status, body] = CallGameRead(cloud, config.NetBarId, path, std::move(forwarded));
    SendSeatSigned(response, config, status, body, nonce);
  } catch (const std::exception& error) {
    const auto [status, body] =
        FixedErrorAnswer(error, kReadUnauthorizedBody, kReadBusyBody, kReadForbiddenBody, kReadMalformedBody);
    SendSeatSigned(response, config, status, body, nonce);
  }
}

}  // namespace

// The four public handlers only choose the route; HandleGameUpload and HandleGameReadRoute hold
// all the behaviour.
void HandleGameRecord(TRouteContext& context, TGameRelay& relay) {
  HandleGameUpload(context, relay, TGameRoute::Record);
}

void HandleGameDiagnostic(TRouteContext& context, TGameRelay& relay) {
  HandleGameUpload(context, relay, TGameRoute::Diagnostic);
}

void HandleGameRead(TRouteContext& context, const TCloudClient& cloud) {
  HandleGameReadRoute(context, cloud, TGameRoute::Read);
}

void HandleGameAuthorization(TRouteContext& context, const TCloudClient& cloud) {
  HandleGameReadRoute(context, cloud, TGameRoute::Authorization);
}
