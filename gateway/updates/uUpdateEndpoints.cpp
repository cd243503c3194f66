/*
 * Serves the LAN update check and download requests from the publication records. The check
 * handler parses the body, maps the component and requester to a token subject and a caller role,
 * and verifies the request as that role. It then answers with either no update or a download path
 * carrying an HMAC-style token bound to subject, version code and expiry. The download handler
 * recomputes that token with the same role key, requires the record to still name the same version
 * code, and rechecks the package's SHA-256 before handing the file to the response.
 */
#include "gateway/updates/uUpdateEndpoints.h"

#include <optional>
#include <system_error>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "gateway/host/uConfig.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uRequestSigning.h"
#include "gateway/http/uResponses.h"
#include "gateway/updates/uFileHashCache.h"
#include "gateway/updates/uPublicationRecord.h"
#include "gateway/updates/uUpdateErrors.h"
#include "gateway/updates/uUpdateLayout.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCheckBodyInvalid = "更新检查数据不是有效 JSON";
constexpr const char* kVoicePackRequesterInvalid = "语音包请求方无效";
constexpr const char* kComponentNotCheckable = "客户端只能检查 Tillmere、Tovrin、Chimeon 或 Benchwick 更新";
constexpr const char* kNothingPublished = "Orvane 尚未缓存本组件更新包";
constexpr const char* kPackageMissingAtCheck = "Orvane 本地更新包缺失或校验失败";
constexpr const char* kDownloadComponentInvalid = "更新组件无效";
constexpr const char* kDownloadRequesterInvalid = "语音包下载请求方无效";
constexpr const char* kDownloadLinkInvalid = "更新下载链接无效或已过期";
constexpr const char* kPackageMissingAtDownload = "本地更新包不存在";
constexpr const char* kPackageChanged = "本地更新包已变化或校验失败";

// Who asks for a component, which decides the verification, the answer's signature and
// the key of its download token.
enum class TUpdateCaller { Cashier, Seat, Speaker, SeatMachine };

// Subject is the text the download token signs; Caller picks the request verification, the
// answer's signature and the token key.
struct TTokenTarget {
  std::string Subject;
  TUpdateCaller Caller;
};

bool IsVoicePackRequester(std::string_view requester) {
  return requester == kCashierComponent || requester == kSpeakerComponent;
}

// Any name that is not the cashier, speaker or seat-machine component maps to Seat; callers pass
// only names TokenTarget has already accepted, or a checked voice-pack requester.
TUpdateCaller CallerOf(std::string_view component) {
  if (component == kCashierComponent) return TUpdateCaller::Cashier;
  if (component == kSpeakerComponent) return TUpdateCaller::Speaker;
  if (component == kSeatMachineComponent) return TUpdateCaller::SeatMachine;
  return TUpdateCaller::Seat;
}

// The token's subject and key owner for `component`, asked for by `requester` (which
// only matters for the voice pack and must then be the cashier or the speaker); nullopt
// for a component the endpoints do not serve.
std::optional<TTokenTarget> TokenTarget(std::string_view component, std::string_view requester) {
  // The voice pack is tokened per requester, "<voice pack>:<requester>", so a link made for the
  // cashier cannot be used with the speaker's key or subject.
  if (component == kVoicePackComponent)
    return TTokenTarget{std::string(kVoicePackComponent) + ":" + std::string(requester), CallerOf(requester)};
  if (component == kCashierComponent || component == kSeatComponent || component == kSpeakerComponent ||
      component == kSeatMachineComponent)
    return TTokenTarget{std::string(component), CallerOf(component)};
  return std::nullopt;
}

// Example: subject S, version code 42 and expiry 1000 give "S|42|1000"; changing any of them
// invalidates the token.
std::string TokenMessage(std::string_view subject, int64_t versionCode, int64_t expires) {
  return std::string(subject) + "|" + std::to_string(versionCode) + "|" + std::to_string(expires);
}

// Seat and seat-machine callers share the gateway access key for their tokens.
const std::string& TokenKey(const TOrvaneConfig& config, TUpdateCaller caller) {
  switch (caller) {
    case TUpdateCaller::Cashier:
      return config.CashierAccessKey;
    case TUpdateCaller::Speaker:
      return config.SpeakerKey;
    case TUpdateCaller::Seat:
    case TUpdateCaller::SeatMachine:
      break;
  }
  return config.GatewayAccessKey;
}

