/*
 * Verifies signed requests from the three LAN roles and builds the pieces their signed answers
 * need. Each verifier first takes the text the signature covers: for GET, path, header time stamp
 * and nonce joined by newlines; for POST, the raw JSON body. It then checks the HMAC, reads time
 * stamp and nonce from the body for POST, and last runs CheckFreshness. nonceSoFar is filled as
 * soon as the nonce is known, so an error answer can still be signed. The shared replay cache is
 * the only mutable state, and its keys carry a role prefix, so roles never collide.
 */
#include "gateway/http/uRequestSigning.h"

#include <optional>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uPeerAddress.h"
#include "core/uText.h"
#include "gateway/host/uConfig.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uReplayCache.h"

namespace {

// Time stamp and nonce of a request, and the text its signature covers.
struct TSignedParts {
  // Unix seconds; 0 when missing or unparsable, which then fails the time window check.
  int64_t Ts = 0;
  std::string Nonce;
  std::string Message;
};

bool IsGet(const THttpRequest& request) { return EqualsIgnoreCase(request.Method, "GET"); }
bool IsPost(const THttpRequest& request) { return EqualsIgnoreCase(request.Method, "POST"); }

bool IsJsonContent(const THttpRequest& request) {
  return ContainsIgnoreCase(request.Headers.Value("Content-Type"), "application/json");
}

// A missing or non-numeric header yields 0, so the request fails as clock skew rather than raising
// a parse error.
int64_t HeaderTimestamp(const THttpRequest& request, std::string_view name) {
  return ParseInt64(Trim(request.Headers.Value(name))).value_or(0);
}

// GET signs the path, the decimal time stamp and the canonical nonce of the headers.
TSignedParts GetParts(const THttpRequest& request, std::string_view path, std::string_view tsHeader,
                      std::string_view nonceHeader) {
  TSignedParts parts;
  parts.Ts = HeaderTimestamp(request, tsHeader);
  parts.Nonce = CanonicalNonce(request.Headers.Value(nonceHeader));
  // The time stamp is written back from the parsed integer and the nonce in canonical form, so the
  // client must sign these forms, not the raw header text.
  parts.Message = "GET\n" + std::string(path) + "\n" + std::to_string(parts.Ts) + "\n" + parts.Nonce;
  return parts;
}

// POST signs the raw body text exactly as received.
std::string PostBody(const THttpRequest& request, int64_t limit, const char* notJsonMessage) {
  // The content type is checked before the body is read, so a non-JSON POST fails with the role's
  // message whatever its size.
  if (!IsJsonContent(request)) throw EOrvane(notJsonMessage);
  return ReadBodyText(request.Body, limit);
}

// Time stamp ("ts", integer, default 0) and nonce ("nonce") of a signed JSON body.
void ReadBodyTsNonce(std::string_view body, const char* invalidJsonMessage, TSignedParts& parts) {
  // Runs only after the signature matched, so unsigned bodies are never parsed; a JSON array or
  // scalar is refused like invalid JSON.
  const std::optional<TJsonValue> json = TryParseJson(body);
  if (!json || !json->IsObject()) throw EOrvane(invalidJsonMessage);
  // A missing "ts" reads as 0 and fails the window; a missing "nonce" reads as empty and fails the
  // syntax check.
  parts.Ts = json->GetInt64("ts").value_or(0);
  parts.Nonce = CanonicalNonce(json->GetString("nonce").value_or(""));
}

struct TFreshnessMessages {
  const char* Skew;
  const char* Syntax;
  const char* Replay;
};

// Time window, nonce syntax and replay, in that order.
void CheckFreshness(const TSignedParts& parts, TReplayCache& replay, const std::string* replayPrefix,
                    const TFreshnessMessages& messages) {
  // Skew and replay give 403, nonce syntax 400; the replay cache is touched last, so a stale or
  // malformed request never takes a slot in it.
  if (!IsWithinRequestWindow(parts.Ts)) throw EGatewayForbidden(messages.Skew);
  if (!IsValidNonce(parts.Nonce)) throw EOrvane(messages.Syntax);
  // A null prefix skips the replay cache entirely; seat requests verified without replayCheck pass
  // one.
  if (replayPrefix && !replay.AcceptNonce(*replayPrefix + parts.Nonce)) throw EGatewayForbidden(messages.Replay);
}

}  // namespace

