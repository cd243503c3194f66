/*
 * Talks to the billing service over HTTPS as a merchant client. EnsureSession parses a job's
 * credentials and logs in, either with a service token or with an encrypted account login. It then
 * scopes the session to exactly one authorised merchant and caches the token under a hash of the
 * credentials. Every call goes through TracedRequest, which appends a redacted step record to the
 * caller's trace array and returns the answer text, decrypted when an encrypt-key header comes
 * back. ReadOnlyRequest signs each call and admits only a fixed list of read paths. AssistantLogin
 * opens a separate wechatMerchant session whose token and sign key go back to the caller rather
 * than into the cache.
 */
#include "gateway/netfee/uBillingClient.h"

#include <array>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/netfee/uBillingErrors.h"
#include "gateway/netfee/uBillingSigning.h"
#include "gateway/netfee/uBillingTrace.h"
#include "gateway/netfee/uNetfeeJob.h"
#include "net/uHttpsClient.h"

namespace {

// Connect and answer timeouts are given to every HTTPS call that TracedRequest makes.
constexpr uint32_t kConnectTimeoutMs = 5000;
constexpr uint32_t kResponseTimeoutMs = 15000;
// 1 048 576 characters of UTF-8 take at most four times as many bytes.
constexpr uint64_t kAnswerByteLimit = 4 * kBillingAnswerChars;
// These are character bounds for the trimmed username and the password in AccountLogin;
// kMaxNameChars caps the merchant and user names written into identity records.
constexpr size_t kMaxUsernameChars = 80;
constexpr size_t kMaxPasswordChars = 256;
constexpr size_t kMaxNameChars = 80;

// These are the POST paths ReadOnlyRequest admits. They are compared exactly and with case, so a
// path that differs only in case or by a trailing slash is refused.
constexpr std::array<std::string_view, 9> kReadOnlyPosts = {"/merchant/member/page",
                                                            "/merchant/sepQuery/order/recharge/page",
                                                            "/merchant/member/pageByBalanceDetails",
                                                            "/merchant/member/pageByRefund",
                                                            "/merchant/member/getInfo",
                                                            "/merchant/operateSetting/get",
                                                            "/merchant/rechargeSetting/page",
                                                            "/merchant/cash/index/rechargeSettingList",
                                                            "/merchant/cash/index/surfList"};

// Every refusal in this file comes through here as an EBillingError carrying the given message.
void Require(bool ok, const char* message) {
  if (!ok) throw EBillingError(message);
}

TJsonValue Text(std::string text) { return TJsonValue::String(std::move(text)); }

std::string Cut(const std::string& text) { return CutChars(text, kMaxNameChars); }

// Both bounds are inclusive and apply to the CharCount of the text, so a low bound of 1 refuses an
// empty text.
bool CharsBetween(std::string_view text, size_t low, size_t high) {
  const size_t count = CharCount(text);
  return count >= low && count <= high;
}

}  // namespace

// The credential members of a job, with secrets zeroed when done.
struct TBillingClient::TCredentials {
  std::string AuthMode;
  std::string Credential;
  std::string Username;  // trimmed
  // The untrimmed name feeds the binding hash, so a change in surrounding spaces alone forces a
  // new login.
  std::string RawUsername;
  std::string Password;
  std::string SignKey;
  std::string Revision;
  // Zero means no merchant was named; ScopeMerchant then demands that the login offers exactly one
  // merchant.
  int64_t MerchantId = 0;

  explicit TCredentials(const TJsonValue& job) {
    const TJsonValue* mode = job.Find("auth_mode");
    // A missing auth_mode means service_token. One that is present but not a string becomes empty
    // and is refused on the next line.
    AuthMode = mode == nullptr ? "service_token" : mode->AsString().value_or("");
    Require(AuthMode == "service_token" || AuthMode == "account_password", "Authentication mode refused");
    Credential = JobText(job, "credential");
    RawUsername = JobText(job, "username");
    Username = Trim(RawUsername);
    Password = JobText(job, "password");
    SignKey = JobText(job, "sign_key");
    Revision = JobText(job, "revision");
    // A merchant id that is there but no integer must not widen the scope to "any".
    const TJsonValue* merchant = job.Find("merchant_id");
    Require(merchant == nullptr || merchant->AsInt64().has_value(), "Merchant scope mismatch");
    MerchantId = merchant == nullptr ? 0 : *merchant->AsInt64();
  }
  // Only Credential, Password and SignKey are wiped; the usernames, mode and revision are left as
  // they are.
  ~TCredentials() {
    for (std::string* secret : {&Credential, &Password, &SignKey}) SecureZero(secret->data(), secret->size());
  }