// Checks the request as its caller's role; returns the nonce ("" for the seat machine).
std::string VerifyCaller(TRouteContext& context, TUpdateCaller caller) {
  TRequestVerifier& verifier = context.Lan.Verifier;
  switch (caller) {
    case TUpdateCaller::Cashier:
      return verifier.VerifyCashierRequest(context.Request, context.PeerIP);
    case TUpdateCaller::Seat:
      return verifier.VerifySeatRequest(context.Request, true);
    case TUpdateCaller::Speaker:
      return verifier.VerifySpeakerRequest(context.Request);
    case TUpdateCaller::SeatMachine:
      break;
  }
  return "";
}

// Cashier, seat and speaker answers are signed with their role's key and the request's nonce; the
// seat machine's answer is sent as plain JSON.
void SendCheckAnswer(TRouteContext& context, TUpdateCaller caller, std::string body, const std::string& nonce) {
  switch (caller) {
    case TUpdateCaller::Cashier:
      return SendCashierSigned(context.Response, context.Config(), 200, std::move(body), nonce);
    case TUpdateCaller::Seat:
      return SendSeatSigned(context.Response, context.Config(), 200, std::move(body), nonce);
    case TUpdateCaller::Speaker:
      return SendSpeakerSigned(context.Response, context.Config(), 200, std::move(body), nonce);
    case TUpdateCaller::SeatMachine:
      break;
  }
  SendJson(context.Response, 200, std::move(body));
}

// The package the record names, when it is a regular file directly in the package store
// whose content still has the recorded SHA-256; nullopt otherwise.
std::optional<fs::path> IntactPackage(const TJsonValue& record, const TUpdateStore& store) {
  const fs::path file = record.GetString("file").value_or("");
  std::error_code ec;
  if (file.empty() || !IsDirectlyInFolder(file, store.UpdatesDir) || !fs::is_regular_file(file, ec))
    return std::nullopt;
  try {
    // Any hashing failure counts as a changed package, so callers see nullopt instead of an
    // exception.
    if (!EqualsIgnoreCase(store.Hashes.Sha256(file), record.GetString("sha256").value_or(""))) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return file;
}

// Without a reason the body only says there is no update, which is what an up-to-date client
// receives.
std::string NoUpdateBody(const char* reason) {
  TJsonValue body = TJsonValue::Object();
  body.Add("ok", TJsonValue::Boolean(true));
  body.Add("update", TJsonValue::Boolean(false));
  if (reason) body.Add("reason", TJsonValue::String(reason));
  return WriteJson(body);
}

std::string DownloadPath(std::string_view component, int64_t code, int64_t expires, std::string_view token,
                         std::string_view requester) {
  std::string path = "/downloadUpdate?component=" + std::string(component) + "&code=" + std::to_string(code) +
                     "&expires=" + std::to_string(expires) + "&token=" + std::string(token);
  // Only the voice pack's link carries "for", which the download handler needs to rebuild the same
  // token subject.
  if (component == kVoicePackComponent) path += "&for=" + std::string(requester);
  return path;
}

// The check against the published package of `component`: the answer body.
std::string CheckPublished(TRouteContext& context, const TUpdateStore& store, const TJsonValue& request,
                           const std::string& component, const TTokenTarget& target) {
  // A missing current code counts as 0, so any published code above 0 offers an update.
  const int64_t current = request.GetInt64("current_version_code").value_or(0);
  const std::string requester = request.GetString("requester").value_or("");
  const std::optional<TJsonValue> record = LoadPublicationRecord(store.UpdatesDir, component);
  if (!record) return NoUpdateBody(kNothingPublished);
  const int64_t published = record->GetInt64("version_code").value_or(0);
  // Returns before touching the package file, so up-to-date clients are answered even if the
  // package is damaged.
  if (current >= published) return NoUpdateBody(nullptr);
  const std::optional<fs::path> package = IntactPackage(*record, store);
  // A published but missing or changed package is an error for the client, not a "no update"
  // answer.
  if (!package) throw EUpdateError(kPackageMissingAtCheck);
  std::error_code ec;
  const uintmax_t size = fs::file_size(*package, ec);
  if (ec) throw EUpdateError(kPackageMissingAtCheck);

  // The token expires kDownloadTokenSeconds after the check; the download handler refuses it
  // afterwards.
  const int64_t expires = UnixNow() + kDownloadTokenSeconds;
  const std::string token =
      DownloadToken(target.Subject, published, expires, TokenKey(context.Config(), target.Caller));
  TJsonValue body = TJsonValue::Object();
  body.Add("ok", TJsonValue::Boolean(true));
  body.Add("update", TJsonValue::Boolean(true));
  body.Add("component", TJsonValue::String(component));
  body.Add("version", TJsonValue::String(record->GetString("version").value_or("")));
  body.Add("version_code", TJsonValue::Int(published));
  body.Add("sha256", TJsonValue::String(LowerAscii(record->GetString("sha256").value_or(""))));
  // The size comes from the file on disk at check time, taken after the hash recheck.
  body.Add("size", TJsonValue::Int(static_cast<int64_t>(size)));
  body.Add("download_path", TJsonValue::String(DownloadPath(component, published, expires, token, requester)));
  return WriteJson(body);
}

std::string QueryValue(const THttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.QueryParams)
    if (key == name) return value;
  return {};
}

}  // namespace

