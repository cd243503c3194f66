/*
 * Fetches the cloud notice answer, caches it for kNoticeCacheMs, and cuts it per seat.
 * AnswerForSeat, under FNoticeLock, refreshes when the cache is empty or stale. It then strips the
 * receipt and lock members from a copy and adds the seat's own lock and receipts. A paged answer
 * is fed into the receipt fallback and only an empty receipt_page marker is cached. Each request
 * tells the cloud the fallback's scope and continue cursor.
 */
#include "gateway/notices/uNoticeFetch.h"

#include <optional>
#include <utility>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/host/uConfig.h"
#include "gateway/notices/uNoticeRelay.h"

namespace {

constexpr const char* kNoSecret = "Orvane.ini 未配置 BackendClientSecret";
constexpr const char* kAnswerTooLarge = "云端提示响应过大";
constexpr const char* kAnswerNotJson = "云端提示响应不是有效 JSON";
constexpr const char* kPageWithoutRows = "云端到账补收缺少分页记录";
constexpr size_t kStatusExcerptChars = 200;

std::string HttpStatusMessage(const TCloudAnswer& answer) {
  return "云端返回 HTTP " + std::to_string(answer.Status) + "：" + CutChars(answer.Text, kStatusExcerptChars);
}

// True when the plain-form receipt is addressed to exactly this one seat.
bool IsForSeat(const TJsonValue& receipt, const std::string& computer) {
  const TJsonValue* to = receipt.GetArray("to");
  if (!to || to->Items().size() != 1) return false;
  const std::optional<std::string> name = to->Items()[0].AsString();
  return name && EqualsIgnoreCase(*name, computer);
}

}  // namespace

TNoticeFetch::TNoticeFetch(const TOrvaneConfig& config, const TCloudClient& cloud, TWorkerLogProc log)
    : FStore(config.NetBarId), FSecret(config.BackendClientSecret), FCloud(cloud), FLog(std::move(log)) {}

std::string TNoticeFetch::AnswerForSeat(const std::string& computer, TNoticeRelay& relay) {
  TMutexLock lock(FNoticeLock);
  // A failed fetch still stores kEmptyNoticeAnswer with a fresh timestamp, so failures are retried
  // only after the cache period, not on every poll.
  if (FNoticeJson.empty() || TickMs() - FNoticeAt >= kNoticeCacheMs) RefreshLocked();

  TJsonValue answer = FNoticeObject;
  TJsonValue receipts = ReceiptsForSeatLocked(computer, relay);
  // All four members are removed before the seat's own are added, so no seat is shown another
  // seat's lock or receipts from the cached object.
  for (const char* member : {"netfee_receipts", "receipt_page", "seat_locks", "seat_lock"}) answer.Remove(member);
  const std::string seatLock = relay.SeatLockJson(computer);
  if (!seatLock.empty()) answer.Add("seat_lock", ParseJson(seatLock));
  answer.Add("netfee_receipts", std::move(receipts));
  return WriteJson(answer);
}

int64_t TNoticeFetch::ReceiptExpiry(const std::string& computer, const std::string& key) {
  TMutexLock lock(FNoticeLock);
  return FReceiptFallback.ReceiptExpiry(computer, key);
}

void TNoticeFetch::RefreshLocked() {
  try {
    TFetchedNotices fetched = FetchLocked();
    FNoticeJson = std::move(fetched.Text);
    FNoticeObject = std::move(fetched.Object);
  } catch (const std::exception& e) {
    if (FLog) {
      try {
        FLog("NOTICE_FETCH_FAILED", e.what());
      } catch (...) {
      }
    }
    FNoticeJson = kEmptyNoticeAnswer;
    FNoticeObject = ParseJson(FNoticeJson);
  }
  FNoticeAt = TickMs();
}

TNoticeFetch::TFetchedNotices TNoticeFetch::FetchLocked() {
  if (FSecret.empty()) throw EOrvane(kNoSecret);
  TCloudCall call;
  call.Path = kNoticePath;
  call.Body = RequestBodyLocked();
  call.ConnectTimeoutMs = kNoticeConnectTimeoutMs;
  call.ResponseTimeoutMs = kNoticeResponseTimeoutMs;
  call.AnswerLimitChars = kNoticeAnswerLimitChars;
  TCloudAnswer reply;
  try {
    reply = FCloud.Call(call);
  } catch (const ECloudAnswerTooLarge&) {
    throw EOrvane(kAnswerTooLarge);
  }
  if (!reply.IsSuccess()) throw EOrvane(HttpStatusMessage(reply));
  std::optional<TJsonValue> answer = TryParseJson(reply.Text);
  if (!answer || !answer->IsObject()) throw EOrvane(kAnswerNotJson);

  const TJsonValue* page = answer->GetObject("receipt_page");
  // Without receipt_page the answer is cached as received, text and object alike.
  if (!page) return {std::move(reply.Text), std::move(*answer)};
  const TJsonValue* rows = answer->GetArray("netfee_receipts");
  if (!rows) throw EOrvane(kPageWithoutRows);
  // A bad page makes Apply throw and leaves the fallback unchanged; the throw reaches
  // RefreshLocked, which caches the empty answer instead.
  FReceiptFallback.Apply(page, rows);
  answer->Remove("netfee_receipts");
  // The empty receipt_page object is the marker that makes ReceiptsForSeatLocked read from the
  // fallback instead of a plain list.
  answer->Set("receipt_page", TJsonValue::Object());
  std::string text = WriteJson(*answer);
  return {std::move(text), std::move(*answer)};
}

std::string TNoticeFetch::RequestBodyLocked() const {
  TJsonValue body = TJsonValue::Object();
  body.Add("store", TJsonValue::String(FStore));
  body.Add("ts", TJsonValue::Int(UnixNow()));
  body.Add("nonce", TJsonValue::String(NewGuid()));
  body.Add("receipt_cursor", TJsonValue::Int(FReceiptFallback.NextRequestCursor()));
  body.Add("receipt_scope", TJsonValue::String(FReceiptFallback.Scope()));
  return WriteJson(body);
}

// The seat's receipts, without those it has reported shown: its window of the fallback
// store in the paged form, else the plain list's receipts addressed to it.
TJsonValue TNoticeFetch::ReceiptsForSeatLocked(const std::string& computer, TNoticeRelay& relay) {
  TJsonValue candidates = TJsonValue::Array();
  if (FNoticeObject.GetObject("receipt_page")) {
    candidates = FReceiptFallback.ForComputer(computer);
  } else if (const TJsonValue* plain = FNoticeObject.GetArray("netfee_receipts"); plain && !computer.empty()) {
    for (const TJsonValue& receipt : plain->Items())
      if (receipt.IsObject() && IsForSeat(receipt, computer)) candidates.Push(receipt);
  }
  TJsonValue receipts = TJsonValue::Array();
  for (const TJsonValue& receipt : candidates.Items()) {
    const std::optional<std::string> key = receipt.GetString("key");
    // Receipts without a key are always passed on, since nothing can match them against the shown
    // marks.
    if (!key || !relay.ReceiptShown(*key)) receipts.Push(receipt);
  }
  return receipts;
}
