// The connection probe, member choices, the seat's current member, the target lookup and
// the catalog query.
#include "core/uText.h"
#include "gateway/netfee/uBillingErrors.h"
#include "gateway/netfee/uBillingTrace.h"
#include "gateway/netfee/uNetfeeChecks.h"
#include "gateway/netfee/uNetfeeJob.h"

namespace {

// These are caps on accepted answer sizes. An answer over a cap fails the check instead of being
// cut short.
constexpr size_t kMaxChoices = 20;
constexpr size_t kMaxSeatRows = 5000;
constexpr size_t kMaxCatalogRows = 100;

// Every failed check throws EBillingError, which the job methods catch and turn into report
// fields.
void Require(bool ok, const char* message) {
  if (!ok) throw EBillingError(message);
}

TJsonValue Text(std::string text) { return TJsonValue::String(std::move(text)); }
TJsonValue Flag(bool on) { return TJsonValue::Boolean(on); }

// Members are added in list order, which fixes the field order of the JSON body that is sent.
TJsonValue Body(std::initializer_list<std::pair<const char*, TJsonValue>> members) {
  TJsonValue body = TJsonValue::Object();
  for (const auto& [name, value] : members) body.Add(name, value);
  return body;
}

// A missing auth_mode, or any other value, is not account mode.
bool IsAccountMode(const TJsonValue& job) { return job.GetString("auth_mode") == "account_password"; }

// Keeps the member's place in the report's member order while its value is filled later.
void Place(TJsonValue& report, const char* name) { report.Add(name, TJsonValue()); }

}  // namespace

TNetfeeChecks::TNetfeeChecks(TBillingClient& client, const TNetfeeJournalFacts& journal, TStopping stopping)
    : FClient(client), FJournal(journal), FStopping(std::move(stopping)) {}

// Only members the job has are echoed, each in its own JSON type.
void AddIdentityEcho(TJsonValue& report, const TJsonValue& job) {
  for (const char* name : {"task_no", "attempt_key", "revision", "wallet_epoch", "preparation_id", "query_seq",
                           "form_hash", "source_kind", "operation"})
    if (const TJsonValue* value = job.Find(name)) report.Add(name, *value);
}

void AddFailure(TJsonValue& report, const std::exception& e) {
  report.Set("error_class", Text(ExceptionClassName(e)));
  report.Set("error_message", Text(CleanError(e.what())));
}

TJsonValue TNetfeeChecks::Read(const std::string& path, const TJsonValue& body, const std::string& token,
                               const TJsonValue& job, TJsonValue& trace, const std::string& step,
                               const TBillingProgress& progress) {
  // Every billing call of these checks goes through this one read-only POST. It is signed with the
  // job's sign_key, or an empty key when the job has none.
  return FClient.ReadOnlyRequest(path, "POST", body, token, JobText(job, "sign_key"), trace, step, progress);
}

