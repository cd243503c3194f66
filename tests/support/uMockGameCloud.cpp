/*
 * Answers four game paths on a TMockCloud from one handler. Answer checks the down state, the
 * signature and the JSON shape under FLock; AnswerLocked builds the path's answer and records the
 * accepted envelope. The constructor's lambda then reports status and detail to the observer once
 * the lock is released. Ids come from one counter shared by records, observations and diagnostics,
 * and diagnostics are deduplicated by session and reason. Accepted and its helpers read back
 * copies of what was recorded.
 */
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

// Absent members come back as one shared default TJsonValue, so the answer still carries the
// member name.
const TJsonValue& MemberOrNull(const TJsonValue& object, std::string_view name) {
  static const TJsonValue null;
  const TJsonValue* found = object.Find(name);
  return found ? *found : null;
}

}  // namespace

TMockGameCloud::TMockGameCloud(TMockCloud& cloud, std::string secret, TMockGameCallObserver observer)
    : FSecret(std::move(secret)), FObserver(std::move(observer)) {
  // The same handler serves all four paths; AnswerLocked tells them apart by request.Path.
  for (const char* path : {kRecordPath, kDiagnosticPath, kReadPath, kAuthorizationPath})
    cloud.SetHandler(path, [this](const TMockRequest& request) {
      std::string detail;
      TMockAnswer answer = Answer(request, detail);
      // Called after Answer has returned, so the observer runs without FLock held and may call
      // back into this object.
      if (FObserver) FObserver(request, answer.Status, detail);
      return answer;
    });
}

void TMockGameCloud::SetDown(bool down) {
  std::lock_guard lock(FLock);
  FDown = down;
}

void TMockGameCloud::SetDelayMs(uint32_t ms) {
  std::lock_guard lock(FLock);
  FDelayMs = ms;
}

TMockAnswer TMockGameCloud::Answer(const TMockRequest& request, std::string& detail) {
  std::lock_guard lock(FLock);
  // Down is checked before the signature, so while down even wrongly signed calls get 503.
  if (FDown) {
    detail = "down";
    return ErrorAnswer(503, "service unavailable");
  }
  // An empty secret turns the signature check off; otherwise the header is trimmed and lowercased
  // before the constant-time comparison with the hex signature.
  if (!FSecret.empty() &&
      !ConstantTimeEqual(LowerAscii(Trim(request.Headers.Value("X-PC-Signature"))), SignHex(request.Body, FSecret))) {
    detail = "X-PC-Signature wrong";
    return ErrorAnswer(401, "bad signature");
  }
  const std::optional<TJsonValue> envelope = TryParseJson(request.Body);
  if (!envelope || !envelope->IsObject()) {
    detail = "body is no JSON object";
    return ErrorAnswer(400, "not a JSON object");
  }
  detail = "computer=" + envelope->GetString("computer").value_or("");
  TMockAnswer answer = AnswerLocked(request.Path, *envelope, detail);
  // The delay is set on every answer past the JSON check, including the 422s for a missing member,
  // but not on the 503, 401 or 400.
  answer.DelayMs = FDelayMs;
  return answer;
}

TMockAnswer TMockGameCloud::AnswerLocked(const std::string& path, const TJsonValue& envelope, std::string& detail) {
  TJsonValue body = OkObject();
  if (path == kRecordPath) {
    const TJsonValue* record = envelope.GetObject("record");
    if (!record) return ErrorAnswer(422, "record missing");
    if (record->GetString("kind") == "local_observation") {
      body.Add("capture_status", TJsonValue::String("observation_stored"));
      // Post-increment: with FNextId 1, the first record gets id 1 and the next record,
      // observation or new diagnostic gets 2.
      body.Add("observation_id", TJsonValue::Int(FNextId++));
      detail += " observation " + record->GetString("game").value_or("") +
                " session=" + record->GetString("local_session").value_or("").substr(0, 8);
    } else {
      body.Add("record_id", TJsonValue::Int(FNextId++));
      detail +=
          " record " + record->GetString("game").value_or("") + " match=" + record->GetString("match_id").value_or("");
    }
  } else if (path == kDiagnosticPath) {
    const TJsonValue* diagnostic = envelope.GetObject("diagnostic");
    if (!diagnostic) return ErrorAnswer(422, "diagnostic missing");
    const std::string key =
        diagnostic->GetString("local_session").value_or("") + "|" + diagnostic->GetString("reason_code").value_or("");
    // emplace keeps an existing id: a second diagnostic with the same session|reason key returns
    // the first id, is marked dup and does not advance FNextId, yet it is still appended to
    // FAccepted.
    const auto [entry, fresh] = FDiagnosticIds.emplace(key, FNextId);
    if (fresh) ++FNextId;
    body.Add("diagnostic_id", TJsonValue::Int(entry->second));
    detail += " diagnostic " + diagnostic->GetString("reason_code").value_or("") + (fresh ? "" : " dup");
    if (!fresh) body.Add("dup", TJsonValue::Boolean(true));
    body.Add("rewards", TJsonValue::Array());
  } else if (path == kReadPath) {
    const TJsonValue* query = envelope.GetObject("query");
    if (!query) return ErrorAnswer(422, "query missing");
    body.Add("kind", MemberOrNull(*query, "kind"));
    detail += " read " + query->GetString("kind").value_or("");
    body.Add("matches", TJsonValue::Array());
  } else {
    const TJsonValue* authorization = envelope.GetObject("authorization");
    if (!authorization) return ErrorAnswer(422, "authorization missing");
    detail += " authorization " + authorization->GetString("action").value_or("") + " " +
              authorization->GetString("game").value_or("");
    body.Add("game", MemberOrNull(*authorization, "game"));
    body.Add("action", MemberOrNull(*authorization, "action"));
    body.Add("authorized", TJsonValue::Boolean(true));
  }
  // Only 200 answers are recorded; the 422 returns above leave FAccepted untouched.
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
    // A record without that string member gives no match and is not counted.
    if (record && record->GetString(name) == value) ++count;
  }
  return count;
}
