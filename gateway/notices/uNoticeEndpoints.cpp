/*
 * Implements the three notice routes and the body readers they share. /getNotice verifies the
 * seat, records the poll's heartbeat, seat refusal and shown reports, then answers with the cached
 * cloud notice cut for that seat. /waitNotice checks that the body's seat address matches the
 * connection before handing the long-poll to the relay. /relayNotice rate-limits the cashier and
 * passes the receipt and signature to the relay's Publish. Refusals on the last two routes go
 * through NoticeErrorStatus, which maps the relay's own exception classes before the standard
 * mapping.
 */
#include "gateway/notices/uNoticeEndpoints.h"

#include <utility>

#include "core/uPeerAddress.h"
#include "core/uText.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uRequestSigning.h"
#include "gateway/http/uResponses.h"
#include "gateway/notices/uNoticeErrors.h"
#include "gateway/notices/uNoticeFetch.h"
#include "gateway/notices/uNoticeRelay.h"

namespace {

constexpr const char* kWaitBodyInvalid = "实时通知请求无效";
constexpr const char* kWaitSeatInvalid = "实时通知机器信息无效";
constexpr const char* kWaitSeatMismatch = "实时通知机器信息与连接来源不一致";
constexpr const char* kWaitCursorInvalid = "实时通知游标无效";
constexpr const char* kWaitEpochInvalid = "实时通知代次无效";
constexpr const char* kRelayTooOften = "通知转发过于频繁，请稍后重试";
constexpr const char* kRelayBodyInvalid = "通知转发数据无效";
constexpr const char* kRelayCredentialsMissing = "缺少云端发送凭据";
constexpr const char* kShownIgnoredNote = " 队列里没有发给这台机器的这条（已过期或不是它的）";
constexpr const char* kShownNote = " 点购端已弹出，之后不再重放";
constexpr size_t kMaxCountDigits = 12;

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::string StringMember(const TJsonValue& body, std::string_view name) { return body.GetString(name).value_or(""); }

// A count reported as a plain JSON number of 1 to 12 decimal digits, at most `highest`;
// -1 for anything else (absent, negative, fractional, exponent, a string).
int64_t CountMember(const TJsonValue& body, std::string_view name, int64_t highest) {
  const TJsonValue* value = body.Find(name);
  const std::optional<std::string> text = value ? value->NumberText() : std::nullopt;
  // NumberText is the number as written, so "-5", "2.0" or "1e3" fail the digit test. Example:
  // "lockscr": 2 with highest 1 gives -1, while "idle": 300 gives 300.
  if (!text || text->empty() || text->size() > kMaxCountDigits) return -1;
  for (char c : *text)
    if (c < '0' || c > '9') return -1;
  const int64_t count = ParseInt64(*text).value_or(-1);
  return count <= highest ? count : -1;
}

std::string SeatName(const TJsonValue& body) {
  const std::string name = Trim(StringMember(body, "computer"));
  // A name that is too long or holds a line break becomes empty rather than being cut, and the
  // poll then counts as coming from no seat.
  return CharCount(name) > kMaxSeatNameChars || HasLineBreak(name) ? std::string() : name;
}

std::string MacDigits(const std::string& mac) {
  std::string digits;
  for (char c : UpperAscii(mac))
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) digits += c;
  return digits;
}

std::vector<std::string> ShownKeys(const TJsonValue& body) {
  std::vector<std::string> keys;
  const TJsonValue* shown = body.GetArray("notice_shown");
  if (!shown) return keys;
  size_t counted = 0;
  for (const TJsonValue& entry : shown->Items()) {
    const std::optional<std::string> key = entry.AsString();
    if (!key) continue;
    // Only string entries count toward the 16, and entries after that are dropped; over-long keys
    // among the first 16 are skipped but still counted.
    if (++counted > kMaxShownReports) break;
    if (CharCount(*key) <= kMaxShownKeyChars) keys.push_back(*key);
  }
  return keys;
}

