#pragma once
// Signed LAN requests. Seat clients (Tovrin), the cashier (Tillmere) and the speaker
// (Chimeon) sign each request with an HMAC (SignHex) under their shared key, carry a Unix
// time stamp and a one-time nonce; the gateway answers with an HMAC over status, nonce and
// body (ResponseSignature) so the caller can tell a genuine answer.
//
// Verification order and messages are fixed per role because the clients show them. On
// failure a verifier raises EGatewayUnauthorized (401: signature), EGatewayForbidden (403:
// clock skew, replay) or EOrvane (400: method, content type, body, JSON, nonce syntax).
//
// Thread safety: TRequestVerifier is safe for concurrent use; its only shared state is the
// replay cache, which has its own lock.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/uCrypto.h"  // SignatureMatches
#include "net/uHttpServer.h"

struct TOrvaneConfig;
class TReplayCache;

// Largest allowed difference between a request's time stamp and the gateway's clock.
inline constexpr int64_t kRequestWindowSeconds = 300;

// Request headers of the roles.
inline constexpr const char* kSeatSignatureHeader = "X-Gateway-Signature";
inline constexpr const char* kCashierSignatureHeader = "X-Cashier-Signature";
inline constexpr const char* kSpeakerSignatureHeader = "X-Speaker-Signature";
// Response signature headers of the roles.
inline constexpr const char* kSeatResponseSignatureHeader = "X-Gateway-Response-Signature";
inline constexpr const char* kCashierResponseSignatureHeader = "X-Cashier-Response-Signature";
inline constexpr const char* kSpeakerResponseSignatureHeader = "X-Speaker-Response-Signature";

// A nonce as requests carry it: trimmed and lower-cased.
std::string CanonicalNonce(std::string_view text);
// Nonce syntax on the trimmed, lower-cased text: 32–40 characters of 0–9, a–f and "-".
bool IsValidNonce(std::string_view text);

// True when `ts` lies within kRequestWindowSeconds of UnixNow() (either side, inclusive).
bool IsWithinRequestWindow(int64_t ts);

// SignHex(decimal status + "\n" + nonce + "\n" + body, key): the value of a role's
// response signature header.
std::string ResponseSignature(int status, std::string_view nonce, std::string_view body, std::string_view key);

// The admitted body as text: "" for an empty body; raises EOrvane "请求体超过允许大小"
// when it is larger than `limit` bytes and "请求体不是有效的 UTF-8 文本" when it is not
// strict UTF-8.
std::string ReadBodyText(std::string_view body, int64_t limit);

// The nonce of a request refused before verification (a request budget's 429), for signing
// that answer: GET takes the header "X-Client-Nonce"; other methods, when the content type
// contains "application/json", the body's member "nonce" (body read with `bodyLimit`).
// Returned trimmed and lower-cased, and only when it has the nonce syntax; "" otherwise
// and on any error. Never raises.
std::string NonceForError(const THttpRequest& request, int64_t bodyLimit);

// The request verifiers of the three roles, holding the role keys, the body limit and the
// gateway's replay cache. Each verifier returns the request's nonce on success. On failure
// it raises (see above) and leaves in `nonceSoFar` the nonce as far as verification had
// read it before failing, so the error answer can be signed: the GET variants read it from
// the headers first; the POST variants only after the body signature and JSON checks
// passed. `nonceSoFar` is "" when nothing was read; on success it equals the result.
class TRequestVerifier {
 public:
  TRequestVerifier(const TOrvaneConfig& config, TReplayCache& replayCache);
  TRequestVerifier(const TRequestVerifier&) = delete;
  TRequestVerifier& operator=(const TRequestVerifier&) = delete;

  // Seat request under GatewayAccessKey ("X-Gateway-Signature"). GET signs
  // "GET\n/getClient\n" + ts + "\n" + nonce from "X-Client-Timestamp" / "X-Client-Nonce";
  // POST signs the raw JSON body carrying "ts" and "nonce". With `replayCheck` the nonce is
  // recorded under "client-info:".
  std::string VerifySeatRequest(const THttpRequest& request, bool replayCheck, std::string& nonceSoFar);
  // Cashier request under CashierAccessKey ("X-Cashier-Signature"); GET signs
  // "GET\n/getCashier\n" + ts + "\n" + nonce from "X-Cashier-Timestamp" / "X-Cashier-Nonce".
  // An unsigned request is accepted only from a loopback `peerIP` and still needs a valid
  // time stamp and a fresh nonce. Replay prefix "cashier:".
  std::string VerifyCashierRequest(const THttpRequest& request, std::string_view peerIP, std::string& nonceSoFar);
  // Speaker request (POST, JSON body) under SpeakerKey ("X-Speaker-Signature"). Replay
  // prefix "speaker:".
  std::string VerifySpeakerRequest(const THttpRequest& request, std::string& nonceSoFar);

  // The same without the partial nonce.
  std::string VerifySeatRequest(const THttpRequest& request, bool replayCheck);
  std::string VerifyCashierRequest(const THttpRequest& request, std::string_view peerIP);
  std::string VerifySpeakerRequest(const THttpRequest& request);

 private:
  const std::string FGatewayAccessKey;
  const std::string FCashierAccessKey;
  const std::string FSpeakerKey;
  const int64_t FMaxBodyBytes;
  TReplayCache& FReplay;
};