  bool AccountMode() const { return AuthMode == "account_password"; }

  // Hashes every credential field with SHA-256 so EnsureSession can tell whether the cached
  // session still belongs to the same job settings without storing the secrets. The joined plain
  // text is wiped after hashing.
  std::string Binding() const {
    std::string joined = AuthMode + "|" + Credential + "|" + RawUsername + "|" + Password + "|" + SignKey + "|" +
                         std::to_string(MerchantId) + "|" + Revision;
    std::string hash = Sha256Hex(joined);
    SecureZero(joined.data(), joined.size());
    return hash;
  }
};

// Any answer that is not a JSON object is refused as invalid, even a valid array or number.
TJsonValue ParseBillingAnswer(const std::string& text) {
  auto parsed = TryParseJson(text);
  if (!parsed || !parsed->IsObject()) throw EBillingError("Invalid JSON response");
  return std::move(*parsed);
}

// Copies the API root and CA file from the configuration and builds the envelope from the
// configured vendor key texts.
TBillingSettings BillingSettingsFrom(const TOrvaneConfig& config, const std::filesystem::path& extraCaFile) {
  TBillingSettings settings;
  settings.ApiRoot = config.BillingApiRoot;
  settings.Envelope = TBillingEnvelope::FromKeyTexts(config.BillingVendorPublicKey, config.BillingVendorPrivateKey);
  settings.ExtraCaFile = extraCaFile;
  return settings;
}

TBillingClient::TBillingClient(TBillingSettings settings) : FSettings(std::move(settings)) {}

// Root and path are joined without a separator, so every path passed here starts with a slash. An
// empty root is refused before any request is made.
std::string TBillingClient::Url(const std::string& path) const {
  Require(!ApiRoot().empty(), "Billing API root missing");
  return ApiRoot() + path;
}

// Records one step in trace, performs the call and returns the answer text. It throws unless the
// status is 200 and the text is within kBillingAnswerChars.
std::string TBillingClient::TracedRequest(const std::string& url, const std::string& method,
                                          const std::string& bodyText, const TBillingHeaders& headers,
                                          TJsonValue& trace, const std::string& stepName,
                                          const TBillingProgress& progress, const TBillingObserver& observer) {
  const uint64_t started = TickMs();
  TJsonValue record = TJsonValue::Object();
  record.Add("step", Text(stepName));
  record.Add("at", Text(FormatLocalDateTime(LocalNow(), true)));
  record.Add("url", Text(url));
  record.Add("method", Text(method));
  // The request half is redacted and pushed before the call starts, so the trace holds the step
  // even when the call throws.
  record.Add("request", TracePreview(bodyText));
  TJsonValue& requestHeaders = record.Add("request_headers", TJsonValue::Object());
  for (const auto& [name, value] : headers) requestHeaders.Add(name, Text(value));
  record = RedactJson(record);
  record.Add("request_started", TJsonValue::Boolean(true));
  TJsonValue& step = trace.Push(std::move(record));

  // elapsed_ms is added on both the success path and the error path, after the phase is set.
  auto finish = [&] { step.Add("elapsed_ms", TJsonValue::Int(static_cast<int64_t>(TickMs() - started))); };
  std::string text;
  try {
    // The progress callback runs once per call, before the connection opens.
    if (progress) progress();
    THttpsRequest request;
    request.Method = method == "GET" ? THttpsMethod::Get : THttpsMethod::Post;
    request.Url = url;
    // A GET sends no body, although bodyText is still previewed in the trace.
    if (request.Method == THttpsMethod::Post) request.Body = bodyText;
    request.Headers = headers;
    request.ConnectTimeoutMs = kConnectTimeoutMs;
    request.ResponseTimeoutMs = kResponseTimeoutMs;
    request.AnswerLimit = kAnswerByteLimit;
    request.ExtraCaFile = FSettings.ExtraCaFile;
    THttpsResult result;
    try {
      result = HttpsCall(request);
    } catch (const EHttpsAnswerTooLarge&) {
      throw EBillingError("Response limit");
    }
    step.Add("http_status", TJsonValue::Int(result.Status));
    // A declared Content-Length above kBillingAnswerChars is refused. A missing or unparsable one
    // passes, and the text is measured again below.
    const auto declared = ParseInt64(result.Headers.Value("Content-Length"));
    Require(!declared || *declared <= static_cast<int64_t>(kBillingAnswerChars), "Response limit");
    text = std::move(result.Body);
    // Decryption happens before the observer, the preview and the size check, so all of them see
    // the plain answer.
    if (auto encryptKey = result.Headers.Get("encrypt-key"))
      text = FSettings.Envelope.DecryptEnvelope(text, *encryptKey);
    // The observer gets the status and text before the status check, so it hears of failed answers
    // too.
    if (observer) observer(result.Status, text);
    const size_t characters = CharCount(text);
    step.Add("response", TracePreview(text));
    step.Add("response_characters", TJsonValue::Int(static_cast<int64_t>(characters)));
    step.Add("response_truncated", TJsonValue::Boolean(characters > kTracePreviewChars));
    // The whole step is redacted again now that it also holds the response.
    step = RedactJson(step);
    // A non-200 status fails here, after the response is already in the trace, so failed answers
    // stay visible in it.
    Require(result.Status == 200 && characters <= kBillingAnswerChars, "Read-only request failed");
    step.Set("phase", Text("finished"));
  } catch (const std::exception& e) {
    step.Set("phase", Text("error"));
    step.Set("error_class", Text(ExceptionClassName(e)));
    finish();
    throw;
  }
  finish();
  return text;
}

