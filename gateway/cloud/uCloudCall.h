#pragma once
// The one way the gateway calls its cloud: an HTTPS POST of a compact JSON body to a path
// under ServerUrl, signed with "X-PC-Signature" = SignHex(body, BackendClientSecret) and
// carrying the gateway identity headers that the client's identity provider adds. Redirects are never
// followed and cookies are off (net/uHttpsClient.h guarantees both).
//
// Only POST calls go through here (the GETs of the web cache and the updater do not).
//
// What a call raises: transport failures, time-outs and answers over the limit raise
// EUpstreamGatewayError (or one of the subclasses below) with a message naming the
// failure; so does a 2xx answer without a valid answer signature when the call requires
// one. Every HTTP status is otherwise returned to the caller, which decides what a 3xx,
// 4xx or 5xx means for it.
//
// Thread safety: TCloudClient is immutable after construction and safe for concurrent
// calls; the identity provider must be too. One client serves every worker of a gateway.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/cloud/uCloudErrors.h"
#include "net/uHttpServer.h"

struct TOrvaneConfig;

// Name/value pairs sent exactly in this order.
using TCloudHeaders = std::vector<std::pair<std::string, std::string>>;

// The cloud call's own failures, all EUpstreamGatewayError (502) to the route layer; the
// subclasses let a caller replace the message with its own.
ORVANE_DECLARE_EXCEPTION(ECloudTransportError, EUpstreamGatewayError);
ORVANE_DECLARE_EXCEPTION(ECloudTimeout, EUpstreamGatewayError);
ORVANE_DECLARE_EXCEPTION(ECloudAnswerTooLarge, EUpstreamGatewayError);
ORVANE_DECLARE_EXCEPTION(ECloudAnswerUnsigned, EUpstreamGatewayError);

inline constexpr const char* kCloudSignatureHeader = "X-PC-Signature";
inline constexpr const char* kCloudJsonContentType = "application/json; charset=utf-8";

// The identity headers for a request body: appends "X-Gateway-Instance",
// "X-Gateway-Epoch" and "X-Gateway-Instance-Signature" for `body` to `headers` (nothing
// while the gateway has no identity). The composition root hands it to the client; it
// must stay callable for the client's lifetime and be safe for concurrent calls.
using TInstanceHeadersProc = std::function<void(const std::string& body, TCloudHeaders& headers)>;

// One call to the cloud.
struct TCloudCall {
  std::string Path;  // under ServerUrl, starting with "/": "/shop/pc/register"
  std::string Body;  // the compact JSON text (built with WriteJson), sent byte for byte
  // "Content-Type" value; some callers send plain "application/json".
  std::string ContentType = kCloudJsonContentType;
  bool SendAccept = true;      // "Accept: application/json"
  bool SignBody = true;        // "X-PC-Signature"; the cashier ticket sends its key in the body
  TCloudHeaders ExtraHeaders;  // after the signature, before the identity headers
  // "Orvane/1.0" for most calls; nullopt sends no User-Agent at all.
  std::optional<std::string> UserAgent = std::string("Orvane/1.0");
  uint32_t ConnectTimeoutMs = 5000;
  uint32_t ResponseTimeoutMs = 10000;
  // Longest answer text in characters (UTF-8 code points); 0 = no limit.
  uint64_t AnswerLimitChars = 32768;
  // Longest answer in bytes, for callers whose limit is a byte count; 0 = none beyond
  // what AnswerLimitChars implies (four bytes per character).
  uint64_t AnswerLimitBytes = 0;
  // A 2xx answer must carry "X-PC-Signature" = SignHex(answer text, BackendClientSecret)
  // (compared in constant time, case of the hex ignored), else ECloudAnswerUnsigned.
  // Answers with other statuses are returned unchecked.
  bool RequireAnswerSignature = false;
};

struct TCloudAnswer {
  int Status = 0;
  std::string Text;  // the answer body as received
  THttpHeaders Headers;
  bool IsSuccess() const { return Status >= 200 && Status <= 299; }
};

class TCloudClient {
 public:
  // `serverUrl` is the cloud root (trailing "/" ignored); `extraCaFile` is trusted in
  // addition to the system store (kBuiltInExtraCaFile: empty in shipped builds);
  // `identityHeaders` (may be empty) adds the identity headers to every call.
  TCloudClient(std::string serverUrl, std::string backendClientSecret, std::filesystem::path extraCaFile,
               TInstanceHeadersProc identityHeaders = {});
  TCloudClient(const TOrvaneConfig& config, std::filesystem::path extraCaFile,
               TInstanceHeadersProc identityHeaders = {});

  // The headers of a call, in order: "Content-Type", "Accept" (when sent),
  // "X-PC-Signature" (when signed), the call's extra headers, then the identity headers.
  TCloudHeaders CloudHeaders(const TCloudCall& call) const;
  // The same for a plain signed JSON call of `body` with the default settings.
  TCloudHeaders CloudHeaders(const std::string& body) const;

  // Sends the call and returns the answer; raises as described at the top of this file.
  TCloudAnswer Call(const TCloudCall& call) const;

  // True when the answer's "X-PC-Signature" (trimmed, case ignored) equals
  // SignHex(answer text, BackendClientSecret); false with an empty secret.
  bool HasValidAnswerSignature(const TCloudAnswer& answer) const;

  const std::string& ServerUrl() const { return FServerUrl; }

 private:
  std::string FServerUrl;  // without trailing "/"
  std::string FSecret;
  std::filesystem::path FExtraCaFile;
  TInstanceHeadersProc FIdentityHeaders;
};
