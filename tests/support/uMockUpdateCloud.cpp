/*
 * Answers the update routes of a TMockCloud. The constructor wraps Check, Status and Download each
 * in a handler that first runs RefuseUnsigned and calls the member only when no refusal comes
 * back. Offers live in a map from component name to package path, version, code and hash: Offer
 * sets them, Withdraw removes them, Check reads them and Download streams the file. Status appends
 * to a report list. FLock guards both, since cloud handlers and the test thread can touch them at
 * the same time, and Report hands each decision to the observer.
 */
#include "tests/support/uMockUpdateCloud.h"

#include <fstream>

#include "core/uCrypto.h"
#include "core/uJson.h"

namespace {

TMockAnswer JsonAnswer(int status, const TJsonValue& body) {
  TMockAnswer answer;
  answer.Status = status;
  answer.Body = WriteJson(body);
  answer.Headers = {{"Content-Type", "application/json; charset=utf-8"}};
  return answer;
}

// Returns the raw value of the first "name=" pair after '?', with no decoding, or "" when there is
// no query or no such pair. For "/pc-update/download?component=Tillmere&x=1" and "component" it
// gives "Tillmere". The match includes '=', so "componentX=..." is not taken for "component".
std::string QueryValue(const std::string& target, const std::string& name) {
  const size_t query = target.find('?');
  if (query == std::string::npos) return "";
  std::string rest = target.substr(query + 1);
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find('&', start);
    if (end == std::string::npos) end = rest.size();
    const std::string pair = rest.substr(start, end - start);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    start = end + 1;
  }
  return "";
}

// Reads in 1 MiB chunks; the last short read sets EOF, but gcount still holds its byte count, so
// the tail is hashed. A file that cannot be opened never enters the loop and yields the digest of
// no bytes.
std::string FileSha(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  TSha256 hash;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hash.Update(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  return hash.FinalHex();
}

}  // namespace

TMockUpdateCloud::TMockUpdateCloud(TMockCloud& cloud, std::string secret, TMockUpdateObserver observer)
    : FCloud(cloud), FSecret(std::move(secret)), FObserver(std::move(observer)) {
  // Turns a member pointer into a cloud handler. The refusal check runs before the member, so an
  // unsigned call never reaches the offers or the reports.
  auto guarded = [this](TMockAnswer (TMockUpdateCloud::*handle)(const TMockRequest&)) {
    return [this, handle](const TMockRequest& request) {
      if (auto refusal = RefuseUnsigned(request)) return *refusal;
      return (this->*handle)(request);
    };
  };
  cloud.SetHandler("/pc-update/check", guarded(&TMockUpdateCloud::Check));
  cloud.SetHandler("/pc-update/status", guarded(&TMockUpdateCloud::Status));
  cloud.SetHandler("/pc-update/download", guarded(&TMockUpdateCloud::Download));
}

// An empty secret lets every call pass. Otherwise the header is checked against the raw body, and
// each refused call is reported to the observer with 401.
std::optional<TMockAnswer> TMockUpdateCloud::RefuseUnsigned(const TMockRequest& request) const {
  if (FSecret.empty() || SignatureMatches(request.Headers.Value("X-PC-Signature"), request.Body, FSecret))
    return std::nullopt;
  TJsonValue refusal = TJsonValue::Object();
  refusal.Add("ok", TJsonValue::Boolean(false));
  refusal.Add("error", TJsonValue::String("签名不对"));
  Report(request, 401, "bad signature");
  return JsonAnswer(401, refusal);
}

void TMockUpdateCloud::Offer(const std::string& component, const std::filesystem::path& zip, const std::string& version,
                             int64_t versionCode, std::string sha256) {
  // The hash is computed before the lock is taken, so handlers are not held up while a large file
  // is read.
  if (sha256.empty()) sha256 = FileSha(zip);
  std::lock_guard lock(FLock);
  // Replaces any earlier offer for the same component.
  FOffers[component] = TOfferEntry{zip, version, versionCode, std::move(sha256)};
}

