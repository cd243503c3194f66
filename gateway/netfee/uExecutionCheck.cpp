// The checks before a funds operation: resolve the member, check balance and recharge
// policy, take a baseline of the funds query.
#include "core/uText.h"
#include "gateway/netfee/uBillingErrors.h"
#include "gateway/netfee/uNetfeeChecks.h"
#include "gateway/netfee/uNetfeeJob.h"

namespace {

// Policies with more rows are refused rather than stored in part.
constexpr size_t kMaxPolicyRows = 100;

void Require(bool ok, const char* message) {
  if (!ok) throw EBillingError(message);
}

// Sets "identity_rejected" before failing, so the cloud can tell a refused identity.
void RequireIdentity(bool ok, TJsonValue& report, const char* message) {
  if (ok) return;
  report.Set("identity_rejected", TJsonValue::Boolean(true));
  throw EBillingError(message);
}

TJsonValue Text(std::string text) { return TJsonValue::String(std::move(text)); }
TJsonValue Flag(bool on) { return TJsonValue::Boolean(on); }

// Needs exactly 32 hex characters with no upper case, so a 32-character upper-case hex text fails.
bool IsLowerHex32(const std::string& text) { return text.size() == 32 && IsHexText(text) && LowerAscii(text) == text; }

TJsonValue MemberBody(int64_t merchantId, int64_t memberId) {
  TJsonValue body = TJsonValue::Object();
  body.Add("merchantId", TJsonValue::Int(merchantId));
  body.Add("memberId", TJsonValue::Int(memberId));
  return body;
}

}  // namespace

// Builds the report step by step: session, an optional seat check, then the member search.
// "resolve" stops after the search. Other phases check member identity and read the balance, and
// "balance_check" stops there. The remaining phases, labelled "preflight" for any other or missing
// value, add the recharge policy for net-fee jobs and a funds baseline. Any exception is caught:
// the session is dropped and the failure is added, so the report keeps every key set before the
// failure.
std::string TNetfeeChecks::ExecutionCheck(const TJsonValue& job) {
  const std::string phase = JobText(job, "phase");
  const bool balanceCheck = phase == "balance_check";
  TJsonValue report = TJsonValue::Object();
  report.Add("phase", Text(balanceCheck ? "balance_check" : phase == "resolve" ? "resolve" : "preflight"));
  report.Add("readonly", Flag(true));
  AddIdentityEcho(report, job);
  if (const TJsonValue* merchant = job.Find("merchant_id")) report.Add("merchant_id", *merchant);
  try {
    // A balance check must be a booking gift debit carrying none of the fields of a funds
    // operation; such a job is refused before any login.
    if (balanceCheck)
      Require(JobText(job, "source_kind") == "booking" && JobText(job, "operation") == "booking_gift_debit" &&
                  !job.Find("attempt_key") && !job.Find("form") && !job.Find("form_json") && !job.Find("wallet_epoch"),
              "Read-only booking balance request refused");
    TJsonValue trace = TJsonValue::Array();
    const std::string token = FClient.EnsureSession(job, trace);
    const int64_t merchantId = FClient.MerchantId();
    // A job without merchant_id never equals the session's merchant, so it is refused.
    Require(JobInt(job, "merchant_id") == merchantId, "Prepared merchant mismatch");
    report.Add("login_ok", Flag(true));
    report.Add("merchant_ok", Flag(true));
    report.Add("actor", FClient.Identity());

    const std::string machine = JobText(job, "target_machine");
    if (!machine.empty()) {
      // When the job names a machine, the member seated there must still match both the job's
      // remote id and surf id.
      const TJsonValue seat = CurrentSeatMember(job, machine, token, trace);
      if (seat.GetInt64("memberId") != JobInt(job, "target_remote_id") ||
          JobText(seat, "surfId") != JobText(job, "target_surf_id")) {
        // Marked complete before the identity refusal, so the report shows that the query itself
        // answered.
        report.Set("member_query_complete", Flag(true));
        RequireIdentity(false, report, "Current billing session changed");
      }
    }

    TJsonValue search = TJsonValue::Object();
    search.Add("merchantId", TJsonValue::Int(merchantId));
    search.Add("hybridQuery", Text(JobText(job, "card")));
    search.Add("pageNum", TJsonValue::Int(1));
    search.Add("pageSize", TJsonValue::Int(20));
    // Searches the job's card as hybridQuery on the first page of 20; InspectMember decides
    // whether the result identifies one member.
    InspectMember(job, Read("/merchant/member/page", search, token, job, trace, "execution_member"), report);
    if (phase == "resolve") return WriteJson(report);

    // InspectMember sets member_id on every path that returns normally, so it is present here.
    const int64_t memberId = *report.GetInt64("member_id");
    const int64_t jobMember = JobInt(job, "member_id").value_or(0);
    if (balanceCheck) {
      // A balance check accepts a job without a member (zero or less), but a member that is given
      // must match.
      Require(jobMember <= 0 || jobMember == memberId, "Booking balance member mismatch");
    } else {
      // A funds operation needs the exact member plus wallet_epoch and preparation_id as
      // 32-character lower-case hex.
      Require(jobMember == memberId && IsLowerHex32(JobText(job, "wallet_epoch")) &&
                  IsLowerHex32(JobText(job, "preparation_id")),
              "Wallet preparation identity refused");
    }
    ReadMemberBalance(job, memberId, token, report, trace);
    if (balanceCheck) {
      report.Add("complete", Flag(true));
      return WriteJson(report);
    }
    // Booking jobs skip the recharge policy.
    if (JobText(job, "source_kind") == "netfee") ReadRechargePolicy(job, memberId, token, report, trace);
    // The baseline query runs on a copy whose member_id is the resolved id as an integer; the job
    // itself is const.
    TJsonValue baselineJob = job;
    baselineJob.Set("member_id", TJsonValue::Int(memberId));
    report.Add("baseline", FundsQueryReport(baselineJob));
  } catch (const std::exception& e) {
    // Every failure forces a fresh login on the next job.
    FClient.DropSession();
    if (balanceCheck) report.Set("complete", Flag(false));
    AddFailure(report, e);
  }
  return WriteJson(report);
}

