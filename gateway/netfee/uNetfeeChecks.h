#pragma once
// The read-only net-fee jobs: connection probe, target lookup, catalog query, funds
// query, order reconciliation and the execution checks that precede a funds operation.
// Each job runs against the billing merchant API through TBillingClient and returns one
// report (a JSON text) for the cloud; a failure inside a job becomes fields of its report
// ("complete" or "query_ok" false, "error_class", "error_message") and drops the billing
// session. Failures that show a changed or doubtful member identity also set
// "identity_rejected" = true. Nothing here changes anything in the billing system.
//
// Used only from the job thread (as the billing client is), so no lock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uJson.h"
#include "gateway/netfee/uBillingClient.h"

// What the exactly-once journal of funds operations knows about a job's task, for the
// funds query report. The job carries "task_no", "attempt_key" and "form_hash" as the
// cloud sent them: an implementation must refuse (false / nullopt) any that could not
// name a journal file. Each call may raise (say, when the journal location cannot be
// determined); the funds query then reports the failure.
class TNetfeeJournalFacts {
 public:
  virtual ~TNetfeeJournalFacts() = default;
  // The task was claimed (its claim or intent file exists).
  virtual bool IsClaimed(const TJsonValue& job) const = 0;
  // The actor stored before the submission, when its file is valid for this job.
  virtual std::optional<TJsonValue> SubmissionActor(const TJsonValue& job) const = 0;
  // A valid acceptance proof (or acknowledgement) exists for this job.
  virtual bool IsAccepted(const TJsonValue& job) const = 0;
};

// One candidate member: {"member_id", "last_six", "phone_tail"}.
using TMemberChoices = std::vector<TJsonValue>;

class TNetfeeChecks {
 public:
  // Receives the trace so far right before the connection probe's member query.
  using TProbeProgress = std::function<void(const TJsonValue& trace)>;
  // True once the job thread is asked to stop; checked before every funds query page.
  using TStopping = std::function<bool()>;

  TNetfeeChecks(TBillingClient& client, const TNetfeeJournalFacts& journal, TStopping stopping);

  // Connection probe of the job's credentials, always with a fresh login: merchant read,
  // and the assistant login in account mode. Report: "probe_id", identity echo,
  // "auth_mode", "trace", ["actor"], [errors], "login_ok", "query_ok",
  // "helper_login_ok", "merchant_id", ["merchant_name"].
  std::string CheckConnection(const TJsonValue& job, const TProbeProgress& progress = {});
  // The candidate members behind the job's "query": an "account" text or a "seat".
  std::string LookupTarget(const TJsonValue& job);
  // The recharge packages of the job's merchant ("catalog_job").
  std::string CatalogQuery(const TJsonValue& job);
  // Orders or refunds and the balance ledger of a member in a time window, with the
  // journal facts of the job's task (phase "query"; the report's "phase" is "result").
  std::string FundsQuery(const TJsonValue& job);
  TJsonValue FundsQueryReport(const TJsonValue& job);
  // Reconciliation of the job's "order_id" (first element of "reconciliation").
  std::string CheckOrder(const TJsonValue& job);
  // Phases "resolve", "baseline", "preflight" and "balance_check" of an "execution" job.
  std::string ExecutionCheck(const TJsonValue& job);

  // Checks a member page for an execution job and writes "matches", "member_id",
  // "member_query_ok", "member_query_complete" and "identity_rejected" into `report`;
  // raises EBillingError on any failure (after writing what it found).
  static void InspectMember(const TJsonValue& job, const TJsonValue& page, TJsonValue& report);
  // The member choices of a member page of `merchantId`, filtered by `query`: six
  // characters match the card's last six, 18 (a card number) its last six, 11 (a mobile
  // number) the phone's last four, anything else keeps every row.
  static TMemberChoices MemberChoices(const TJsonValue& page, int64_t merchantId, std::string_view query);
  // The billing row of the member now using the seat `machineCode`.
  TJsonValue CurrentSeatMember(const TJsonValue& job, const std::string& machineCode, const std::string& token,
                               TJsonValue& trace);

 private:
  struct TFundsPass;
  void RunFundsPass(const TJsonValue& job, TFundsPass& pass, const std::string& token, TJsonValue& report,
                    TJsonValue& trace);
  static void KeepFundsRow(TFundsPass& pass, const TJsonValue& row, TJsonValue& report);
  void ReadMemberBalance(const TJsonValue& job, int64_t memberId, const std::string& token, TJsonValue& report,
                         TJsonValue& trace);
  void ReadRechargePolicy(const TJsonValue& job, int64_t memberId, const std::string& token, TJsonValue& report,
                          TJsonValue& trace);
  TJsonValue Read(const std::string& path, const TJsonValue& body, const std::string& token, const TJsonValue& job,
                  TJsonValue& trace, const std::string& step, const TBillingProgress& progress = {});

  TBillingClient& FClient;
  const TNetfeeJournalFacts& FJournal;
  const TStopping FStopping;
};

// Appends to `report`, in this order, those of "task_no", "attempt_key", "revision",
// "wallet_epoch", "preparation_id", "query_seq", "form_hash", "source_kind" and
// "operation" that the job carries, unchanged.
void AddIdentityEcho(TJsonValue& report, const TJsonValue& job);
// Adds "error_class" and "error_message" (CleanError) of a failure to a report.
void AddFailure(TJsonValue& report, const std::exception& e);