// GET is admitted only for the merchant user info path and POST only for the list above; any other
// method is refused.
bool TBillingClient::IsReadOnlyPath(std::string_view method, std::string_view path) {
  if (method == "GET") return path == "/merchant/users/info";
  if (method != "POST") return false;
  for (auto allowed : kReadOnlyPosts)
    if (path == allowed) return true;
  return false;
}

TJsonValue TBillingClient::ReadOnlyRequest(const std::string& path, const std::string& method, const TJsonValue& body,
                                           const std::string& token, const std::string& signKey, TJsonValue& trace,
                                           const std::string& stepName, const TBillingProgress& progress) {
  Require(IsReadOnlyPath(method, path), "Read-only path refused");
  const std::string stamp = MerchantStamp();
  const std::string nonce = MerchantNonce();
  TBillingHeaders headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Accept", "application/json"}};
  // A token starting with "Bearer ", as AccountLogin returns, goes in Authorization; a service
  // token goes in sa-token.
  headers.emplace_back(StartsWithIgnoreCase(token, "Bearer ") ? "Authorization" : "sa-token", token);
  headers.emplace_back("apiType", "merchant");
  headers.emplace_back("timestamp", stamp);
  headers.emplace_back("nonce", nonce);
  // The sign covers the body, timestamp and nonce under the job's sign key, and the same body is
  // then sent as JSON.
  headers.emplace_back("sign", SignedFields(body, stamp, nonce, signKey));
  return ParseBillingAnswer(TracedRequest(Url(path), method, WriteJson(body), headers, trace, stepName, progress));
}

// This is an unsigned JSON POST used by the login calls, whose callers supply every header.
TJsonValue TBillingClient::PostJson(const std::string& path, const TJsonValue& body, const TBillingHeaders& headers,
                                    TJsonValue& trace, const std::string& stepName) {
  return ParseBillingAnswer(TracedRequest(Url(path), "POST", WriteJson(body), headers, trace, stepName));
}

// Returns the cached token while the credential hash matches and kBillingSessionMs has not run
// out; otherwise it logs in afresh.
std::string TBillingClient::EnsureSession(const TJsonValue& job, TJsonValue& trace) {
  const TCredentials credentials(job);
  const std::string binding = credentials.Binding();
  if (!FSession.empty() && binding == FSessionBinding && TickMs() < FSessionUntil) return FSession;

  // Dropping first means a failed login or scope check leaves no session behind, so the next call
  // tries the login again.
  DropSession();
  TJsonValue actor = TJsonValue::Object();
  const std::string token =
      credentials.AccountMode() ? AccountLogin(credentials, trace) : ServiceLogin(credentials, trace, actor);
  // An empty sign key is refused only after login. The service login does not use it, but
  // ScopeMerchant signs with it.
  Require(!token.empty() && !credentials.SignKey.empty(), "Authenticated material missing");
  ScopeMerchant(credentials, token, trace, actor);

  // Token, identity, binding and expiry are stored only after scoping succeeds, so they are set
  // together with FMerchantId.
  FIdentity = std::move(actor);
  FSession = token;
  FSessionBinding = binding;
  FSessionUntil = TickMs() + kBillingSessionMs;
  return FSession;
}

