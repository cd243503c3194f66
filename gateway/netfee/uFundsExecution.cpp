/*
 * Runs one funds grant end to end and always returns a JSON report, whether or not the run fails.
 * It first gets a billing session and a sign key. For a booking gift debit in account_password
 * mode, it switches to the assistant login and checks that the member belongs to the grant's
 * merchant. It then gives the journal a submission: Begin honours a stop request and marks the
 * start, and Send posts the frozen form text with signed headers. Any exception is caught and
 * added as error fields to the report that FChecks builds from the grant.
 */
#include "gateway/netfee/uFundsExecution.h"

#include "core/uClock.h"
#include "gateway/netfee/uBillingErrors.h"
#include "gateway/netfee/uBillingSigning.h"
#include "gateway/netfee/uBillingTrace.h"
#include "gateway/netfee/uNetfeeJob.h"

namespace {

TJsonValue Text(std::string text) { return TJsonValue::String(std::move(text)); }

// Raises EBillingError, which the catch in ExecuteFunds reports under its class name.
void Require(bool ok, const char* message) {
  if (!ok) throw EBillingError(message);
}

}  // namespace

// ValidateGrant admits only these three operations before the journal calls Send, so the refusal
// is not reached from ExecuteFunds. For example, "booking_gift_debit" with assistant true gives
// the wechatMerchant refund path.
std::string FundsPath(const std::string& operation, bool assistant) {
  if (operation == "recharge") return "/merchant/member/recharge";
  if (operation == "gift") return "/merchant/member/give";
  if (operation == "booking_gift_debit") return assistant ? "/wechatMerchant/member/refund" : "/merchant/member/refund";
  throw EBillingError("Funds path refused");
}

// The credentials and actor one submission uses.
struct TFundsExecutor::TSubmitter {
  // True only for booking_gift_debit with auth_mode account_password. It selects the
  // wechatMerchant path, apiType and Bearer header in Send.
  bool Assistant = false;
  std::string Token;  // the merchant session, or the assistant token
  std::string SignKey;
  TJsonValue Actor;
  // Set by Begin. The report adds the actor only when this is true, so a run that failed before
  // Begin names no submitter.
  bool Started = false;
};

TFundsExecutor::TFundsExecutor(TBillingClient& client, TNetfeeChecks& checks, TFundsJournal& journal,
                               TStopping stopping)
    : FClient(client), FChecks(checks), FJournal(journal), FStopping(std::move(stopping)) {}

// The trace array is shared by every traced request of this run.
std::string TFundsExecutor::ExecuteFunds(const TJsonValue& grant) {
  TJsonValue trace = TJsonValue::Array();
  TSubmitter submitter;
  std::string errorClass, errorMessage;
  try {
    submitter.Token = FClient.EnsureSession(grant, trace);
    submitter.SignKey = JobText(grant, "sign_key");
    submitter.Actor = FClient.Identity();
    submitter.Assistant =
        JobText(grant, "operation") == "booking_gift_debit" && JobText(grant, "auth_mode") == "account_password";
    // The assistant login passes Token and SignKey, which the scope check and Send then use. After
    // it, the actor becomes the helper identity.
    if (submitter.Assistant) {
      FClient.AssistantLogin(grant, trace, submitter.Token, submitter.SignKey);
      FClient.DropSession();
      submitter.Actor = FClient.HelperIdentity();
      Require(!FClient.ApiRoot().empty(), "Billing API root missing");
      TJsonValue body = TJsonValue::Object();
      // A grant without member_id sends null here, and the scope check below then fails.
      body.Add("memberId", grant.Find("member_id") ? *grant.Find("member_id") : TJsonValue::Null());
      const std::string stamp = MerchantStamp();
      const std::string nonce = MerchantNonce();
      const TJsonValue answer = ParseBillingAnswer(
          FClient.TracedRequest(FClient.ApiRoot() + "/wechatMerchant/member/detail", "POST", WriteJson(body),
                                {{"Content-Type", "application/json"},
                                 {"apiType", "wechatMerchant"},
                                 {"Authorization", "Bearer " + submitter.Token},
                                 {"timestamp", stamp},
                                 {"nonce", nonce},
                                 {"sign", SignedFields(body, stamp, nonce, submitter.SignKey)}},
                                trace, "assistant_member_scope"));
      const TJsonValue* data = answer.GetObject("data");
      // Every id must be present and equal to the grant's. A mismatch throws before the journal
      // runs, so no claim or intent file is written for the task.
      Require(HasCode(answer, 200) && data != nullptr && data->GetInt64("memberId").has_value() &&
                  data->GetInt64("memberId") == grant.GetInt64("member_id") &&
                  data->GetInt64("merchantId").has_value() &&
                  data->GetInt64("merchantId") == grant.GetInt64("merchant_id"),
              "Assistant member scope mismatch");
    }

    TFundsSubmission submission;
    // The journal calls Begin after the claim and intent exist. A stop request raises here, so
    // nothing is sent, but the intent remains and the task is not submitted again.
    submission.Begin = [&] {
      if (FStopping && FStopping()) throw EBillingError("Funds execution stopped");
      submitter.Started = true;
      return submitter.Actor;
    };
    // The signature is computed over the form object while the body is frozenText. FrozenForm
    // ensures that both serialise identically.
    submission.Send = [&](const TJsonValue& form, const std::string& frozenText) {
      const std::string path = FundsPath(JobText(grant, "operation"), submitter.Assistant);
      const std::string stamp = MerchantStamp();
      const std::string nonce = MerchantNonce();
      TBillingHeaders headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
      if (submitter.Assistant)
        headers.emplace_back("Authorization", "Bearer " + submitter.Token);
      else
        headers.emplace_back(submitter.Token.starts_with("Bearer ") ? "Authorization" : "sa-token", submitter.Token);
      headers.emplace_back("apiType", submitter.Assistant ? "wechatMerchant" : "merchant");
      headers.emplace_back("timestamp", stamp);
      headers.emplace_back("nonce", nonce);
      headers.emplace_back("sign", SignedFields(form, stamp, nonce, submitter.SignKey));
      // The callback records the proof for each answer. The journal records it again after Send,
      // and that second call only checks the existing proof.
      return FClient.TracedRequest(
          FClient.ApiRoot() + path, "POST", frozenText, headers, trace, "execution_once", {},
          [&](int status, const std::string& text) { FJournal.RecordProof(grant, status, text); });
    };
    // The boolean result is ignored. The report from FChecks reflects the journal facts, including
    // a task that was already claimed.
    FJournal.ExecuteOnce(grant, UnixNow(), submission);
  } catch (const std::exception& e) {
    errorClass = ExceptionClassName(e);
    errorMessage = CleanError(e.what());
  }

  TJsonValue report = FChecks.FundsQueryReport(grant);
  // Adds the actor only when Begin ran and the report has no journal actor, for example when actor
  // publication failed.
  if (submitter.Started && report.Find("submission_actor") == nullptr && submitter.Actor.IsObject())
    report.Add("submission_actor", submitter.Actor);
  if (!errorClass.empty()) {
    report.Add("execution_error_class", Text(errorClass));
    report.Add("execution_error_message", Text(errorMessage));
  }
  return WriteJson(report);
}