std::string TNetfeeChecks::CheckConnection(const TJsonValue& job, const TProbeProgress& progress) {
  TJsonValue report = TJsonValue::Object();
  if (const TJsonValue* id = job.Find("probe_id")) report.Add("probe_id", *id);
  AddIdentityEcho(report, job);
  // A job without auth_mode is reported as service_token. A present value that is neither text nor
  // a number is reported as an empty string.
  report.Add("auth_mode", Text(job.Find("auth_mode") ? JobText(job, "auth_mode") : "service_token"));
  // The placeholder keeps trace right after auth_mode; the redacted trace is written into it at
  // the end.
  Place(report, "trace");
  TJsonValue trace = TJsonValue::Array();
  bool loginOk = false, queryOk = false, helperOk = false;
  int64_t merchantId = 0;
  TJsonValue actor;
  TJsonValue failure;
  try {
    // Dropping the session first forces a fresh login, so the probe tests the job's own
    // credentials rather than a reused session.
    FClient.DropSession();
    const std::string token = FClient.EnsureSession(job, trace);
    loginOk = true;
    merchantId = FClient.MerchantId();
    actor = FClient.Identity();
    // A one-row page with an empty hybridQuery is enough to prove the merchant read works.
    const TJsonValue page = Read("/merchant/member/page",
                                 Body({{"merchantId", TJsonValue::Int(merchantId)},
                                       {"pageNum", TJsonValue::Int(1)},
                                       {"pageSize", TJsonValue::Int(1)},
                                       {"hybridQuery", Text("")}}),
                                 token, job, trace, "member_query", [&] {
                                   // The callback receives the trace so far, meaning the login
                                   // steps, just before the member query runs. An empty callback
                                   // is skipped.
                                   if (progress) progress(trace);
                                 });
    Require(HasCode(page, 200), "Member read rejected");
    queryOk = true;
    // Only account mode needs the assistant login. Its token and key are discarded and the session
    // is dropped afterwards, so the next job logs in again.
    if (IsAccountMode(job)) {
      std::string helperToken, helperKey;
      FClient.AssistantLogin(job, trace, helperToken, helperKey);
      FClient.DropSession();
    }
    // In service-token mode, helper_login_ok becomes true as soon as the query succeeds.
    helperOk = true;
  } catch (const std::exception& e) {
    FClient.DropSession();
    // queryOk is reset because an assistant login failure happens after it was set. loginOk keeps
    // its value, so a report can show login_ok true with query_ok false.
    queryOk = false;
    failure = TJsonValue::Object();
    AddFailure(failure, e);
  }
  // actor is set only after a successful login, so a failed login omits it.
  if (!actor.IsNull()) report.Add("actor", actor);
  // The failure fields go after actor and before the flags, which matches the report order listed
  // for the probe.
  for (const auto& member : failure.Members()) report.Add(member.Name, member.Value);
  report.Add("login_ok", Flag(loginOk));
  report.Add("query_ok", Flag(queryOk));
  report.Add("helper_login_ok", Flag(helperOk));
  // merchant_id stays 0 when the failure came before the id was read.
  report.Add("merchant_id", TJsonValue::Int(merchantId));
  if (actor.IsObject()) report.Add("merchant_name", Text(actor.GetString("merchant_name").value_or("")));
  report.Set("trace", RedactJson(trace));
  return WriteJson(report);
}

TMemberChoices TNetfeeChecks::MemberChoices(const TJsonValue& page, int64_t merchantId, std::string_view query) {
  const TJsonValue* rows = page.GetArray("rows");
  // The page must be complete: total must equal the number of rows, and there may be at most 20
  // rows. Lookups ask for 21, so a search with 21 or more hits fails here instead of showing a
  // partial list.
  Require(HasCode(page, 200) && rows != nullptr &&
              page.GetInt64("total") == static_cast<int64_t>(rows->Items().size()) &&
              rows->Items().size() <= kMaxChoices,
          "Member search incomplete");
  // For example, the query " 12345x " becomes "12345X", six characters, so only rows whose card
  // suffix is 12345X are kept.
  const std::string wanted = UpperAscii(Trim(query));
  const size_t wantedChars = CharCount(wanted);
  TMemberChoices choices;
  for (const auto& row : rows->Items()) {
    Require(row.IsObject(), "Member row invalid");
    // A row of another merchant fails the whole page instead of being skipped.
    Require(row.GetInt64("merchantId") == merchantId, "Member merchant mismatch");
    const int64_t memberId = row.GetInt64("memberId").value_or(0);
    const std::string lastSix = UpperAscii(row.GetString("idCardNumLastSix").value_or(""));
    // A row with a non-positive or missing memberId, or a card suffix that is not six characters,
    // also fails the page.
    Require(memberId > 0 && CharCount(lastSix) == 6, "Member identity incomplete");
    const std::string phone = JobText(row, "phone");
    // A phone shorter than four characters gives an empty tail, so an 11-character query never
    // matches it.
    const std::string phoneTail = CharCount(phone) < 4 ? "" : LastChars(phone, 4);
    // An 18-character card number is compared by its last six characters and an 11-character
    // mobile number by its last four. An empty query, or one of any other length, keeps every row.
    const bool kept = wantedChars == 6    ? lastSix == wanted
                      : wantedChars == 18 ? lastSix == LastChars(wanted, 6)
                      : wantedChars == 11 ? phoneTail == LastChars(wanted, 4)
                                          : true;
    if (!kept) continue;
    choices.push_back(
        Body({{"member_id", TJsonValue::Int(memberId)}, {"last_six", Text(lastSix)}, {"phone_tail", Text(phoneTail)}}));
  }
  return choices;
}