void TNetfeeChecks::ReadMemberBalance(const TJsonValue& job, int64_t memberId, const std::string& token,
                                      TJsonValue& report, TJsonValue& trace) {
  const int64_t merchantId = FClient.MerchantId();
  const TJsonValue answer =
      Read("/merchant/member/getInfo", MemberBody(merchantId, memberId), token, job, trace, "execution_member_balance");
  const TJsonValue* data = answer.GetObject("data");
  Require(HasCode(answer, 200) && data != nullptr, "Member balance query refused");
  // The answer must echo both ids; a missing id fails like a different one.
  Require(data->GetInt64("merchantId") == merchantId && data->GetInt64("memberId") == memberId,
          "Member balance scope mismatch");
  report.Add("member_info", CopyMembers(*data, {"merchantId", "memberId", "principalBalance", "giveBalance",
                                                "cardBalance", "memberCardStatus", "attendanceStatus"}));
}

void TNetfeeChecks::ReadRechargePolicy(const TJsonValue& job, int64_t memberId, const std::string& token,
                                       TJsonValue& report, TJsonValue& trace) {
  TJsonValue body = TJsonValue::Object();
  body.Add("merchantId", TJsonValue::Int(0));
  body.Add("memberId", TJsonValue::Int(memberId));
  body.Add("rechargeBalance", TJsonValue::Int(0));
  const TJsonValue answer =
      Read("/merchant/cash/index/rechargeSettingList", body, token, job, trace, "execution_policy");
  const TJsonValue* data = answer.GetObject("data");
  Require(HasCode(answer, 200) && data != nullptr, "Recharge policy refused");
  const TJsonValue* list = data->GetArray("rechargeSettingList");
  // A missing list, or one with more than kMaxPolicyRows rows, counts as incomplete.
  Require(list != nullptr && list->Items().size() <= kMaxPolicyRows, "Recharge policy incomplete");
  TJsonValue policy = CopyMembers(*data, {"unLevel", "rechargeInfo"});
  TJsonValue& rows = policy.Add("rechargeSettingList", TJsonValue::Array());
  // Rows that are not objects are skipped, and only four fields of each row are kept.
  for (const auto& row : list->Items())
    if (row.IsObject())
      rows.Push(CopyMembers(row, {"rechargeSettingId", "rechargeBalance", "giveBalance", "rechargeType"}));
  report.Add("policy", std::move(policy));
}