// The status of a refusal on the notice routes: the relay's two classes, then the
// gateway's standard mapping.
int NoticeErrorStatus(const std::exception& error) {
  // These are checked ahead of the standard mapping so that the relay's two classes get 429 and
  // 403.
  if (dynamic_cast<const ENoticeCapacity*>(&error)) return 429;
  if (dynamic_cast<const ENoticeReceipt*>(&error)) return 403;
  return ErrorStatus(error);
}

void SendNoticeError(TRouteContext& context, TSigningRole role, const std::exception& error, const std::string& nonce) {
  const int status = NoticeErrorStatus(error);
  SendSigned(context.Response, role, context.Config(), status, ErrorBody(error.what()), nonce);
  if (status == 429) context.Response.Headers.Set("Retry-After", kNoticeRetryAfter);
}

// Marks the receipts the seat reports displayed, found in the relay's queue or else in
// the receipt fallback, so that neither hands them to the seat again.
void RecordShownReceipts(TRouteContext& context, const TNoticePollTargets& targets, const std::string& computer,
                         const std::vector<std::string>& keys) {
  TNoticeRelay& relay = targets.Relay;
  for (const std::string& key : keys) {
    // The relay's queue is asked first, and the fallback store only when the relay gives no
    // positive expiry. A key neither one holds is only logged, cut to 32 characters, and never
    // marked.
    int64_t expiry = relay.ReceiptExpiry(computer, key);
    if (expiry <= 0) expiry = targets.Fetch.ReceiptExpiry(computer, key);
    if (expiry <= 0) {
      context.Log("NOTICE_SHOWN_IGNORED", computer, "key=" + CutChars(key, kMaxShownKeyChars) + kShownIgnoredNote);
    } else if (!relay.ReceiptShown(key) && relay.MarkReceiptShown(key, expiry)) {
      context.Log("NOTICE_SHOWN", computer, "key=" + key + kShownNote);
    }
  }
}

// The heartbeat, refusal and shown reports of one poll; returns the seat's name.
std::string RecordPoll(TRouteContext& context, const TNoticePollTargets& targets, const TJsonValue& body) {
  const TNoticePoll poll = ReadNoticePoll(body);
  // The heartbeat is recorded even for an empty seat name; only the refusal and the shown reports
  // need a name.
  targets.Heartbeat(poll.Computer, context.PeerIP, poll.Mac, poll.Gateway, poll.BootAt, poll.Version, poll.Idle,
                    poll.LockScr);
  if (poll.Computer.empty()) return poll.Computer;
  if (poll.SeatRefuse) targets.Relay.AddSeatRefusal(poll.Computer, *poll.SeatRefuse);
  RecordShownReceipts(context, targets, poll.Computer, poll.Shown);
  return poll.Computer;
}

}  // namespace

TNoticePoll ReadNoticePoll(const TJsonValue& body) {
  TNoticePoll poll;
  poll.Computer = SeatName(body);
  poll.Mac = MacDigits(StringMember(body, "mac"));
  poll.Gateway = StringMember(body, "gateway");
  poll.BootAt = StringMember(body, "boot_at");
  poll.Version = StringMember(body, "version");
  poll.Idle = CountMember(body, "idle", kMaxIdleSeconds);
  poll.LockScr = CountMember(body, "lockscr", 1);
  poll.SeatRefuse = body.GetString("seat_refuse");
  poll.Shown = ShownKeys(body);
  return poll;
}