TJsonValue TNetfeeChecks::CurrentSeatMember(const TJsonValue& job, const std::string& machineCode,
                                            const std::string& token, TJsonValue& trace) {
  const TJsonValue answer =
      Read("/merchant/cash/index/surfList",
           Body({{"merchantId", TJsonValue::Int(FClient.MerchantId())}, {"idCardOrComputerCode", Text(machineCode)}}),
           token, job, trace, "target_machine");
  const TJsonValue* rows = answer.GetArray("data");
  // Either code 0 or code 200 counts as success here. More than 5000 rows fails the lookup.
  Require((HasCode(answer, 0) || HasCode(answer, 200)) && rows != nullptr && rows->Items().size() <= kMaxSeatRows,
          "Machine query incomplete");
  const TJsonValue* match = nullptr;
  for (const auto& row : rows->Items()) {
    // Seats are matched case-insensitively on computerCode. Non-object rows are skipped, not
    // rejected.
    if (!row.IsObject() || !EqualsIgnoreCase(row.GetString("computerCode").value_or(""), machineCode)) continue;
    // A second matching row makes the answer ambiguous and fails the lookup.
    Require(match == nullptr, "Machine query ambiguous");
    match = &row;
  }
  Require(match != nullptr, "No current billing member");
  const std::string surfId = JobText(*match, "surfId");
  // A matched seat with memberId below 1, or with surfId empty or "0", means nobody is being
  // billed there.
  Require(match->GetInt64("memberId").value_or(0) >= 1 && !surfId.empty() && surfId != "0",
          "No current billing member");
  // The merchant is compared only when the row carries one.
  if (match->Find("merchantId"))
    Require(match->GetInt64("merchantId") == FClient.MerchantId(), "Machine merchant mismatch");
  return *match;
}

std::string TNetfeeChecks::LookupTarget(const TJsonValue& job) {
  TJsonValue report = TJsonValue::Object();
  if (const TJsonValue* request = job.Find("request")) report.Add("request", *request);
  if (const TJsonValue* revision = job.Find("revision")) report.Add("revision", *revision);
  report.Add("readonly", Flag(true));
  TJsonValue trace = TJsonValue::Array();
  try {
    const std::string token = FClient.EnsureSession(job, trace);
    const int64_t merchantId = FClient.MerchantId();
    // The job's merchant_id must equal the session's. A missing or non-integer value is nullopt
    // and fails too.
    Require(JobInt(job, "merchant_id") == merchantId, "Lookup merchant mismatch");
    report.Add("merchant_id", TJsonValue::Int(merchantId));
    const TJsonValue* query = job.GetObject("query");
    Require(query != nullptr, "Lookup query missing");
    const std::string account = JobText(*query, "account");
    const std::string seat = JobText(*query, "seat");
    TMemberChoices choices;
    // When both are given, the account query is used and the seat is ignored.
    if (!account.empty()) {
      const TJsonValue page = Read("/merchant/member/page",
                                   Body({{"merchantId", TJsonValue::Int(merchantId)},
                                         {"hybridQuery", Text(account)},
                                         {"pageNum", TJsonValue::Int(1)},
                                         {"pageSize", TJsonValue::Int(kMaxChoices + 1)}}),
                                   token, job, trace, "target_member");
      choices = MemberChoices(page, merchantId, account);
    } else {
      Require(!seat.empty(), "Lookup query missing");
      const TJsonValue seatRow = CurrentSeatMember(job, seat, token, trace);
      // CurrentSeatMember already required memberId to be at least 1, so the value is present.
      const int64_t memberId = *seatRow.GetInt64("memberId");
      const TJsonValue info =
          Read("/merchant/member/getInfo",
               Body({{"merchantId", TJsonValue::Int(merchantId)}, {"memberId", TJsonValue::Int(memberId)}}), token, job,
               trace, "target_member");
      const TJsonValue* data = info.GetObject("data");
      Require(HasCode(info, 200) && data != nullptr, "Current member read incomplete");
      Require(data->GetInt64("memberId") == memberId && data->GetInt64("merchantId") == merchantId,
              "Current member mismatch");
      TJsonValue member = *data;
      // When getInfo has no suffix, it is taken from the full card number; an 18-character
      // idCardNum gives its last six characters.
      if (!member.Find("idCardNumLastSix")) {
        const std::string card = JobText(member, "idCardNum");
        Require(CharCount(card) >= 6, "Current card suffix unavailable");
        member.Add("idCardNumLastSix", Text(LastChars(card, 6)));
      }
      // The single member is wrapped in a synthetic page so MemberChoices applies the same
      // identity checks to it. The empty query keeps the row.
      TJsonValue page = Body({{"code", TJsonValue::Int(200)}, {"total", TJsonValue::Int(1)}});
      page.Add("rows", TJsonValue::Array()).Push(std::move(member));
      choices = MemberChoices(page, merchantId, "");
      for (auto& choice : choices) {
        choice.Add("machine_code", Text(seat));
        // surfId is passed on as the seat row holds it, whether text or a number.
        choice.Add("surf_id", *seatRow.Find("surfId"));
      }
    }
    TJsonValue& list = report.Add("choices", TJsonValue::Array());
    for (auto& choice : choices) list.Push(std::move(choice));
    report.Add("complete", Flag(true));
  } catch (const std::exception& e) {
    FClient.DropSession();
    // choices is removed so a failed report carries no member list.
    report.Remove("choices");
    report.Set("complete", Flag(false));
    AddFailure(report, e);
  }
  return WriteJson(report);
}