void TNetfeeChecks::InspectMember(const TJsonValue& job, const TJsonValue& page, TJsonValue& report) {
  const int64_t selected = JobInt(job, "target_remote_id").value_or(0);
  const int64_t jobMerchant = JobInt(job, "merchant_id").value_or(0);
  const std::string card = JobText(job, "card");
  // With a selected member, that id must appear exactly once among the choices and carry the job's
  // last six. None found is an identity refusal; duplicates or a suffix mismatch are plain
  // refusals.
  if (selected >= 1) {
    int found = 0;
    bool suffixMatches = false;
    for (const auto& choice : MemberChoices(page, jobMerchant, card)) {
      if (choice.GetInt64("member_id") != selected) continue;
      ++found;
      suffixMatches = choice.GetString("last_six") == JobText(job, "target_last_six");
    }
    if (found == 0) {
      report.Set("member_query_complete", Flag(true));
      RequireIdentity(false, report, "Selected member not found");
    }
    Require(found == 1 && suffixMatches, "Selected member mismatch");
    report.Set("member_id", TJsonValue::Int(selected));
    report.Set("member_query_ok", Flag(true));
    report.Set("member_query_complete", Flag(true));
    report.Set("matches", TJsonValue::Int(1));
    return;
  }

  const TJsonValue* rows = page.GetArray("rows");
  Require(HasCode(page, 200) && rows != nullptr, "Execution member query failed");
  // A missing total becomes -1, which is written to "matches" and then refused.
  const int64_t total = page.GetInt64("total").value_or(-1);
  report.Set("matches", TJsonValue::Int(total));
  Require(total >= 0, "Execution member query incomplete");
  // Total and rows must agree: total 0 with rows, or total 3 with no rows, is refused. Total 2
  // with rows passes here and is rejected as ambiguous below.
  Require(!(total == 0 && !rows->Items().empty()) && !(total >= 1 && rows->Items().empty()),
          "Execution member rows incomplete");
  report.Set("member_query_complete", Flag(true));
  RequireIdentity(total == 1, report, "Execution member ambiguous");
  const TJsonValue& row = rows->Items().front();
  Require(row.IsObject(), "Execution member row incomplete");
  const std::string lastSix = row.GetString("idCardNumLastSix").value_or("");
  Require(row.GetInt64("merchantId").value_or(0) > 0 && CharCount(lastSix) == 6,
          "Execution member identity incomplete");
  RequireIdentity(row.GetInt64("merchantId") == jobMerchant, report, "Execution member merchant mismatch");
  // The card must have 18 characters and end in the row's last six exactly, case included: a card
  // ending "12345X" needs idCardNumLastSix "12345X".
  RequireIdentity(CharCount(card) == 18 && LastChars(card, 6) == lastSix, report,
                  "Execution member card suffix mismatch");
  const int64_t memberId = row.GetInt64("memberId").value_or(0);
  // A missing or non-positive memberId reads as 0 and is refused.
  Require(memberId >= 1, "Execution member id incomplete");
  report.Set("member_id", TJsonValue::Int(memberId));
  report.Set("member_query_ok", Flag(true));
}