// Trades the job's service credential, with a fresh nonce as uuid, for an sa-token session. A
// missing tokenValue returns empty, which EnsureSession then refuses.
std::string TBillingClient::ServiceLogin(const TCredentials& credentials, TJsonValue& trace, TJsonValue& actor) {
  Require(!credentials.Credential.empty(), "Service credential missing");
  TJsonValue body = TJsonValue::Object();
  body.Add("uuid", Text(MerchantNonce()));
  body.Add("token", Text(credentials.Credential));
  const TJsonValue answer =
      PostJson("/cashier/auth/login", body, {{"Content-Type", "application/json"}}, trace, "execution_auth");
  Require(HasCode(answer, 200), "Service login rejected");
  const TJsonValue* data = answer.GetObject("data");
  Require(data != nullptr, "Service session missing");
  const TJsonValue* info = data->GetObject("tokenInfo");
  // The session must name itself sa-token and report isLogin true; any other token name is
  // refused.
  Require(info != nullptr && info->GetString("tokenName") == "sa-token" && info->GetBoolean("isLogin") == true,
          "Service session rejected");
  if (const TJsonValue* type = info->Find("loginType")) actor.Add("service_login_type", *type);
  if (const TJsonValue* id = info->Find("loginId")) actor.Add("service_login_id", *id);
  return info->GetString("tokenValue").value_or("");
}

// Both bounds apply to the trimmed username, so a name made only of spaces fails.
std::string TBillingClient::AccountLogin(const TCredentials& credentials, TJsonValue& trace) {
  Require(CharsBetween(credentials.Username, 1, kMaxUsernameChars) &&
              CharsBetween(credentials.Password, 1, kMaxPasswordChars),
          "Account credentials incomplete");
  TJsonValue plain = TJsonValue::Object();
  plain.Add("username", Text(credentials.Username));
  plain.Add("password", Text(credentials.Password));
  // The plain JSON holding the password is wiped whether sealing succeeds or throws.
  // EncryptLoginPayload also fills encryptKey, which is sent as a header.
  std::string plainText = WriteJson(plain);
  std::string encryptKey;
  std::string sealed;
  try {
    sealed = Envelope().EncryptLoginPayload(plainText, encryptKey);
  } catch (...) {
    SecureZero(plainText.data(), plainText.size());
    throw;
  }
  SecureZero(plainText.data(), plainText.size());
  const std::string stamp = MerchantStamp();
  const std::string nonce = MerchantNonce();
  // The sign is computed over the plain login object, not over the sealed text that is actually
  // sent.
  const TBillingHeaders headers = {{"Content-Type", "application/json"},
                                   {"Accept", "application/json"},
                                   {"apiType", "merchant"},
                                   {"timestamp", stamp},
                                   {"nonce", nonce},
                                   {"sign", SignedFields(plain, stamp, nonce, credentials.SignKey)},
                                   {"isEncrypt", "true"},
                                   {"encrypt-key", encryptKey}};
  const TJsonValue answer =
      ParseBillingAnswer(TracedRequest(Url("/merchant/login"), "POST", sealed, headers, trace, "account_login"));
  const std::string token = answer.GetString("token").value_or("");
  Require(HasCode(answer, 200) && !token.empty(), "Account login rejected");
  // The Bearer prefix makes ReadOnlyRequest send this token in the Authorization header.
  return "Bearer " + token;
}

