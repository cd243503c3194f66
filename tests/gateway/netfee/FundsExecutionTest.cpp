// Funds grants executed against the mock billing API: the one submission with its path,
// headers and frozen body, the report and its journal facts, and the failures it carries.
#include <gtest/gtest.h>

#include <string>

#include "core/uJson.h"
#include "gateway/netfee/uFundsExecution.h"
#include "tests/support/uFundsGrantBuilder.h"
#include "tests/support/uMockBilling.h"
#include "tests/support/uTempDir.h"

namespace {

const char* kCard = "11010119900101123X";

std::string Header(const TMockRequest& request, const char* name) { return request.Headers.Value(name); }

// Members are built in declaration order, so Client and Journal exist before Checks and Executor,
// which take references to them. Checks and Executor both read Stopping through their callbacks,
// so setting it affects every later execution.
class FundsExecutionTest : public testing::Test {
 protected:
  // The 100.00 and 20.00 are the balances the later checks build on: a 30.00 recharge leads to
  // 130.00, and a 5.00 gift debit leads to 15.00.
  FundsExecutionTest() { Billing.AddMember({11, 0, kCard, "13800001234", "Li Lei", "100.00", "20.00"}); }
  TJsonValue Execute(const TJsonValue& grant) { return ParseJson(Executor.ExecuteFunds(grant)); }
  // Every billing path is served under the /Game prefix, so callers pass only the part after it.
  std::vector<TMockRequest> Sent(const std::string& path) { return Billing.Server().RequestsTo("/Game" + path); }

  TTempDir Dir;
  TMockBilling Billing;
  TBillingClient Client{Billing.ClientSettings()};
  TFundsJournal Journal{Dir.Path(), "gateway"};
  bool Stopping = false;
  TNetfeeChecks Checks{Client, Journal, [this] { return Stopping; }};
  TFundsExecutor Executor{Client, Checks, Journal, [this] { return Stopping; }};
};

TEST_F(FundsExecutionTest, RechargeIsSubmittedOnceAndReportedWithItsFacts) {
  const TJsonValue grant = BuildGrant({.Operation = "recharge", .Amount = "30.00"});
  const TJsonValue report = Execute(grant);
  const auto posts = Sent("/merchant/member/recharge");
  ASSERT_EQ(posts.size(), 1u);
  // The body sent is byte for byte the serialized frozen form from the grant, not a rebuilt one.
  EXPECT_EQ(posts[0].Body, WriteJson(*grant.Find("form")));
  EXPECT_EQ(Header(posts[0], "apiType"), "merchant");
  EXPECT_FALSE(Header(posts[0], "sa-token").empty());
  EXPECT_EQ(report.GetString("phase"), "result");
  EXPECT_EQ(report.GetBoolean("submission_claimed"), true);
  EXPECT_EQ(report.GetBoolean("accepted"), true);
  EXPECT_EQ(report.GetString("accepted_form_hash"), grant.GetString("form_hash"));
  ASSERT_NE(report.GetObject("submission_actor"), nullptr);
  EXPECT_EQ(report.GetObject("submission_actor")->GetInt64("merchant_id"), TMockBilling::kMerchantId);
  EXPECT_EQ(report.GetBoolean("complete"), true);
  EXPECT_EQ(report.GetArray("orders")->Items().size(), 1u) << WriteJson(report);
  EXPECT_EQ(report.Find("execution_error_class"), nullptr);
  {
    // The mock's members are read only while holding its lock.
    std::lock_guard lock(Billing.Lock());
    EXPECT_EQ(Billing.Members()[0].PrincipalBalance, "130.00");
  }

  // Executing the same grant again sends nothing more, yet reports the recorded claim and
  // acceptance.
  const TJsonValue again = Execute(grant);
  EXPECT_EQ(Sent("/merchant/member/recharge").size(), 1u);
  EXPECT_EQ(again.GetBoolean("submission_claimed"), true);
  EXPECT_EQ(again.GetBoolean("accepted"), true);
}

// In account mode the member detail is fetched once before the refund; the refund then goes to the
// wechatMerchant path with a Bearer token instead of the merchant headers.
TEST_F(FundsExecutionTest, BookingDebitInAccountModeGoesThroughTheAssistant) {
  const TJsonValue grant = BuildGrant({.Operation = "booking_gift_debit", .Amount = "5.00", .AccountMode = true});
  const TJsonValue report = Execute(grant);
  EXPECT_EQ(Sent("/wechatMerchant/member/detail").size(), 1u);
  const auto posts = Sent("/wechatMerchant/member/refund");
  ASSERT_EQ(posts.size(), 1u) << WriteJson(report);
  EXPECT_EQ(Header(posts[0], "apiType"), "wechatMerchant");
  EXPECT_TRUE(Header(posts[0], "Authorization").starts_with("Bearer "));
  EXPECT_EQ(report.GetBoolean("accepted"), true) << WriteJson(report);
  EXPECT_EQ(report.GetObject("submission_actor")->GetString("protocol"), "wechatMerchant");
  std::lock_guard lock(Billing.Lock());
  EXPECT_EQ(Billing.Members()[0].GiveBalance, "15.00");
}

TEST_F(FundsExecutionTest, FailuresTravelInTheReport) {
  TJsonValue expired = BuildGrant({.Operation = "gift"});
  expired.Set("expires_at", TJsonValue::Int(1));
  // An expired grant is refused before any claim, so the report has neither a claim nor an actor.
  const TJsonValue refused = Execute(expired);
  EXPECT_EQ(refused.GetString("execution_error_class"), "EFundsGrantError");
  EXPECT_EQ(refused.GetString("execution_error_message"), "Gift grant expired");
  EXPECT_EQ(refused.GetBoolean("submission_claimed"), false);
  EXPECT_EQ(refused.Find("submission_actor"), nullptr);

  // The billing system fails the call: the task is claimed for good, not accepted.
  TMockAnswer broken;
  // One 500 answer is queued for the give path; it is enough for the whole test because the gift
  // is sent only once.
  broken.Status = 500;
  Billing.Server().QueueAnswer("/Game/merchant/member/give", broken);
  const TJsonValue grant = BuildGrant({.Operation = "gift"});
  const TJsonValue failed = Execute(grant);
  EXPECT_EQ(failed.GetString("execution_error_message"), "Read-only request failed");
  EXPECT_EQ(failed.GetBoolean("submission_claimed"), true);
  EXPECT_EQ(failed.GetBoolean("accepted"), false);
  EXPECT_NE(failed.GetObject("submission_actor"), nullptr);
  // Running the failed grant again leaves it unaccepted without a second send, as the next line's
  // count shows.
  EXPECT_EQ(Execute(grant).GetBoolean("accepted"), false);
  EXPECT_EQ(Sent("/merchant/member/give").size(), 1u);

  // With Stopping set, execution ends with the stop message before any recharge request is made.
  Stopping = true;
  const TJsonValue stopped = Execute(BuildGrant({}));
  EXPECT_EQ(stopped.GetString("execution_error_message"), "Funds execution stopped");
  EXPECT_EQ(Sent("/merchant/member/recharge").size(), 0u);
}

}  // namespace
