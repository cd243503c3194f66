/*
 * Builds funds grants as JSON objects for tests: BuildGrant fills the grant's fixed and per-call
 * fields, Form builds the operation-specific request form, and SetGrantForm stores that form next
 * to a SHA-256 hash of its serialized text. The form's remark carries the grant's task number, so
 * a billing order written from the form can be traced back to the grant.
 */
#include "tests/support/uFundsGrantBuilder.h"

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "tests/support/uMockBilling.h"

namespace {

TJsonValue S(const std::string& text) { return TJsonValue::String(text); }
TJsonValue I(int64_t value) { return TJsonValue::Int(value); }

// Any Operation other than "gift" or "booking_gift_debit" gets the recharge form, with "cash" true
// and the amount in "rechargeBalance".
TJsonValue Form(const TGrantFields& fields, const std::string& task) {
  TJsonValue form = TJsonValue::Object();
  if (fields.Operation == "gift") {
    form.Add("cash", TJsonValue::Boolean(false));
    form.Add("merchantId", I(TMockBilling::kMerchantId));
    form.Add("memberId", I(fields.MemberId));
    form.Add("giveBalance", S(fields.Amount));
    form.Add("rechargeSettingId", TJsonValue::Null());
    form.Add("remark", S(task));
    form.Add("giveVerifyType", I(3));
  } else if (fields.Operation == "booking_gift_debit") {
    // In account mode the form has no merchantId, because an assistant write takes the merchant
    // from the member record instead of the body.
    if (!fields.AccountMode) form.Add("merchantId", I(TMockBilling::kMerchantId));
    form.Add("memberId", I(fields.MemberId));
    form.Add("refundAmount", TJsonValue::NumberText("0"));
    form.Add("refundGiveAmount", S(fields.Amount));
    form.Add("remark", S("RSV" + task + " booking"));
  } else {
    form.Add("cash", TJsonValue::Boolean(true));
    form.Add("merchantId", I(TMockBilling::kMerchantId));
    form.Add("memberId", I(fields.MemberId));
    form.Add("rechargeBalance", S(fields.Amount));
    form.Add("rechargeSettingId", TJsonValue::Null());
    form.Add("remark", S(task));
  }
  return form;
}

}  // namespace

// The hash covers WriteJson(form) exactly, so any later edit to "form" must go through this
// function again, or "form_hash" will no longer match.
void SetGrantForm(TJsonValue& grant, const TJsonValue& form) {
  grant.Set("form", form);
  grant.Set("form_hash", S(Sha256Hex(WriteJson(form))));
}

TJsonValue BuildGrant(const TGrantFields& fields) {
  // An empty TaskNo or AttemptKey gets a fresh random hex id, so two grants built from the same
  // default fields never share either one.
  const std::string task = fields.TaskNo.empty() ? NewGuidHex() : fields.TaskNo;
  const std::string attempt = fields.AttemptKey.empty() ? NewGuidHex() : fields.AttemptKey;
  const bool booking = fields.Operation == "booking_gift_debit";
  TJsonValue grant = TJsonValue::Object();
  grant.Add("phase", S("grant"));
  grant.Add("writer_version", S("tolvek-money-once-v3"));
  grant.Add("task_no", S(task));
  grant.Add("attempt_key", S(attempt));
  // An ExpiresAt of zero means "now + 60 s" on UnixNow's clock.
  grant.Add("expires_at", I(fields.ExpiresAt != 0 ? fields.ExpiresAt : UnixNow() + 60));
  grant.Add("wallet_epoch", S(std::string(32, 'a')));
  grant.Add("preparation_id", S(std::string(32, 'b')));
  grant.Add("operation", S(fields.Operation));
  grant.Add("source_kind", S(booking ? "booking" : "netfee"));
  grant.Add("principal_accounting", S("cash"));
  if (fields.AccountMode) {
    grant.Add("auth_mode", S("account_password"));
    grant.Add("username", S("manager"));
    grant.Add("password", S("secret-1"));
  } else {
    grant.Add("auth_mode", S("service_token"));
    grant.Add("credential", S(TMockBilling::kServiceToken));
  }
  grant.Add("sign_key", S(TMockBilling::kSignKey));
  grant.Add("merchant_id", I(TMockBilling::kMerchantId));
  grant.Add("member_id", I(fields.MemberId));
  grant.Add("card", S(fields.Card));
  grant.Add("revision", S("r1"));
  // The first ten characters of the local time stamp are its date part, so the query window runs
  // over the whole of today, from 00:00:00 to 23:59:59.
  const std::string today = FormatLocalDateTime(LocalNow(), false).substr(0, 10);
  grant.Add("start_time", S(today + " 00:00:00"));
  grant.Add("end_time", S(today + " 23:59:59"));
  SetGrantForm(grant, Form(fields, task));
  return grant;
}
