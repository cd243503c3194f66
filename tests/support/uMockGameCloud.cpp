#include "tests/support/uMockGameCloud.h"

#include "core/uCrypto.h"
#include "core/uText.h"

namespace {

constexpr const char* kRecordPath = "/shop/pc/game-record";
constexpr const char* kDiagnosticPath = "/shop/pc/game-diagnostic";
constexpr const char* kReadPath = "/shop/pc/game-read";
constexpr const char* kAuthorizationPath = "/shop/pc/game-authorization";

TMockAnswer JsonAnswer(int status, const TJsonValue& body) {
  return {status, WriteJson(body), {{"Content-Type", "application/json; charset=utf-8"}}};
}

TMockAnswer ErrorAnswer(int status, const std::string& error) {
  TJsonValue body = TJsonValue::Object();
  body.Add("ok", TJsonValue::Boolean(false));
  body.Add("error", TJsonValue::String(error));
  return JsonAnswer(status, body);
}

TJsonValue OkObject() {
  TJsonValue body = TJsonValue::Object();
  body.Add("ok", TJsonValue::Boolean(true));
  return body;
}

const TJsonValue& MemberOrNull(const TJsonValue& object, std::string_view name) {
  static const TJsonValue null;
  const TJsonValue* found = object.Find(name);
  return found ? *found : null;
}

}  // namespace

TMockGameCloud::TMockGameCloud(TMockCloud& cloud, std::string secret) : FSecret(std::move(secret)) {
  for (const char* path : {kRecordPath, kDiagnosticPath, kReadPath, kAuthorizationPath})
    cloud.SetHandler(path, [this](const TMockRequest& request) { return Answer(request); });
}

void TMockGameCloud::SetDown(bool down) {
  std::lock_guard lock(FLock);
  FDown = down;
}

void TMockGameCloud::SetDelayMs(uint32_t ms) {
  std::lock_guard lock(FLock);
  FDelayMs = ms;
}

TMockAnswer TMockGameCloud::Answer(const TMockRequest& request) {
  std::lock_guard lock(FLock);
  if (FDown) return ErrorAnswer(503, "service unavailable");
  if (!FSecret.empty() &&
      !ConstantTimeEqual(LowerAscii(Trim(request.Headers.Value("X-PC-Signature"))), SignHex(request.Body, FSecret)))
    return ErrorAnswer(401, "bad signature");
  const std::optional<TJsonValue> envelope = TryParseJson(request.Body);
  if (!envelope || !envelope->IsObject()) return ErrorAnswer(400, "not a JSON object");
  TMockAnswer answer = AnswerLocked(request.Path, *envelope);
  answer.DelayMs = FDelayMs;
  return answer;
}

TMockAnswer TMockGameCloud::AnswerLocked(const std::string& path, const TJsonValue& envelope) {
  TJsonValue body = OkObject();
  if (path == kRecordPath) {
    const TJsonValue* record = envelope.GetObject("record");
    if (!record) return ErrorAnswer(422, "record missing");
    if (record->GetString("kind") == "local_observation") {
      body.Add("capture_status", TJsonValue::String("observation_stored"));
      body.Add("observation_id", TJsonValue::Int(FNextId++));
    } else {
      body.Add("record_id", TJsonValue::Int(FNextId++));
    }
  } else if (path == kDiagnosticPath) {
    const TJsonValue* diagnostic = envelope.GetObject("diagnostic");
    if (!diagnostic) return ErrorAnswer(422, "diagnostic missing");
    const std::string key = diagnostic->GetString("local_session").value_or("") + "|" +
                            diagnostic->GetString("reason_code").value_or("");
    const auto [entry, fresh] = FDiagnosticIds.emplace(key, FNextId);
    if (fresh) ++FNextId;
    body.Add("diagnostic_id", TJsonValue::Int(entry->second));
    if (!fresh) body.Add("dup", TJsonValue::Boolean(true));
    body.Add("rewards", TJsonValue::Array());
  } else if (path == kReadPath) {
    const TJsonValue* query = envelope.GetObject("query");
    if (!query) return ErrorAnswer(422, "query missing");
    body.Add("kind", MemberOrNull(*query, "kind"));
    body.Add("matches", TJsonValue::Array());
  } else {
    const TJsonValue* authorization = envelope.GetObject("authorization");
    if (!authorization) return ErrorAnswer(422, "authorization missing");
    body.Add("game", MemberOrNull(*authorization, "game"));
    body.Add("action", MemberOrNull(*authorization, "action"));
    body.Add("authorized", TJsonValue::Boolean(true));
  }
  FAccepted[path].push_back(envelope);
  return JsonAnswer(200, body);
}

std::vector<TJsonValue> TMockGameCloud::Accepted(const std::string& path) const {
  std::lock_guard lock(FLock);
  const auto found = FAccepted.find(path);
  return found == FAccepted.end() ? std::vector<TJsonValue>{} : found->second;
}

size_t TMockGameCloud::AcceptedCount(const std::string& path) const { return Accepted(path).size(); }

size_t TMockGameCloud::AcceptedRecords(const std::string& name, const std::string& value) const {
  size_t count = 0;
  for (const TJsonValue& envelope : Accepted(kRecordPath)) {
    const TJsonValue* record = envelope.GetObject("record");
    if (record && record->GetString(name) == value) ++count;
  }
  return count;
}