TNoticeWait ReadNoticeWait(const std::string& body, const std::string& peerIP) {
  const std::optional<TJsonValue> json = TryParseJson(body);
  if (!json || !json->IsObject()) throw EGatewayForbidden(kWaitBodyInvalid);
  const std::optional<std::string> computer = json->GetString("computer");
  const std::optional<std::string> ip = json->GetString("ip");
  if (!computer || !ip) throw EGatewayForbidden(kWaitSeatInvalid);
  const size_t chars = CharCount(*computer);
  // Both addresses are normalised and then compared case-insensitively, so a seat can only wait
  // under the address it is connecting from.
  const std::string seatIP = NormalizePeerIP(*ip);
  if (chars < 1 || chars > kMaxSeatNameChars ||
      computer->find_first_of(std::string("\r\n\0", 3)) != std::string::npos || seatIP.empty() ||
      !EqualsIgnoreCase(seatIP, NormalizePeerIP(peerIP)))
    throw EGatewayForbidden(kWaitSeatMismatch);
  TNoticeWait wait;
  wait.Computer = *computer;
  // cursor and stream_epoch are optional and stay 0 and empty when absent. When present, a
  // negative, non-integer or over-40-character value refuses the wait.
  if (const TJsonValue* cursor = json->Find("cursor")) {
    const std::optional<int64_t> value = cursor->AsInt64();
    if (!value || *value < 0) throw EGatewayForbidden(kWaitCursorInvalid);
    wait.Cursor = *value;
  }
  if (const TJsonValue* epoch = json->Find("stream_epoch")) {
    const std::optional<std::string> value = epoch->AsString();
    if (!value || CharCount(*value) > kMaxStreamEpochChars) throw EGatewayForbidden(kWaitEpochInvalid);
    wait.Epoch = *value;
  }
  return wait;
}

void HandleGetNotice(TRouteContext& context, const TNoticePollTargets& targets) {
  std::string nonce, answer;
  try {
    // Here the nonce comes back as the result, and refusals go out through SendError without it.
    nonce = context.Lan.Verifier.VerifySeatRequest(context.Request, false);
    std::string computer;
    const std::optional<TJsonValue> body = TryParseJson(context.Request.Body);
    // A body that is not a JSON object is not refused; the poll then counts as no seat and gets
    // the answer for an empty name, which holds no receipts.
    if (body && body->IsObject()) computer = RecordPoll(context, targets, *body);
    answer = targets.Fetch.AnswerForSeat(computer, targets.Relay);
  } catch (const std::exception& e) {
    return SendError(context.Response, e);
  }
  SendSeatSigned(context.Response, context.Config(), 200, std::move(answer), nonce);
}

void HandleWaitNotice(TRouteContext& context, TNoticeRelay& relay) {
  std::string nonce;
  try {
    // The nonce is an out parameter, so a refusal raised after verification, such as a failed body
    // check, can still be signed.
    context.Lan.Verifier.VerifySeatRequest(context.Request, true, nonce);
    const TNoticeWait wait = ReadNoticeWait(context.Request.Body, context.PeerIP);
    std::string answer = relay.Wait(context.PeerIP, wait.Computer, wait.Epoch, wait.Cursor, context.Request.Connected,
                                    context.Request.WatchPeerGone);
    SendSeatSigned(context.Response, context.Config(), 200, std::move(answer), nonce);
  } catch (const std::exception& e) {
    SendNoticeError(context, TSigningRole::Seat, e, nonce);
  }
}

void HandleRelayNotice(TRouteContext& context, TNoticeRelay& relay) {
  std::string nonce;
  try {
    context.Lan.Verifier.VerifyCashierRequest(context.Request, context.PeerIP, nonce);
    // Requests refused by verification never reach this check, so they do not use up the address's
    // 36 per minute.
    if (!context.Lan.AllowRequest("notice-relay:" + context.PeerIP, kNoticeRelayBudget))
      throw ENoticeCapacity(kRelayTooOften);
    const std::optional<TJsonValue> body = TryParseJson(context.Request.Body);
    // Malformed bodies and missing credentials raise ENoticeReceipt, so they are answered 403
    // rather than 400.
    if (!body || !body->IsObject()) throw ENoticeReceipt(kRelayBodyInvalid);
    const std::optional<std::string> receipt = body->GetString("receipt");
    const std::optional<std::string> signature = body->GetString("signature");
    if (!receipt || !signature) throw ENoticeReceipt(kRelayCredentialsMissing);
    std::string answer = relay.Publish(*receipt, *signature);
    SendCashierSigned(context.Response, context.Config(), 200, std::move(answer), nonce);
  } catch (const std::exception& e) {
    SendNoticeError(context, TSigningRole::Cashier, e, nonce);
  }
}
