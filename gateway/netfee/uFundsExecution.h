#pragma once
// The execution of one funds grant (a cash recharge, a gift or a booking gift debit):
// the billing login, the exactly-once journal, the one submission to the billing merchant
// API, and the execution report the cloud reconciles with.
//
// Used only from the net-fee job thread, like the billing client it drives.
#include <functional>
#include <string>

#include "core/uJson.h"
#include "gateway/netfee/uBillingClient.h"
#include "gateway/netfee/uFundsJournal.h"
#include "gateway/netfee/uNetfeeChecks.h"

class TFundsExecutor {
 public:
  // True once the job thread is asked to stop: checked right before the submission.
  using TStopping = std::function<bool()>;

  TFundsExecutor(TBillingClient& client, TNetfeeChecks& checks, TFundsJournal& journal, TStopping stopping);

  // Runs the whole operation and returns its execution report (JSON text): the funds query
  // report of the grant (phase "result" with the journal facts "submission_claimed",
  // "submission_actor", "accepted"), plus the submitting actor when the submission began
  // and the journal holds none, plus "execution_error_class" and "execution_error_message"
  // when the login, the validation, the journal or the submission failed. Never raises for
  // those failures.
  std::string ExecuteFunds(const TJsonValue& grant);

 private:
  struct TSubmitter;

  TBillingClient& FClient;
  TNetfeeChecks& FChecks;
  TFundsJournal& FJournal;
  const TStopping FStopping;
};

// The billing path of a grant's operation ("Funds path refused" for any other).
std::string FundsPath(const std::string& operation, bool assistant);
