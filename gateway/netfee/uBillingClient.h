#pragma once
// The client of the café billing system's merchant API: signed requests, the two login
// modes with a session cache, the assistant (mini-program merchant) login, and a trace
// record for every request.
//
// Every request appends one step record to the caller's trace (a JSON array):
//   "step", "at", "url", "method", "request" (TracePreview of the body),
//   "request_headers" (all names and values), "request_started", "http_status",
//   "response" (TracePreview of the decrypted answer), "response_characters",
//   "response_truncated", "phase" ("finished" or "error"), "error_class" (on error),
//   "elapsed_ms" (always last).
// The record is redacted (RedactJson) before the request and again after the answer, so
// no password, token, signature or personal data is ever stored in it.
//
// The session cache belongs to the one thread that runs net-fee jobs: a TBillingClient is
// not safe for concurrent use. Every failure raises an exception whose message is the
// short English text of the report (EBillingError, or EHttpsError and its subclasses for
// transport failures, EJsonError never escapes: unparsable answers are EBillingError).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/uJson.h"
#include "gateway/host/uConfig.h"
#include "gateway/netfee/uBillingEnvelope.h"

struct TBillingSettings {
  // The API root: an HTTPS address whose path ends in "/Game"; every path is appended.
  std::string ApiRoot;
  // The vendor's key pair of the account envelope.
  TBillingEnvelope Envelope;
  // Trusted for billing calls in addition to the system store (tests: the test CA).
  std::filesystem::path ExtraCaFile;
};

// The settings of the [Billing] section of the configuration; unreadable vendor keys are
// left out (account logins then fail with "Account wire encryption failed").
TBillingSettings BillingSettingsFrom(const TOrvaneConfig& config, const std::filesystem::path& extraCaFile);

using TBillingHeaders = std::vector<std::pair<std::string, std::string>>;
// Called right after a step record was started, before the request is sent.
using TBillingProgress = std::function<void()>;
// Receives the status and the (decrypted) answer text before the status is checked.
using TBillingObserver = std::function<void(int status, const std::string& text)>;

// Answers longer than this (declared bytes, or characters) are refused.
inline constexpr size_t kBillingAnswerChars = 1048576;
// How long a login is reused while the credentials stay the same.
inline constexpr uint64_t kBillingSessionMs = 55000;

class TBillingClient {
 public:
  explicit TBillingClient(TBillingSettings settings);
  TBillingClient(const TBillingClient&) = delete;
  TBillingClient& operator=(const TBillingClient&) = delete;

  const std::string& ApiRoot() const { return FSettings.ApiRoot; }
  const TBillingEnvelope& Envelope() const { return FSettings.Envelope; }

  // One HTTP exchange with its step record appended to `trace` (which must be an array
  // and must not be changed by the callbacks). "GET" sends no body, any other method is a
  // POST of `bodyText`; connect time-out 5 s, response 15 s, no redirects, no cookies, no
  // user agent. An answer with an "encrypt-key" header is replaced by its opened envelope.
  // Fails with "Response limit" for a declared length above 1 048 576 bytes, and with
  // "Read-only request failed" for a status other than 200 or a longer answer; the record
  // then gets "phase" = "error" and "error_class", and the exception propagates.
  std::string TracedRequest(const std::string& url, const std::string& method, const std::string& bodyText,
                            const TBillingHeaders& headers, TJsonValue& trace, const std::string& stepName,
                            const TBillingProgress& progress = {}, const TBillingObserver& observer = {});

  // A signed merchant read: only "GET /merchant/users/info" and POSTs to the read paths
  // (member pages, order and ledger pages, member info, settings, seat list) pass, anything
  // else fails with "Read-only path refused" before anything is sent. Headers in order:
  // Content-Type, Accept, "sa-token" = token (or "Authorization" when the token starts with
  // "Bearer "), "apiType" = "merchant", "timestamp", "nonce", "sign" over `body`. Returns
  // the answer as a JSON object, else "Invalid JSON response".
  TJsonValue ReadOnlyRequest(const std::string& path, const std::string& method, const TJsonValue& body,
                             const std::string& token, const std::string& signKey, TJsonValue& trace,
                             const std::string& stepName, const TBillingProgress& progress = {});
  static bool IsReadOnlyPath(std::string_view method, std::string_view path);

  // The session token for the job's credentials ("auth_mode", "credential", "username",
  // "password", "sign_key", "merchant_id", "revision"): the cached one while the same
  // credentials ask within 55 s of the login, else a new login (service token or account
  // envelope) and the merchant scope query. Sets MerchantId() and Identity().
  std::string EnsureSession(const TJsonValue& job, TJsonValue& trace);
  // The mini-program merchant login of an account-mode job ("Assistant requires account
  // mode" otherwise): sets `token` (sent as "Bearer " + token) and `signKey` (the signing
  // key of assistant requests) and HelperIdentity(). The merchant session is left alone:
  // the caller drops it when it is done with the assistant.
  void AssistantLogin(const TJsonValue& job, TJsonValue& trace, std::string& token, std::string& signKey);
  // Forgets the session: the next EnsureSession logs in again. Every failed job calls it.
  void DropSession();

  // The merchant the session is scoped to, 0 without a session.
  int64_t MerchantId() const { return FMerchantId; }
  // The session's actor object ("service_login_type", "service_login_id" (service-token
  // mode), "merchant_name", "user_id", "user_name", "merchant_id", "auth_mode"); null
  // without a session.
  const TJsonValue& Identity() const { return FIdentity; }
  // The actor of the last assistant login ("user_id", "user_name", "merchant_id",
  // "auth_mode", "protocol"); null before one.
  const TJsonValue& HelperIdentity() const { return FHelperIdentity; }

 private:
  struct TCredentials;

  std::string ServiceLogin(const TCredentials& credentials, TJsonValue& trace, TJsonValue& actor);
  std::string AccountLogin(const TCredentials& credentials, TJsonValue& trace);
  void ScopeMerchant(const TCredentials& credentials, const std::string& token, TJsonValue& trace, TJsonValue& actor);
  // ApiRoot() + path; "Billing API root missing" while none is configured.
  std::string Url(const std::string& path) const;
  TJsonValue PostJson(const std::string& path, const TJsonValue& body, const TBillingHeaders& headers,
                      TJsonValue& trace, const std::string& stepName);

  const TBillingSettings FSettings;

  // Session cache (the job thread is its only user).
  std::string FSession;         // service token, or "Bearer " + account token
  std::string FSessionBinding;  // SHA-256 of the credentials the session was made for
  uint64_t FSessionUntil = 0;   // tick until which the session may be reused
  int64_t FMerchantId = 0;
  TJsonValue FIdentity;
  TJsonValue FHelperIdentity;
};

// Parses an answer text as a JSON object; "Invalid JSON response" otherwise.
TJsonValue ParseBillingAnswer(const std::string& text);
