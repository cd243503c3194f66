/*
 * Checks and records each net-fee exchange under one lock, then builds the signed answer from what
 * the test scripted. A fixed status from SetStatus comes first; otherwise the answer uses the next
 * queued member set or the responder, and the next raw answer can override it. Probe progress
 * reports are stored apart and answered with a plain signed ok. WaitForExchanges sleeps on
 * FChanged, which Answer signals after recording an exchange.
 */
#include "tests/support/uMockNetfeeCloud.h"

#include <utility>

#include "core/uCrypto.h"

namespace {

constexpr const char* kExchangePath = "/netfee/gateway/exchange";

TMockAnswer JsonAnswer(int status, std::string text, const std::string& signatureKey) {
  TMockAnswer answer;
  answer.Status = status;
  answer.Headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  // The signature covers the exact body text sent; an empty key leaves the header out, as for
  // refusals and unsigned raw answers.
  if (!signatureKey.empty()) answer.Headers.emplace_back("X-PC-Signature", SignHex(text, signatureKey));
  answer.Body = std::move(text);
  return answer;
}

}  // namespace

TMockNetfeeCloud::TMockNetfeeCloud(TMockCloud& cloud, std::string secret) : FSecret(std::move(secret)) {
  cloud.SetHandler(kExchangePath, [this](const TMockRequest& request) { return Answer(request); });
}

void TMockNetfeeCloud::QueueAnswer(TJsonValue members) {
  std::lock_guard lock(FLock);
  FQueued.push_back(std::move(members));
}

void TMockNetfeeCloud::QueueRaw(TRawNetfeeAnswer answer) {
  std::lock_guard lock(FLock);
  FRaw.push_back(std::move(answer));
}

void TMockNetfeeCloud::SetResponder(TNetfeeResponder responder) {
  std::lock_guard lock(FLock);
  FResponder = std::move(responder);
}

void TMockNetfeeCloud::SetStatus(int status) {
  std::lock_guard lock(FLock);
  FStatus = status;
}

std::vector<TJsonValue> TMockNetfeeCloud::Exchanges() const {
  std::lock_guard lock(FLock);
  return FExchanges;
}

std::vector<TJsonValue> TMockNetfeeCloud::ProgressReports() const {
  std::lock_guard lock(FLock);
  return FProgress;
}

size_t TMockNetfeeCloud::ExchangeCount() const {
  std::lock_guard lock(FLock);
  return FExchanges.size();
}

bool TMockNetfeeCloud::WaitForExchanges(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(FLock);
  return FChanged.wait_for(lock, timeout, [&] { return FExchanges.size() >= count; });
}

size_t TMockNetfeeCloud::Refused() const {
  std::lock_guard lock(FLock);
  return FRefused;
}

TJsonValue TMockNetfeeCloud::AckFor(const TJsonValue& report) {
  TJsonValue ack = TJsonValue::Object();
  for (const char* name : {"report_id", "task_no", "phase", "attempt_key", "query_seq"})
    if (const TJsonValue* value = report.Find(name)) ack.Add(name, *value);
  // query_seq defaults to 0 when the report has none; the other members are copied only when
  // present.
  if (ack.Find("query_seq") == nullptr) ack.Add("query_seq", TJsonValue::Int(0));
  return ack;
}

TMockAnswer TMockNetfeeCloud::Answer(const TMockRequest& request) {
  // Only wrongly signed requests count in FRefused; a signed body that is not a JSON object gets
  // 400 and is neither counted nor recorded.
  if (request.Headers.Value("X-PC-Signature") != SignHex(request.Body, FSecret)) {
    std::lock_guard lock(FLock);
    ++FRefused;
    return JsonAnswer(401, R"({"ok":false})", "");
  }
  const std::optional<TJsonValue> body = TryParseJson(request.Body);
  if (!body || !body->IsObject()) return JsonAnswer(400, R"({"ok":false})", "");

  std::unique_lock lock(FLock);
  // Progress reports bypass FStatus and the queues and are not counted as exchanges.
  if (body->Find("probe_progress") != nullptr) {
    FProgress.push_back(*body);
    return JsonAnswer(200, R"({"ok":true})", FSecret);
  }
  // The exchange is recorded and waiters are woken before FStatus is checked, so exchanges that
  // get a failure status are still counted.
  FExchanges.push_back(*body);
  FChanged.notify_all();
  if (FStatus != 0) return JsonAnswer(FStatus, R"({"ok":false})", FSecret);

  std::optional<TRawNetfeeAnswer> raw;
  // A raw answer and a queued member set are popped independently: one exchange consumes one of
  // each when both are queued.
  if (!FRaw.empty()) {
    raw = std::move(FRaw.front());
    FRaw.pop_front();
  }
  TJsonValue members = TJsonValue::Object();
  if (!FQueued.empty()) {
    members = std::move(FQueued.front());
    FQueued.pop_front();
  } else if (FResponder) {
    // The responder is copied so it can run with the lock released while SetResponder replaces the
    // stored one.
    const TNetfeeResponder responder = FResponder;
    lock.unlock();  // the responder may take its time (and its own locks)
    members = responder(*body);
    lock.lock();
  }
  lock.unlock();

  TJsonValue answer = TJsonValue::Object();
  answer.Add("ok", TJsonValue::Boolean(true));
  const std::string nonce =
      raw && !raw->NonceOverride.empty() ? raw->NonceOverride : body->GetString("nonce").value_or("");
  answer.Add("nonce", TJsonValue::String(nonce));
  answer.Add("protocol", TJsonValue::String("tolvek-netfee-v1"));
  for (const TJsonMember& member : members.Members()) answer.Add(member.Name, member.Value);
  if (!raw) return JsonAnswer(200, WriteJson(answer), FSecret);
  // Empty raw text keeps the built answer, with NonceOverride applied; given text replaces it
  // whole, so NonceOverride has no effect there.
  std::string text = raw->Text.empty() ? WriteJson(answer) : raw->Text;
  return JsonAnswer(raw->Status, std::move(text), raw->Signed ? FSecret : std::string());
}
