/*
 * Checks one signed notice receipt in a fixed order and turns it into a queued relay notice. The
 * order is signature over the raw text, then JSON shape, domain and store, id and times, target,
 * and last the notice body. Each step stops at its first failure through Refuse, which raises
 * ENoticeReceipt. CheckNoticeReceipt chains the helpers and rebuilds the notice from the checked
 * values only, so seats never receive members that went unchecked.
 */
#include "gateway/notices/uNoticeReceipt.h"

#include <optional>

#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/notices/uNoticeErrors.h"

namespace {

constexpr const char* kStoreTitle = "门店通知";
constexpr const char* kReceiptTitle = "网费到帐通知";
constexpr int64_t kStoreNoticeLifeSeconds = 180;
constexpr int64_t kReceiptLifeSeconds = 86400;
constexpr int64_t kIssuedPastSeconds = 180;
constexpr int64_t kIssuedFutureSeconds = 30;
constexpr int64_t kNoticeSeconds = 15;

[[noreturn]] void Refuse(const char* message) { throw ENoticeReceipt(message); }

std::string ReadText(const TJsonValue& object, std::string_view name) {
  std::optional<std::string> value = object.GetString(name);
  if (!value) Refuse("通知字段类型不正确");
  return *value;
}

int64_t ReadInteger(const TJsonValue& object, std::string_view name) {
  const std::optional<int64_t> value = object.GetInt64(name);
  if (!value) Refuse("通知整数字段不正确");
  return *value;
}

// Length limits are checked before any signing: the secret must have at least 32 characters, the
// receipt at most 8192 and the signature exactly 64. The signed text is the prefix followed by the
// receipt bytes as sent, before any parsing. The signature is lower-cased first, so upper-case hex
// also matches.
void CheckSignature(std::string_view receipt, std::string_view signature, std::string_view secret) {
  if (CharCount(secret) < 32 || CharCount(receipt) > 8192 || CharCount(signature) != 64) Refuse("通知转发凭据无效");
  const std::string expected = SignHex(std::string(kNoticeSignaturePrefix).append(receipt), secret);
  if (!ConstantTimeEqual(expected, LowerAscii(signature))) Refuse("通知没有云端发送授权");
}

TJsonValue ParseReceipt(std::string_view receipt) {
  std::optional<TJsonValue> parsed = TryParseJson(receipt);
  if (!parsed || !parsed->IsObject()) Refuse("通知凭据不是JSON对象");
  return std::move(*parsed);
}

// Returns true for a net-fee receipt and false for a store notice. Any other domain is refused,
// and so is a store code that differs from ours in more than letter case.
bool IsReceiptDomain(const TJsonValue& receipt, std::string_view store) {
  const std::string domain = ReadText(receipt, "domain");
  const bool isReceipt = domain == "pc-netfee-receipt-v1";
  if (!isReceipt && domain != "pc-notice-relay-v1") Refuse("通知凭据不属于本店");
  if (!EqualsIgnoreCase(ReadText(receipt, "store"), store)) Refuse("通知凭据不属于本店");
  return isReceipt;
}

// Example with now = 1000: issued_at must lie in 820..1030. A store notice issued at 900 must
// expire exactly at 1080. A receipt issued at 900 may expire at any time up to 87300. Both must
// still expire after now, and an id below 1 is refused as well.
void CheckTimes(int64_t id, int64_t issuedAt, int64_t expiresAt, bool isReceipt, int64_t now) {
  const bool issuedInWindow = issuedAt >= now - kIssuedPastSeconds && issuedAt <= now + kIssuedFutureSeconds;
  bool lifeValid = false;
  if (issuedInWindow)
    lifeValid =
        isReceipt ? expiresAt <= issuedAt + kReceiptLifeSeconds : expiresAt == issuedAt + kStoreNoticeLifeSeconds;
  if (id < 1 || !issuedInWindow || !lifeValid || now >= expiresAt) Refuse("通知已过期或时间无效");
}

// The explicit length 3 puts NUL into the set beside CR and LF. An empty target passes this check.
std::string ReadTarget(const TJsonValue& receipt) {
  std::string target = ReadText(receipt, "target");
  if (CharCount(target) > 64 || target.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    Refuse("通知目标机位不正确");
  return target;
}

// Receipt-only members of the notice: the credited member and where the money came from.
struct TReceiptFields {
  int64_t MemberId = 0;
  std::optional<std::string> Source;
};

// A receipt must name a seat, a member id of at least 1 and popup mode. receipt_source is optional
// but must be one of the three listed values when present.
TReceiptFields CheckReceiptFields(const TJsonValue& notice, const std::string& target) {
  if (target.empty()) Refuse("到账通知缺少会员或机位");
  TReceiptFields fields;
  fields.MemberId = ReadInteger(notice, "recipient_member_id");
  if (fields.MemberId < 1 || ReadText(notice, "mode") != "popup") Refuse("到账通知缺少会员或机位");
  if (notice.Find("receipt_source")) {
    fields.Source = ReadText(notice, "receipt_source");
    if (*fields.Source != "exchange" && *fields.Source != "game" && *fields.Source != "gift")
      Refuse("到账通知来源无效");
  }
  return fields;
}

// The body members every notice shares, checked against the receipt.
struct TBodyFields {
  std::string Text, Mode, At;
};

// Each member is read first, so a missing or mistyped member is refused with the type message. The
// key and title must match the kind and id, and seconds must be 15. expires_at must equal the
// outer expiry, text must have 1 to 240 characters and at exactly 5.
TBodyFields CheckBody(const TJsonValue& notice, const std::string& key, const char* title, int64_t expiresAt) {
  const bool keyMatches = ReadText(notice, "key") == key;
  const bool titleMatches = ReadText(notice, "title") == title;
  TBodyFields body;
  body.Text = ReadText(notice, "text");
  body.Mode = ReadText(notice, "mode");
  const int64_t seconds = ReadInteger(notice, "seconds");
  const int64_t noticeExpiresAt = ReadInteger(notice, "expires_at");
  body.At = ReadText(notice, "at");
  const bool modeKnown = body.Mode == "danmaku" || body.Mode == "popup" || body.Mode == "both";
  const size_t textChars = CharCount(body.Text);
  if (!keyMatches || !titleMatches || textChars == 0 || textChars > 240 || !modeKnown || seconds != kNoticeSeconds ||
      noticeExpiresAt != expiresAt || CharCount(body.At) != 5)
    Refuse("通知内容不符合协议");
  return body;
}

// seconds comes from the constant and expires_at from the outer receipt; CheckBody has already
// proved both equal to the body's values.
TJsonValue NormalisedNotice(const std::string& key, const char* title, const std::optional<TReceiptFields>& receipt,
                            const TBodyFields& body, int64_t expiresAt) {
  TJsonValue notice = TJsonValue::Object();
  notice.Add("key", TJsonValue::String(key));
  notice.Add("title", TJsonValue::String(title));
  if (receipt) {
    notice.Add("recipient_member_id", TJsonValue::Int(receipt->MemberId));
    if (receipt->Source) notice.Add("receipt_source", TJsonValue::String(*receipt->Source));
  }
  notice.Add("text", TJsonValue::String(body.Text));
  notice.Add("mode", TJsonValue::String(body.Mode));
  notice.Add("seconds", TJsonValue::Int(kNoticeSeconds));
  notice.Add("at", TJsonValue::String(body.At));
  notice.Add("expires_at", TJsonValue::Int(expiresAt));
  return notice;
}

}  // namespace

TCheckedNotice CheckNoticeReceipt(std::string_view receiptText, std::string_view signature, std::string_view secret,
                                  std::string_view store, int64_t now) {
  CheckSignature(receiptText, signature, secret);
  const TJsonValue receipt = ParseReceipt(receiptText);
  const bool isReceipt = IsReceiptDomain(receipt, store);
  const int64_t id = ReadInteger(receipt, "id");
  const int64_t issuedAt = ReadInteger(receipt, "issued_at");
  const int64_t expiresAt = ReadInteger(receipt, "expires_at");
  CheckTimes(id, issuedAt, expiresAt, isReceipt, now);
  std::string target = ReadTarget(receipt);
  const TJsonValue* notice = receipt.GetObject("notice");
  if (!notice) Refuse("通知正文无效");

  // Example: id 42 gives "nf42" for a receipt and "b42" for a store notice, so the relay's
  // duplicate check never confuses the two kinds.
  const std::string key = (isReceipt ? "nf" : "b") + std::to_string(id);
  const char* title = isReceipt ? kReceiptTitle : kStoreTitle;
  std::optional<TReceiptFields> receiptFields;
  if (isReceipt) receiptFields = CheckReceiptFields(*notice, target);
  const TBodyFields body = CheckBody(*notice, key, title, expiresAt);

  TCheckedNotice checked;
  checked.IsReceipt = isReceipt;
  checked.Source = receiptFields && receiptFields->Source ? *receiptFields->Source : "";
  checked.Mode = body.Mode;
  TRelayNotice& queued = checked.Notice;
  queued.Id = id;
  queued.ExpiresAt = expiresAt;
  queued.Target = std::move(target);
  queued.Key = key;
  // Sequence stays 0 here and is set only when the relay queues the notice.
  queued.Notice = std::make_shared<const TJsonValue>(NormalisedNotice(key, title, receiptFields, body, expiresAt));
  queued.NoticeJson = WriteJson(*queued.Notice);
  return checked;
}