void TMockUpdateCloud::Withdraw(const std::string& component) {
  std::lock_guard lock(FLock);
  FOffers.erase(component);
}

std::vector<TMockStatusReport> TMockUpdateCloud::Reports() const {
  std::lock_guard lock(FLock);
  // Returns a copy, so the caller can read it while handlers keep appending.
  return FReports;
}

std::string TMockUpdateCloud::DownloadUrl(const std::string& component) const {
  return FCloud.Url() + "/pc-update/download?component=" + component;
}

void TMockUpdateCloud::Report(const TMockRequest& request, int status, const std::string& detail) const {
  if (FObserver) FObserver(request, status, detail);
}

// A body that is not a JSON object gets 400. A missing "component" becomes "" and a missing code
// becomes 0, so any offer with a code above 0 is made.
TMockAnswer TMockUpdateCloud::Check(const TMockRequest& request) {
  const auto body = TryParseJson(request.Body);
  if (!body || !body->IsObject()) {
    TJsonValue refusal = TJsonValue::Object();
    refusal.Add("ok", TJsonValue::Boolean(false));
    refusal.Add("error", TJsonValue::String("请求格式不对"));
    Report(request, 400, "malformed");
    return JsonAnswer(400, refusal);
  }
  const std::string component = body->GetString("component").value_or("");
  const int64_t current = body->GetInt64("current_version_code").value_or(0);
  TJsonValue answer = TJsonValue::Object();
  answer.Add("ok", TJsonValue::Boolean(true));
  // The lock is held until the answer is built, because the offer iterator is used after this
  // point.
  std::lock_guard lock(FLock);
  const auto offer = FOffers.find(component);
  Report(request, 200,
         component + " current=" + std::to_string(current) +
             (offer == FOffers.end() ? "" : " offer=" + std::to_string(offer->second.Code)));
  // An equal code counts as up to date: with an offer of 101, current 100 gets the update and
  // current 101 gets "update":false.
  if (offer == FOffers.end() || current >= offer->second.Code) {
    answer.Add("update", TJsonValue::Boolean(false));
    answer.Add("reason", TJsonValue::String(offer == FOffers.end() ? "暂无可用更新" : "已是最新版本"));
    return JsonAnswer(200, answer);
  }
  answer.Add("update", TJsonValue::Boolean(true));
  answer.Add("download_url", TJsonValue::String(DownloadUrl(component)));
  answer.Add("sha256", TJsonValue::String(offer->second.Sha256));
  answer.Add("version", TJsonValue::String(offer->second.Version));
  answer.Add("version_code", TJsonValue::Int(offer->second.Code));
  return JsonAnswer(200, answer);
}

// A malformed body is still answered {"ok":true} but records nothing, and missing fields are
// stored as empty strings.
TMockAnswer TMockUpdateCloud::Status(const TMockRequest& request) {
  const auto body = TryParseJson(request.Body);
  if (body && body->IsObject()) {
    std::lock_guard lock(FLock);
    FReports.push_back({body->GetString("component").value_or(""), body->GetString("state").value_or(""),
                        body->GetString("message").value_or("")});
    const TMockStatusReport& report = FReports.back();
    Report(request, 200, report.Component + " " + report.State + " " + report.Message);
  }
  TJsonValue answer = TJsonValue::Object();
  answer.Add("ok", TJsonValue::Boolean(true));
  return JsonAnswer(200, answer);
}

// The component comes from the query, since the download has no body. Only the path is put in the
// answer; the cloud reads the zip when it sends it.
TMockAnswer TMockUpdateCloud::Download(const TMockRequest& request) {
  std::lock_guard lock(FLock);
  const auto offer = FOffers.find(QueryValue(request.Target, "component"));
  if (offer == FOffers.end()) {
    Report(request, 404, "no offer");
    return TMockAnswer{.Status = 404, .Body = "not found"};
  }
  TMockAnswer answer;
  answer.Headers = {{"Content-Type", "application/zip"}};
  answer.File = offer->second.Zip;
  Report(request, 200, offer->first + " " + offer->second.Zip.filename().string());
  return answer;
}