std::string DownloadToken(std::string_view subject, int64_t versionCode, int64_t expires, std::string_view key) {
  return SignHex(TokenMessage(subject, versionCode, expires), key);
}

void HandleGetUpdate(TRouteContext& context, const TUpdateStore& store) {
  // Stays SeatMachine until the target is known, but it only matters for the success path: every
  // failure goes out through SendError inside the try.
  TUpdateCaller caller = TUpdateCaller::SeatMachine;
  std::string nonce, answer;
  try {
    const std::string text = ReadBodyText(context.Request.Body, context.Config().MaxBodyBytes);
    const std::optional<TJsonValue> request = TryParseJson(text);
    if (!request || !request->IsObject()) throw EUpdateError(kCheckBodyInvalid);
    const std::string component = request->GetString("component").value_or("");
    const std::string requester = request->GetString("requester").value_or("");
    // The voice pack's requester comes from the body and decides which role the request must then
    // prove in VerifyCaller.
    if (component == kVoicePackComponent && !IsVoicePackRequester(requester))
      throw EUpdateError(kVoicePackRequesterInvalid);
    const std::optional<TTokenTarget> target = TokenTarget(component, requester);
    if (!target) throw EUpdateError(kComponentNotCheckable);
    caller = target->Caller;
    // The caller is verified before any record or package is read, so an unverified request learns
    // nothing about publications.
    nonce = VerifyCaller(context, caller);
    answer = CheckPublished(context, store, *request, component, *target);
  } catch (const std::exception& e) {
    return SendError(context.Response, e);
  }
  // Sent outside the try, after every check has passed, signed for the verified caller with its
  // nonce.
  SendCheckAnswer(context, caller, std::move(answer), nonce);
}

void HandleDownloadUpdate(TRouteContext& context, const TUpdateStore& store) {
  try {
    const THttpRequest& request = context.Request;
    const std::string component = QueryValue(request, "component");
    // A missing or unparsable value becomes 0; an expiry of 0 is already past and is refused
    // below.
    const int64_t code = ParseInt64(QueryValue(request, "code")).value_or(0);
    const int64_t expires = ParseInt64(QueryValue(request, "expires")).value_or(0);
    const std::string token = LowerAscii(Trim(QueryValue(request, "token")));
    const std::string requester = QueryValue(request, "for");
    const std::optional<TTokenTarget> target = TokenTarget(component, requester);
    if (!target) throw EGatewayUnauthorized(kDownloadComponentInvalid);
    if (component == kVoicePackComponent && !IsVoicePackRequester(requester))
      throw EGatewayUnauthorized(kDownloadRequesterInvalid);

    const int64_t now = UnixNow();
    // The expiry must lie between now and now plus kDownloadHorizonSeconds, and the token must
    // match the subject, code and expiry with the role's key; all three failures give one message.
    if (expires < now || expires > now + kDownloadHorizonSeconds ||
        !SignatureMatches(token, TokenMessage(target->Subject, code, expires),
                          TokenKey(context.Config(), target->Caller)))
      throw EGatewayUnauthorized(kDownloadLinkInvalid);

    const std::optional<TJsonValue> record = LoadPublicationRecord(store.UpdatesDir, component);
    if (!record) throw EUpdateError(kPackageMissingAtDownload);
    // The token's code must equal the record's current version code, so publishing a newer package
    // invalidates links issued for the older one.
    if (record->GetInt64("version_code") != std::optional<int64_t>(code)) throw EUpdateError(kPackageChanged);
    const std::optional<fs::path> package = IntactPackage(*record, store);
    if (!package) throw EUpdateError(kPackageChanged);

    THttpResponse& response = context.Response;
    // Replaces the whole response, so no header set earlier survives; the body is served from the
    // verified package file.
    response = THttpResponse();
    response.Status = 200;
    response.Headers.Set("Content-Type", "application/zip");
    response.Headers.Set("Cache-Control", "private, no-store");
    response.BodyFile = *package;
  } catch (const std::exception& e) {
    SendError(context.Response, e);
  }
}
