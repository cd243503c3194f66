// The checks of a funds grant: one table of mutations per operation, each refused with its
// own reason, and the frozen form that is submitted byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "gateway/netfee/uBillingErrors.h"
#include "gateway/netfee/uFundsGrant.h"
#include "tests/support/uFundsGrantBuilder.h"

namespace {

using TMutation = std::function<void(TJsonValue& grant)>;

// Each row starts from a freshly built valid grant of its operation with amount 5.00, applies one
// change, and names the exact refusal it expects.
struct TRow {
  const char* Label;
  std::string Operation;
  TMutation Change;
  const char* Refusal;  // nullptr: the grant passes
};

TJsonValue S(const std::string& text) { return TJsonValue::String(text); }

// Changes one member of the form and keeps the hash matching, so only the rule under test fails.
TMutation Form(const char* name, TJsonValue value) {
  return [name, value](TJsonValue& grant) {
    TJsonValue form = *grant.Find("form");
    form.Set(name, value);
    SetGrantForm(grant, form);
  };
}
// Like Form but removing a member, which trips the member-count rule of each operation while the
// hash still matches.
TMutation DropForm(const char* name) {
  return [name](TJsonValue& grant) {
    TJsonValue form = *grant.Find("form");
    form.Remove(name);
    SetGrantForm(grant, form);
  };
}
// Sets a top-level grant member only; the form and its hash are left untouched.
TMutation Grant(const char* name, TJsonValue value) {
  return [name, value](TJsonValue& grant) { grant.Set(name, value); };
}
// The expiry is relative to the clock when the mutation runs. Rows show it may be at most 120
// seconds ahead and not already past: 121 and −1 are refused, 120 passes.
TMutation ExpiresIn(int64_t seconds) {
  return [seconds](TJsonValue& grant) { grant.Set("expires_at", TJsonValue::Int(UnixNow() + seconds)); };
}

// Returns an empty string when ValidateGrant passes, otherwise the EFundsGrantError message; other
// exception types propagate and fail the test.
std::string Refusal(const TJsonValue& grant) {
  try {
    ValidateGrant(grant, UnixNow());
    return "";
  } catch (const EFundsGrantError& e) {
    return e.what();
  }
}

// Amounts must be strings with exactly two decimals and no leading zero: 0.10 and 9999999.99 pass,
// while 0.1, 00.10, 0.00, 10000000.00 and a number value fail. A debit's refundAmount must instead
// be the number 0.00. The 161-character marker row counts 3 + 32 + 1 + 125 for a 32-character task
// number.
TEST(FundsGrantTest, EachRuleRefusesWithItsReason) {
  const std::string gift = "gift", cash = "recharge", debit = "booking_gift_debit";
  const std::vector<TRow> rows = {
      {"valid gift", gift, [](TJsonValue&) {}, nullptr},
      {"valid recharge", cash, [](TJsonValue&) {}, nullptr},
      {"valid debit", debit, [](TJsonValue&) {}, nullptr},
      {"epoch upper case", gift, Grant("wallet_epoch", S(std::string(32, 'A'))), "Wallet preparation grant missing"},
      {"unknown operation", gift, Grant("operation", S("refund")), "Unverified funds operation"},
      {"writer", gift, Grant("writer_version", S("tolvek-money-once-v2")), "Writer version refused"},
      {"task short", gift, Grant("task_no", S(std::string(31, 'a'))), "Gift grant identity refused"},
      {"expiry 121 s ahead", gift, ExpiresIn(121), "Gift grant expired"},
      {"expiry 120 s ahead", gift, ExpiresIn(120), nullptr},
      {"expiry 1 s past", gift, ExpiresIn(-1), "Gift grant expired"},
      {"cash expiry", cash, ExpiresIn(-1), "Cash grant expired"},
      {"debit expiry", debit, ExpiresIn(121), "Booking debit grant expired"},
      {"gift member count", gift, DropForm("giveVerifyType"), "Gift form refused"},
      {"gift foreign member", gift,
       [](TJsonValue& g) {
         // Removing one member and adding another keeps the member count unchanged, so the
         // unexpected-field rule is reached rather than the count rule.
         TJsonValue form = *g.Find("form");
         form.Remove("giveVerifyType");
         form.Add("payWay", S("0"));
         SetGrantForm(g, form);
       },
       "Unexpected gift field"},
      {"gift cash true", gift, Form("cash", TJsonValue::Boolean(true)), "Gift form identity refused"},
      {"gift verify type", gift, Form("giveVerifyType", TJsonValue::Int(5)), "Gift form identity refused"},
      {"gift other member", gift, Form("memberId", TJsonValue::Int(12)), "Gift recipient differs from prepared member"},
      {"gift package", gift, Form("rechargeSettingId", TJsonValue::Int(1)), "Gift package refused"},
      {"gift 0.10", gift, Form("giveBalance", S("0.10")), nullptr},
      {"gift 9999999.99", gift, Form("giveBalance", S("9999999.99")), nullptr},
      {"gift 0.1", gift, Form("giveBalance", S("0.1")), "Gift amount refused"},
      {"gift 00.10", gift, Form("giveBalance", S("00.10")), "Gift amount refused"},
      {"gift 10000000.00", gift, Form("giveBalance", S("10000000.00")), "Gift amount refused"},
      {"gift 0.00", gift, Form("giveBalance", S("0.00")), "Gift amount refused"},
      {"gift amount as number", gift, Form("giveBalance", TJsonValue::NumberText("5.00")), "Gift amount refused"},
      {"cash not cash accounting", cash, Grant("principal_accounting", S("credit")),
       "Cash principal permission refused"},
      {"cash attempt", cash, Grant("attempt_key", S("x")), "Cash grant identity refused"},
      {"cash member count", cash, DropForm("remark"), "Cash form refused"},
      {"cash remark", cash, Form("remark", S("other")), "Cash form identity refused"},
      {"cash amount", cash, Form("rechargeBalance", S("0.00")), "Cash principal amount refused"},
      {"cash package 0", cash, Form("rechargeSettingId", TJsonValue::Int(0)), "Cash package refused"},
      {"cash package 2", cash, Form("rechargeSettingId", TJsonValue::Int(2)), nullptr},
      {"debit source", debit, Grant("source_kind", S("netfee")), "Booking debit permission refused"},
      {"debit seat settle", debit, Grant("source_kind", S("seat_settle")), nullptr},
      {"debit auth mode", debit, Grant("auth_mode", S("cookie")), "Booking debit identity refused"},
      {"debit member count", debit, DropForm("remark"), "Booking debit form refused"},
      {"debit other member", debit, Form("memberId", TJsonValue::Int(12)), "Booking debit recipient refused"},
      {"debit merchant", debit, Form("merchantId", TJsonValue::Int(9)), "Booking debit merchant refused"},
      {"debit principal", debit, Form("refundAmount", TJsonValue::NumberText("0.01")), "Principal debit is forbidden"},
      {"debit principal 0.00", debit, Form("refundAmount", TJsonValue::NumberText("0.00")), nullptr},
      {"debit principal as text", debit, Form("refundAmount", S("0")), "Principal debit is forbidden"},
      {"debit gift amount", debit, Form("refundGiveAmount", S("1")), "Booking gift amount refused"},
      {"debit marker without blank", debit,
       [](TJsonValue& g) { Form("remark", S("RSV" + *g.GetString("task_no")))(g); }, "Booking fixed marker refused"},
      {"debit marker 161 chars", debit,
       [](TJsonValue& g) { Form("remark", S("RSV" + *g.GetString("task_no") + " " + std::string(125, 'x')))(g); },
       "Booking fixed marker refused"},
      {"debit account mode keeps merchantId", debit, Grant("auth_mode", S("account_password")),
       "Booking debit form refused"},
      {"hash of another text", gift, Grant("form_hash", S(std::string(64, '0'))), "Frozen funds form hash mismatch"},
      {"form_json of another form", gift, [](TJsonValue& g) { g.Set("form_json", S("{\"cash\":false}")); },
       "Frozen funds form representation differs"},
      {"form_json not JSON", gift, Grant("form_json", S("{")), "Frozen funds form JSON refused"},
      {"form_json oversized", gift, Grant("form_json", S(std::string(8193, ' '))), "Frozen funds form size refused"},
  };
  for (const TRow& row : rows) {
    TJsonValue grant = BuildGrant({.Operation = row.Operation, .Amount = "5.00"});
    row.Change(grant);
    EXPECT_EQ(Refusal(grant), row.Refusal ? row.Refusal : "") << row.Label;
  }
}

// ValidateGrant returns the form_json text itself, so extra blanks and member order survive as
// long as the hash covers that exact text.
TEST(FundsGrantTest, FrozenFormIsTheGivenTextWithItsNumberSpellings) {
  TJsonValue grant = BuildGrant({.Operation = "recharge"});
  // Blanks and the member order of the cloud's text stay; only the hash binds the text.
  std::string text = WriteJson(*grant.Find("form"));
  // A blank after the opening brace changes the text but not the form; form_json and form_hash are
  // then set by hand to match it.
  text.insert(1, " ");
  grant.Set("form_json", S(text));
  grant.Set("form_hash", S(Sha256Hex(text)));
  EXPECT_EQ(ValidateGrant(grant, UnixNow()), text);

  // A number spelt differently in the text than in the form is another representation.
  TJsonValue form = *grant.Find("form");
  form.Set("rechargeSettingId", TJsonValue::NumberText("2"));
  SetGrantForm(grant, form);
  std::string other = WriteJson(form);
  // This relies on rechargeSettingId being written as ":2," with a following member. 2 and 2.0 are
  // the same value and the hash matches the text, yet the spelling differs from the form's number
  // text, so the grant is refused.
  other.replace(other.find(":2,"), 3, ":2.0,");
  grant.Set("form_json", S(other));
  grant.Set("form_hash", S(Sha256Hex(other)));
  EXPECT_EQ(Refusal(grant), "Frozen funds form representation differs");
}

}  // namespace
