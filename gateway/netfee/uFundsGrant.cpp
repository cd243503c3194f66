/*
 * Checks a cloud funds grant before it is journaled or sent, and returns its frozen form text.
 * ValidateGrant first requires the wallet epoch and preparation id. It then hands the grant to the
 * checker for its operation. Each checker applies the shared head rules (writer version,
 * permission, key identity, expiry window), an exact form member set, and the ids and amounts for
 * that operation. FrozenForm then binds the exact text to be submitted to the form object and to
 * form_hash. The first failed rule throws EFundsGrantError with its message.
 */
#include "gateway/netfee/uFundsGrant.h"

#include <set>

#include "core/uCrypto.h"
#include "core/uRegex.h"
#include "core/uText.h"
#include "gateway/netfee/uBillingErrors.h"

namespace {

void Require(bool ok, const char* message) {
  if (!ok) throw EFundsGrantError(message);
}

// Built once on first use. It matches up to seven integer digits without a leading zero, then
// exactly two decimals.
const TRegex& AmountShape() {
  static const TRegex shape(R"((0|[1-9][0-9]{0,6})\.[0-9]{2})");
  return shape;
}

bool IsLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A missing or non-string member gives "". Int below gives 0 in the same case. Both values fail
// the later IsKey32 and "> 0" rules.
std::string Member(const TJsonValue& object, std::string_view name) { return object.GetString(name).value_or(""); }

int64_t Int(const TJsonValue& object, std::string_view name) { return object.GetInt64(name).value_or(0); }

bool AmountMember(const TJsonValue& form, std::string_view name) {
  const auto text = form.GetString(name);
  return text && IsPositiveAmount(*text);
}

// The rules every operation shares: writer and permission, identity, expiry.
void CheckHead(const TJsonValue& grant, int64_t nowUnix, bool permitted, const char* permission, const char* identity,
               const char* expired, bool identityExtra = true) {
  // The writer version and the operation's permission flag share one refusal message.
  Require(Member(grant, "writer_version") == kFundsWriterVersion && permitted, permission);
  // identityExtra lets the booking debit fold its auth_mode rule into the identity message.
  Require(IsKey32(Member(grant, "task_no")) && IsKey32(Member(grant, "attempt_key")) && identityExtra, identity);
  const auto expires = grant.GetInt64("expires_at");
  // Example: with nowUnix 1000, expires_at from 1000 to 1120 is accepted. 999 is expired, and 1121
  // is refused as too far ahead.
  Require(expires && *expires >= nowUnix && *expires <= nowUnix + kGrantExpiryWindowSeconds, expired);
}

// The form object with exactly `count` distinct members, each one of `allowed`.
const TJsonValue& CheckMemberSet(const TJsonValue& grant, size_t count, const std::set<std::string_view>& allowed,
                                 const char* refused, const char* unexpected) {
  const TJsonValue* form = grant.GetObject("form");
  // The exact count, no duplicates and membership in `allowed` together mean the form holds
  // exactly `count` of the allowed names. For booking account mode that is 4 of the 5 names.
  Require(form != nullptr && form->Members().size() == count && !form->HasDuplicateMembers(), refused);
  for (const auto& member : form->Members()) Require(allowed.count(member.Name) == 1, unexpected);
  return *form;
}

void CheckGift(const TJsonValue& grant, int64_t nowUnix) {
  CheckHead(grant, nowUnix, true, "Writer version refused", "Gift grant identity refused", "Gift grant expired");
  const TJsonValue& form = CheckMemberSet(
      grant, 7, {"cash", "merchantId", "memberId", "giveBalance", "rechargeSettingId", "remark", "giveVerifyType"},
      "Gift form refused", "Unexpected gift field");
  const int64_t verify = Int(form, "giveVerifyType");
  // The remark must equal the task number, and giveVerifyType must be 3 or 4.
  Require(form.GetBoolean("cash") == false && Int(form, "merchantId") > 0 && Int(form, "memberId") > 0 &&
              form.GetString("remark") == Member(grant, "task_no") && (verify == 3 || verify == 4),
          "Gift form identity refused");
  Require(form.GetInt64("merchantId") == grant.GetInt64("merchant_id") &&
              form.GetInt64("memberId") == grant.GetInt64("member_id"),
          "Gift recipient differs from prepared member");
  // Find cannot return null here because the member set check required rechargeSettingId.
  Require(form.Find("rechargeSettingId")->IsNull(), "Gift package refused");
  Require(AmountMember(form, "giveBalance"), "Gift amount refused");
}

void CheckRecharge(const TJsonValue& grant, int64_t nowUnix) {
  // A recharge is permitted only when the grant's principal_accounting is "cash".
  CheckHead(grant, nowUnix, Member(grant, "principal_accounting") == "cash", "Cash principal permission refused",
            "Cash grant identity refused", "Cash grant expired");
  const TJsonValue& form =
      CheckMemberSet(grant, 6, {"cash", "merchantId", "memberId", "rechargeBalance", "rechargeSettingId", "remark"},
                     "Cash form refused", "Unexpected cash field");
  Require(form.GetBoolean("cash") == true && Int(form, "merchantId") > 0 && Int(form, "memberId") > 0 &&
              form.GetInt64("merchantId") == grant.GetInt64("merchant_id") &&
              form.GetInt64("memberId") == grant.GetInt64("member_id") &&
              form.GetString("remark") == Member(grant, "task_no"),
          "Cash form identity refused");
  Require(AmountMember(form, "rechargeBalance"), "Cash principal amount refused");
  const TJsonValue& package = *form.Find("rechargeSettingId");
  // The package may be null or a positive integer id.
  Require(package.IsNull() || package.AsInt64().value_or(0) > 0, "Cash package refused");
}

// Example: numbers "0", "0.00" and "-0" all parse to 0.0 and pass. A string "0", a missing member
// or a parse failure gives false.
bool IsNumberZero(const TJsonValue* value) {
  if (value == nullptr || !value->IsNumber()) return false;
  try {
    return std::stod(*value->NumberText()) == 0.0;
  } catch (...) {
    return false;
  }
}

void CheckBookingDebit(const TJsonValue& grant, int64_t nowUnix) {
  const std::string source = Member(grant, "source_kind");
  const TJsonValue* modeValue = grant.Find("auth_mode");
  // A missing auth_mode defaults to service_token. A non-string value becomes "", which fails the
  // identity rule.
  const std::string mode = modeValue == nullptr ? "service_token" : modeValue->AsString().value_or("");
  const bool account = mode == "account_password";
  CheckHead(grant, nowUnix, source == "booking" || source == "seat_settle", "Booking debit permission refused",
            "Booking debit identity refused", "Booking debit grant expired", account || mode == "service_token");
  const TJsonValue& form =
      CheckMemberSet(grant, account ? 4 : 5, {"merchantId", "memberId", "refundAmount", "refundGiveAmount", "remark"},
                     "Booking debit form refused", "Unexpected booking debit field");
  Require(Int(grant, "merchant_id") > 0 && Int(grant, "member_id") > 0 &&
              form.GetInt64("memberId") == grant.GetInt64("member_id"),
          "Booking debit recipient refused");
  if (account)
    Require(form.Find("merchantId") == nullptr, "Assistant merchant field refused");
  else
    Require(form.GetInt64("merchantId") == grant.GetInt64("merchant_id"), "Booking debit merchant refused");
  // Only the gift balance may be debited, so the principal refundAmount must be numerically zero.
  Require(IsNumberZero(form.Find("refundAmount")), "Principal debit is forbidden");
  Require(AmountMember(form, "refundGiveAmount"), "Booking gift amount refused");
  const std::string remark = Member(form, "remark");
  // Example: for task_no t, the remark "RSVt seat 4" passes, but "RSVt" without a trailing space
  // fails. Length is counted in characters, up to 160.
  Require(CharCount(remark) <= 160 && remark.starts_with("RSV" + Member(grant, "task_no") + " "),
          "Booking fixed marker refused");
}

std::string FrozenForm(const TJsonValue& grant) {
  const TJsonValue* form = grant.Find("form");
  Require(form != nullptr, "Frozen funds form missing");
  std::string text;
  // When form_json is present, it is the submitted text. It may differ from WriteJson(form) in
  // layout, but it must reserialise to the same output, and its exact bytes must hash to
  // form_hash.
  if (const TJsonValue* frozen = grant.Find("form_json")) {
    Require(frozen->IsString(), "Frozen funds form JSON refused");
    text = *frozen->AsString();
  } else {
    text = WriteJson(*form);
  }
  Require(CharCount(text) <= kFrozenFormChars, "Frozen funds form size refused");
  const auto parsed = TryParseJson(text);
  Require(parsed && parsed->IsObject(), "Frozen funds form JSON refused");
  Require(WriteJson(*parsed) == WriteJson(*form), "Frozen funds form representation differs");
  Require(Sha256Hex(text) == Member(grant, "form_hash"), "Frozen funds form hash mismatch");
  return text;
}

}  // namespace

bool IsKey32(std::string_view text) { return IsLowerHex(text, 32); }

// The shape test alone admits "0.00". The digit scan rejects it because it has no digit from 1 to
// 9, while "0.10" passes on its '1'.
bool IsPositiveAmount(std::string_view text) {
  if (!AmountShape().FullMatch(text)) return false;
  for (char c : text)
    if (c >= '1' && c <= '9') return true;
  return false;
}

// The rule order decides which message is raised when several rules fail.
std::string ValidateGrant(const TJsonValue& grant, int64_t nowUnix) {
  Require(grant.IsObject(), "Unverified funds operation");
  Require(IsKey32(Member(grant, "wallet_epoch")) && IsKey32(Member(grant, "preparation_id")),
          "Wallet preparation grant missing");
  const std::string operation = Member(grant, "operation");
  if (operation == "gift")
    CheckGift(grant, nowUnix);
  else if (operation == "recharge")
    CheckRecharge(grant, nowUnix);
  else if (operation == "booking_gift_debit")
    CheckBookingDebit(grant, nowUnix);
  else
    throw EFundsGrantError("Unverified funds operation");
  return FrozenForm(grant);
}