std::string CanonicalNonce(std::string_view text) { return LowerAscii(Trim(text)); }

bool IsValidNonce(std::string_view text) {
  const std::string nonce = CanonicalNonce(text);
  // Lengths 32–40 admit, for example, 32 hex digits or a 36-character hyphenated UUID; characters
  // are tested after lower-casing, so upper-case hex passes.
  if (nonce.size() < 32 || nonce.size() > 40) return false;
  return nonce.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

bool IsWithinRequestWindow(int64_t ts) {
  const int64_t now = UnixNow();
  // Compared without forming now - ts, which overflows for extreme time stamps.
  return ts >= now - kRequestWindowSeconds && ts <= now + kRequestWindowSeconds;
}

std::string ResponseSignature(int status, std::string_view nonce, std::string_view body, std::string_view key) {
  // Example: status 200, nonce n, body {} gives "200\nn\n{}" signed with the role key, so the body
  // must be the exact bytes sent.
  std::string message = std::to_string(status);
  message += '\n';
  message += nonce;
  message += '\n';
  message += body;
  return SignHex(message, key);
}

std::string ReadBodyText(std::string_view body, int64_t limit) {
  // An empty body returns before the limit test, so it passes even with a negative limit.
  if (body.empty()) return {};
  // A negative limit refuses every non-empty body; once the limit is known to be non-negative, the
  // cast keeps the comparison unsigned.
  if (limit < 0 || body.size() > static_cast<uint64_t>(limit)) throw EOrvane("请求体超过允许大小");
  if (!IsValidUtf8(body)) throw EOrvane("请求体不是有效的 UTF-8 文本");
  return std::string(body);
}

std::string NonceForError(const THttpRequest& request, int64_t bodyLimit) {
  // Any exception, such as an oversized or non-UTF-8 body, yields "", so the refusal is sent
  // unsigned instead of failing.
  try {
    std::string nonce;
    if (IsGet(request)) {
      nonce = CanonicalNonce(request.Headers.Value("X-Client-Nonce"));
    } else if (IsJsonContent(request)) {
      // The body is parsed without any signature check; the nonce only serves to sign the refusal.
      const std::optional<TJsonValue> json = TryParseJson(ReadBodyText(request.Body, bodyLimit));
      if (json) nonce = CanonicalNonce(json->GetString("nonce").value_or(""));
    }
    // A malformed nonce gives "", which makes SendSigned leave the signature header out.
    return IsValidNonce(nonce) ? nonce : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// Keys and the body limit are copied from the configuration; the replay cache is held by reference
// and must outlive the verifier.
TRequestVerifier::TRequestVerifier(const TOrvaneConfig& config, TReplayCache& replayCache)
    : FGatewayAccessKey(config.GatewayAccessKey),
      FCashierAccessKey(config.CashierAccessKey),
      FSpeakerKey(config.SpeakerKey),
      FMaxBodyBytes(config.MaxBodyBytes),
      FReplay(replayCache) {}

std::string TRequestVerifier::VerifySeatRequest(const THttpRequest& request, bool replayCheck,
                                                std::string& nonceSoFar) {
  // Cleared first, so a failure before the nonce is read leaves "" rather than a caller's earlier
  // value.
  nonceSoFar.clear();
  TSignedParts parts;
  if (IsGet(request)) {
    parts = GetParts(request, "/getClient", "X-Client-Timestamp", "X-Client-Nonce");
    // For GET the nonce is known from the headers before the signature is checked, so even the 401
    // answer can be signed with it.
    nonceSoFar = parts.Nonce;
  } else if (IsPost(request)) {
    parts.Message = PostBody(request, FMaxBodyBytes, "getClient POST 只接受 application/json");
    // ReadBodyText returns "" for an empty body, so this refusal comes before any signature check.
    if (parts.Message.empty()) throw EOrvane("getClient 请求不能为空");
  } else {
    throw EOrvane("getClient 只接受 GET 或 POST");
  }
  // The seat role has no unsigned path: every request is checked against GatewayAccessKey.
  if (!SignatureMatches(request.Headers.Value(kSeatSignatureHeader), parts.Message, FGatewayAccessKey))
    throw EGatewayUnauthorized("Tovrin getClient 请求签名无效");
  if (IsPost(request)) {
    // ts and nonce are read only after the signature matched, so after a bad POST signature
    // nonceSoFar stays "".
    ReadBodyTsNonce(parts.Message, "getClient 数据不是有效 JSON", parts);
    nonceSoFar = parts.Nonce;
  }
  const std::string prefix = "client-info:";
  // With replayCheck false the time window and nonce syntax are still enforced; only the replay
  // record is skipped.
  CheckFreshness(
      parts, FReplay, replayCheck ? &prefix : nullptr,
      {"Tovrin 时间与 Orvane 相差超过 5 分钟", "Tovrin getClient 随机数格式不正确", "这次 getClient 请求已经使用过"});
  return parts.Nonce;
}

std::string TRequestVerifier::VerifyCashierRequest(const THttpRequest& request, std::string_view peerIP,
                                                   std::string& nonceSoFar) {
  nonceSoFar.clear();
  TSignedParts parts;
  if (IsGet(request)) {
    parts = GetParts(request, "/getCashier", "X-Cashier-Timestamp", "X-Cashier-Nonce");
    nonceSoFar = parts.Nonce;
  } else if (IsPost(request)) {
    parts.Message = PostBody(request, FMaxBodyBytes, "getCashier POST 只接受 application/json");
    if (parts.Message.empty()) throw EOrvane("getCashier 请求不能为空");
  } else {
    throw EOrvane("getCashier 只接受 GET 或 POST");
  }
  // Get tells an absent header from a present one: a present header, even an empty one, is always
  // checked against the key, and only an absent one falls to the loopback test.
  const std::optional<std::string> signature = request.Headers.Get(kCashierSignatureHeader);
  if (signature) {
    if (!SignatureMatches(*signature, parts.Message, FCashierAccessKey))
      throw EGatewayUnauthorized("Tillmere 请求签名无效");
  } else if (!IsLoopbackPeer(peerIP)) {
    // An unsigned loopback request still goes through the time window, nonce syntax and replay
    // checks below.
    throw EGatewayUnauthorized("远程 Tillmere 必须提供请求签名");
  }
  if (IsPost(request)) {
    ReadBodyTsNonce(parts.Message, "getCashier 数据不是有效 JSON", parts);
    nonceSoFar = parts.Nonce;
  }
  const std::string prefix = "cashier:";
  // Cashier nonces are always recorded, unlike seat requests, where replayCheck decides.
  CheckFreshness(
      parts, FReplay, &prefix,
      {"Tillmere 时间与 Orvane 相差超过 5 分钟", "Tillmere 随机数格式不正确", "这次 getCashier 请求已经使用过"});
  return parts.Nonce;
}

std::string TRequestVerifier::VerifySpeakerRequest(const THttpRequest& request, std::string& nonceSoFar) {
  nonceSoFar.clear();
  TSignedParts parts;
  // There is no GET form here; whatever the method, the JSON body is the text the signature
  // covers.
  parts.Message = PostBody(request, FMaxBodyBytes, "Chimeon 更新检查只接受 application/json");
  if (!SignatureMatches(request.Headers.Value(kSpeakerSignatureHeader), parts.Message, FSpeakerKey))
    throw EGatewayUnauthorized("Chimeon 请求签名无效（核对 SpeakerKey）");
  ReadBodyTsNonce(parts.Message, "Chimeon 更新检查数据不是有效 JSON", parts);
  nonceSoFar = parts.Nonce;
  const std::string prefix = "speaker:";
  CheckFreshness(parts, FReplay, &prefix,
                 {"Chimeon 时间与 Orvane 相差超过 5 分钟", "Chimeon 随机数格式不正确", "这次 Chimeon 请求已经使用过"});
  return parts.Nonce;
}

// Overloads for callers that do not sign their error answers; the partial nonce is dropped.
std::string TRequestVerifier::VerifySeatRequest(const THttpRequest& request, bool replayCheck) {
  std::string nonceSoFar;
  return VerifySeatRequest(request, replayCheck, nonceSoFar);
}

std::string TRequestVerifier::VerifyCashierRequest(const THttpRequest& request, std::string_view peerIP) {
  std::string nonceSoFar;
  return VerifyCashierRequest(request, peerIP, nonceSoFar);
}

std::string TRequestVerifier::VerifySpeakerRequest(const THttpRequest& request) {
  std::string nonceSoFar;
  return VerifySpeakerRequest(request, nonceSoFar);
}