// Asks which merchants the token reaches and keeps exactly one. With no merchant id in the job,
// the list must hold a single entry; otherwise the one entry with that id is kept.
void TBillingClient::ScopeMerchant(const TCredentials& credentials, const std::string& token, TJsonValue& trace,
                                   TJsonValue& actor) {
  const TJsonValue answer = ReadOnlyRequest("/merchant/users/info", "GET", TJsonValue::Object(), token,
                                            credentials.SignKey, trace, "execution_merchant");
  const TJsonValue* merchants = answer.GetArray("merchants");
  Require(HasCode(answer, 200) && merchants != nullptr, "Merchant scope query rejected");
  Require(credentials.MerchantId != 0 || merchants->Items().size() == 1, "Choose one authorized merchant ID");
  const TJsonValue* match = nullptr;
  int64_t matchId = 0;
  for (const auto& merchant : merchants->Items()) {
    if (!merchant.IsObject()) continue;
    // An id that is zero or absent under merchantId falls back to id, and entries that are not
    // objects or lack a positive id are skipped. Example: job merchant 7 with list
    // [{merchantId:7},{id:7}] gives two matches and is refused as ambiguous.
    int64_t id = merchant.GetInt64("merchantId").value_or(0);
    if (id == 0) id = merchant.GetInt64("id").value_or(0);
    if (id < 1 || (credentials.MerchantId != 0 && id != credentials.MerchantId)) continue;
    Require(match == nullptr, "Ambiguous merchant scope");
    match = &merchant;
    matchId = id;
  }
  Require(match != nullptr, "Merchant scope mismatch");
  // The name falls back from merchantName to name, and then to empty.
  const std::string name = match->GetString("merchantName").value_or(match->GetString("name").value_or(""));

  const TJsonValue* user = answer.GetObject("user");
  // In account mode the reported user must be the one who logged in, compared case-insensitively
  // with the trimmed username. In service mode user may be absent, and then id 0 and an empty name
  // are recorded.
  if (credentials.AccountMode())
    Require(user != nullptr && EqualsIgnoreCase(user->GetString("userName").value_or(""), credentials.Username) &&
                user->GetInt64("userId").value_or(0) >= 1,
            "Account identity mismatch");
  actor.Add("merchant_name", Text(Cut(name)));
  actor.Add("user_id", TJsonValue::Int(user ? user->GetInt64("userId").value_or(0) : 0));
  actor.Add("user_name", Text(user ? Cut(user->GetString("userName").value_or("")) : ""));
  actor.Add("merchant_id", TJsonValue::Int(matchId));
  actor.Add("auth_mode", Text(credentials.AuthMode));
  // AssistantLogin later records this merchant id in the helper identity.
  FMerchantId = matchId;
}

// Opens a wechatMerchant session for the job's account, separate from the cached session. The new
// token and its sign key go back through the out parameters.
void TBillingClient::AssistantLogin(const TJsonValue& job, TJsonValue& trace, std::string& token,
                                    std::string& signKey) {
  const TCredentials credentials(job);
  Require(credentials.AccountMode(), "Assistant requires account mode");
  TJsonValue login = TJsonValue::Object();
  login.Add("username", Text(credentials.Username));
  login.Add("password", Text(credentials.Password));
  // This login posts the username and password as plain JSON, without a sign or envelope
  // encryption.
  const TJsonValue answer =
      PostJson("/wechatMerchant/login", login,
               {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"apiType", "wechatMerchant"}},
               trace, "assistant_login");
  Require(HasCode(answer, 200), "Assistant login rejected");
  const std::string newToken = answer.GetString("token").value_or("");
  const std::string tempToken = answer.GetString("tempToken").value_or("");
  Require(!newToken.empty() && !tempToken.empty(), "Assistant session missing");

  const TJsonValue empty = TJsonValue::Object();
  const std::string stamp = MerchantStamp();
  const std::string nonce = MerchantNonce();
  // The identity call is signed with tempToken as the sign key, over an empty body.
  const TJsonValue identity = PostJson("/wechatMerchant/user/getUserInfo", empty,
                                       {{"Content-Type", "application/json"},
                                        {"apiType", "wechatMerchant"},
                                        {"Authorization", "Bearer " + newToken},
                                        {"timestamp", stamp},
                                        {"nonce", nonce},
                                        {"sign", SignedFields(empty, stamp, nonce, tempToken)}},
                                       trace, "assistant_identity");
  const TJsonValue* data = identity.GetObject("data");
  Require(HasCode(identity, 200) && data != nullptr &&
              EqualsIgnoreCase(data->GetString("userName").value_or(""), credentials.Username) &&
              data->GetInt64("userId").value_or(0) > 0,
          "Assistant account identity mismatch");

  TJsonValue helper = TJsonValue::Object();
  // These values exist because the check above required userName and a positive userId.
  helper.Add("user_id", TJsonValue::Int(*data->GetInt64("userId")));
  helper.Add("user_name", Text(Cut(*data->GetString("userName"))));
  // Uses the merchant scoped by the last EnsureSession. If none is held, it uses the job's
  // merchant id, which may be zero.
  helper.Add("merchant_id", TJsonValue::Int(FMerchantId != 0 ? FMerchantId : credentials.MerchantId));
  helper.Add("auth_mode", Text("account_password"));
  helper.Add("protocol", Text("wechatMerchant"));
  FHelperIdentity = std::move(helper);
  token = newToken;
  signKey = tempToken;
}

// Wipes the token and clears the binding, expiry, merchant and identity, so the next EnsureSession
// logs in again; the helper identity is left as is.
void TBillingClient::DropSession() {
  SecureZero(FSession.data(), FSession.size());
  FSession.clear();
  FSessionBinding.clear();
  FSessionUntil = 0;
  FMerchantId = 0;
  FIdentity = TJsonValue();
}