std::string TNetfeeChecks::CatalogQuery(const TJsonValue& job) {
  TJsonValue report = TJsonValue::Object();
  if (const TJsonValue* id = job.Find("request_id")) report.Add("request_id", *id);
  if (const TJsonValue* revision = job.Find("revision")) report.Add("revision", *revision);
  TJsonValue trace = TJsonValue::Array();
  try {
    const std::string token = FClient.EnsureSession(job, trace);
    const TJsonValue page = Read("/merchant/rechargeSetting/page",
                                 Body({{"merchantId", TJsonValue::Int(JobInt(job, "merchant_id").value_or(0))},
                                       {"rechargeType", TJsonValue::Int(1)},
                                       {"pageNum", TJsonValue::Int(1)},
                                       {"pageSize", TJsonValue::Int(kMaxCatalogRows)}}),
                                 token, job, trace, "catalog_query");
    const TJsonValue* rows = page.GetArray("rows");
    // The check needs the full catalog in one page. With more than 100 packages, total exceeds the
    // rows returned and the query fails.
    Require(HasCode(page, 200) && rows != nullptr && rows->Items().size() <= kMaxCatalogRows &&
                page.GetInt64("total") == static_cast<int64_t>(rows->Items().size()),
            "Incomplete catalog");
    TJsonValue copies = TJsonValue::Array();
    for (const auto& row : rows->Items()) {
      Require(row.IsObject(), "Invalid catalog row");
      // Only the listed fields are passed on. Each row keeps those it has, in this order.
      copies.Push(
          CopyMembers(row, {"id", "rechargeSettingId", "merchantId", "rechargeSettingName", "rechargeBalance",
                            "giveBalance", "rechargeType", "isOpen", "isActive", "recordStatus", "dateRuleStatus",
                            "timeLimit", "givePlanStatus", "discountInfo", "giftCardList", "giftCardNum"}));
    }
    report.Add("rows", std::move(copies));
    report.Add("total", TJsonValue::Int(static_cast<int64_t>(rows->Items().size())));
    report.Add("query_ok", Flag(true));
  } catch (const std::exception&) {
    FClient.DropSession();
    report.Set("query_ok", Flag(false));
  }
  return WriteJson(report);
}
