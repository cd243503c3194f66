// The read-only net-fee jobs against the mock merchant API: connection probe, member
// choices, target lookup, catalog, funds query, reconciliation and execution checks.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "gateway/netfee/uBillingErrors.h"
#include "gateway/netfee/uBillingSigning.h"
#include "gateway/netfee/uNetfeeChecks.h"
#include "gateway/netfee/uNetfeeJob.h"
#include "tests/support/uMockBilling.h"

namespace {

// A 32-character hex task number. FundsQuery refuses a shorter one such as "short" before sending
// anything.
const std::string kTask = "0123456789abcdef0123456789abcdef";
const std::string kEpoch = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kPreparation = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kCard = "11010119900101123X";  // last six "01123X"
const std::string kOrders = "/Game/merchant/sepQuery/order/recharge/page";
const std::string kMemberPage = "/Game/merchant/member/page";

// Records what the funds query asks of the journal and answers as told.
class TFakeJournal : public TNetfeeJournalFacts {
 public:
  bool Claimed = false;
  bool Accepted = false;
  std::optional<TJsonValue> Actor;
  mutable std::vector<std::string> Asked;

  // The comma operator records the question first, then returns the configured answer.
  bool IsClaimed(const TJsonValue& job) const override { return Ask("claimed", job), Claimed; }
  std::optional<TJsonValue> SubmissionActor(const TJsonValue& job) const override { return Ask("actor", job), Actor; }
  bool IsAccepted(const TJsonValue& job) const override { return Ask("accepted", job), Accepted; }

 private:
  void Ask(const char* what, const TJsonValue& job) const { Asked.push_back(what + (" " + JobText(job, "task_no"))); }
};

// A base job with the mock's credential, sign key, merchant id and revision "r7". `extra` is
// applied with Set, so it can override these as well as add fields.
TJsonValue Job(std::initializer_list<std::pair<const char*, TJsonValue>> extra) {
  TJsonValue job = TJsonValue::Object();
  job.Add("credential", TJsonValue::String(TMockBilling::kServiceToken));
  job.Add("sign_key", TJsonValue::String(TMockBilling::kSignKey));
  job.Add("merchant_id", TJsonValue::Int(TMockBilling::kMerchantId));
  job.Add("revision", TJsonValue::String("r7"));
  for (const auto& [name, value] : extra) job.Set(name, value);
  return job;
}

TJsonValue S(const std::string& text) { return TJsonValue::String(text); }
TJsonValue I(int64_t value) { return TJsonValue::Int(value); }

// A funds-query job that passes validation as built: 32-hex task and attempt key, a 64-character
// form hash, member 11 with its card, and a one-day window. Later entries in `extra` replace any
// of these.
TJsonValue FundsJob(std::initializer_list<std::pair<const char*, TJsonValue>> extra) {
  TJsonValue job = Job({{"phase", S("query")},
                        {"task_no", S(kTask)},
                        {"attempt_key", S("fedcba9876543210fedcba9876543210")},
                        {"form_hash", S(std::string(64, 'c'))},
                        {"source_kind", S("netfee")},
                        {"operation", S("recharge")},
                        {"member_id", I(11)},
                        {"card", S(kCard)},
                        {"start_time", S("2026-12-13 00:00:00")},
                        {"end_time", S("2026-12-13 23:59:59")}});
  for (const auto& [name, value] : extra) job.Set(name, value);
  return job;
}

// An answer with only a body, used to queue exact pages in front of the mock's own answers.
TMockAnswer Json(const std::string& body) {
  TMockAnswer answer;
  answer.Body = body;
  return answer;
}

// Member names in stored order, so tests can pin the field order of reports.
std::vector<std::string> Names(const TJsonValue& object) {
  std::vector<std::string> names;
  for (const auto& m : object.Members()) names.push_back(m.Name);
  return names;
}

class NetfeeChecksTest : public testing::Test {
 protected:
  NetfeeChecksTest() {
    // Member 11 owns kCard. Member 12 is a second member of the same merchant.
    Billing.AddMember({11, 0, kCard, "13800001234", "Li Lei", "100.00", "5.00"});
    Billing.AddMember({12, 0, "110101199202025678", "13900005678", "Han Mei", "0.00", "0.00"});
  }
  TJsonValue Run(const std::string& text) { return ParseJson(text); }
  // Counts requests to one path over the billing server's recorded requests, so tests can show a
  // step was skipped.
  size_t Sent(const std::string& path) { return Billing.Server().RequestsTo(path).size(); }

  TMockBilling Billing;
  TBillingClient Client{Billing.ClientSettings()};
  TFakeJournal Journal;
  std::atomic<bool> Stop{false};
  // Declared after Client, Journal and Stop, which it refers to, so those are built first. The
  // stop check reads Stop on every call.
  TNetfeeChecks Checks{Client, Journal, [this] { return Stop.load(); }};
};

TEST_F(NetfeeChecksTest, ConnectionProbeLogsInAfreshAndReportsEachStage) {
  TJsonValue earlier = TJsonValue::Array();
  // Opens a session first. The probe's own login still makes two logins in total, showing it does
  // not reuse the cached session.
  Client.EnsureSession(Job({}), earlier);  // a cached session is not reused
  std::vector<size_t> progressSteps;
  const TJsonValue report =
      Run(Checks.CheckConnection(Job({{"probe_id", S("p-1")}, {"task_no", S(kTask)}}),
                                 [&](const TJsonValue& trace) { progressSteps.push_back(trace.Items().size()); }));
  // The report's field order is fixed, from probe_id through merchant_name.
  EXPECT_EQ(Names(report),
            (std::vector<std::string>{"probe_id", "task_no", "revision", "auth_mode", "trace", "actor", "login_ok",
                                      "query_ok", "helper_login_ok", "merchant_id", "merchant_name"}));
  EXPECT_EQ(Billing.Logins("/cashier/auth/login"), 2u);
  EXPECT_EQ(progressSteps, std::vector<size_t>{3});  // login, merchant scope, then the member query began
  EXPECT_EQ(report.GetString("auth_mode"), "service_token");
  EXPECT_EQ(report.GetArray("trace")->Items().size(), 3u);
  EXPECT_TRUE(report.GetBoolean("login_ok") && report.GetBoolean("query_ok") && report.GetBoolean("helper_login_ok"));
  EXPECT_EQ(report.GetInt64("merchant_id"), TMockBilling::kMerchantId);

  // Account mode runs the assistant login and leaves no merchant session behind.
  TJsonValue account =
      Job({{"auth_mode", S("account_password")}, {"username", S("manager")}, {"password", S("secret-1")}});
  const TJsonValue helper = Run(Checks.CheckConnection(account));
  EXPECT_EQ(helper.GetBoolean("helper_login_ok"), true);
  EXPECT_EQ(helper.GetObject("actor")->GetString("user_name"), "manager");
  EXPECT_EQ(Client.MerchantId(), 0);
  EXPECT_EQ(WriteJson(helper).find("secret-1"), std::string::npos);

  // A queued 403 on the member page: login succeeds, but the query and the helper login are
  // reported false with the billing error's class and message.
  Billing.Server().QueueAnswer(kMemberPage, Json(R"({"code":403})"));
  const TJsonValue refused = Run(Checks.CheckConnection(Job({})));
  EXPECT_EQ(refused.GetBoolean("login_ok"), true);
  EXPECT_EQ(refused.GetBoolean("query_ok"), false);
  EXPECT_EQ(refused.GetBoolean("helper_login_ok"), false);
  EXPECT_EQ(refused.GetString("error_class"), "EBillingError");
  EXPECT_EQ(refused.GetString("error_message"), "Member read rejected");

  // A bad credential fails the login, so the report has no actor and merchant_id 0.
  const TJsonValue failed = Run(Checks.CheckConnection(Job({{"credential", S("wrong")}})));
  EXPECT_EQ(failed.GetBoolean("login_ok"), false);
  EXPECT_EQ(failed.GetString("error_message"), "Service login rejected");
  EXPECT_EQ(failed.Find("actor"), nullptr);
  EXPECT_EQ(failed.GetInt64("merchant_id"), 0);
}

TEST_F(NetfeeChecksTest, MemberChoicesFilterByQueryShape) {
  // Three rows for merchant 8801: row 1 has a lowercase x suffix, and row 3 has a phone shorter
  // than four digits.
  const TJsonValue page =
      ParseJson(R"({"code":200,"total":3,"rows":[)"
                R"({"merchantId":8801,"memberId":1,"idCardNumLastSix":"01123x","phone":"13800001234"},)"
                R"({"merchantId":8801,"memberId":2,"idCardNumLastSix":"998877","phone":"13999991234"},)"
                R"({"merchantId":8801,"memberId":3,"idCardNumLastSix":"01123X","phone":"123"}]})");
  struct TCase {
    const char* Query;
    std::vector<int64_t> Members;
  } cases[] = {
      {"01123x", {1, 3}},                // six characters: the card's last six, upper-cased
      {" 11010119900101123x ", {1, 3}},  // an ID-card number: its last six
      {"13700001234", {1, 2}},           // a mobile number: the phone's last four
      {"Li", {1, 2, 3}},                 // anything else keeps every row
  };
  for (const auto& c : cases) {
    std::vector<int64_t> got;
    for (const auto& choice : TNetfeeChecks::MemberChoices(page, 8801, c.Query))
      got.push_back(*choice.GetInt64("member_id"));
    EXPECT_EQ(got, c.Members) << c.Query;
  }
  // An empty query keeps all rows. A phone of three digits gives an empty phone_tail.
  EXPECT_EQ(WriteJson(TNetfeeChecks::MemberChoices(page, 8801, "").back()),
            R"({"member_id":3,"last_six":"01123X","phone_tail":""})");

  // Each page throws: total above the rows given, a non-200 code, a non-object row, another
  // merchant, member id 0, or a five-character suffix.
  struct TBad {
    const char* Page;
    const char* Error;
  } bad[] = {
      {R"({"code":200,"total":2,"rows":[{"merchantId":8801,"memberId":1,"idCardNumLastSix":"123456"}]})",
       "Member search incomplete"},
      {R"({"code":500,"total":0,"rows":[]})", "Member search incomplete"},
      {R"({"code":200,"total":1,"rows":[7]})", "Member row invalid"},
      {R"({"code":200,"total":1,"rows":[{"merchantId":1,"memberId":1,"idCardNumLastSix":"123456"}]})",
       "Member merchant mismatch"},
      {R"({"code":200,"total":1,"rows":[{"merchantId":8801,"memberId":0,"idCardNumLastSix":"123456"}]})",
       "Member identity incomplete"},
      {R"({"code":200,"total":1,"rows":[{"merchantId":8801,"memberId":1,"idCardNumLastSix":"12345"}]})",
       "Member identity incomplete"},
  };
  for (const auto& b : bad) {
    try {
      TNetfeeChecks::MemberChoices(ParseJson(b.Page), 8801, "");
      // Reached only if MemberChoices returned instead of throwing.
      ADD_FAILURE() << b.Page;
    } catch (const EBillingError& e) {
      EXPECT_STREQ(e.what(), b.Error) << b.Page;
    }
  }
}

TEST_F(NetfeeChecksTest, AccountLookupListsTwentyMembersButNotTwentyOne) {
  // Eighteen more members make twenty whose card numbers start with "1101011", counting the
  // fixture's two.
  for (int i = 0; i < 18; ++i)
    Billing.AddMember({100 + i, 0, "1101011990" + std::to_string(10000000 + i), "1380000" + std::to_string(1000 + i),
                       "M", "0.00", "0.00"});
  const TJsonValue job = Job({{"request", S("lookup-1")}, {"query", ParseJson(R"({"account":"1101011"})")}});
  const TJsonValue twenty = Run(Checks.LookupTarget(job));
  EXPECT_EQ(twenty.GetBoolean("complete"), true) << WriteJson(twenty);
  EXPECT_EQ(twenty.GetArray("choices")->Items().size(), 20u);
  EXPECT_EQ(Names(twenty),
            (std::vector<std::string>{"request", "revision", "readonly", "merchant_id", "choices", "complete"}));
  // The search asks for 21 rows, one more than it will list, so a 21st match shows the search is
  // incomplete.
  EXPECT_NE(Billing.Server().RequestsTo(kMemberPage).back().Body.find(R"("pageSize":21)"), std::string::npos);

  // One more match gives 21. The lookup then reports incomplete with no choices at all rather than
  // a cut list.
  Billing.AddMember({200, 0, "110101199099999999", "13800009999", "M", "0.00", "0.00"});
  const TJsonValue many = Run(Checks.LookupTarget(job));
  EXPECT_EQ(many.GetBoolean("complete"), false);
  EXPECT_EQ(many.Find("choices"), nullptr);
  EXPECT_EQ(many.GetString("error_message"), "Member search incomplete");
}

TEST_F(NetfeeChecksTest, SeatLookupNamesTheMemberNowOnTheSeat) {
  {
    std::lock_guard lock(Billing.Lock());
    // PC-08 has surf id "0", which counts as no current member. "pc-09" and "PC-09" both match a
    // PC-09 query, so it is ambiguous. PC-10's non-zero last field gives the machine merchant
    // mismatch below.
    Billing.Seats().push_back({"PC-07", 11, "S-501", 0});
    Billing.Seats().push_back({"PC-08", 12, "0", 0});
    Billing.Seats().push_back({"pc-09", 12, "S-1", 0});
    Billing.Seats().push_back({"PC-09", 12, "S-2", 0});
    Billing.Seats().push_back({"PC-10", 12, "S-3", 7});
  }
  const TJsonValue found =
      Run(Checks.LookupTarget(Job({{"request", S("r")}, {"query", ParseJson(R"({"seat":"pc-07"})")}})));
  // machine_code echoes the query as typed ("pc-07"), and the member fields come from member 11's
  // record.
  EXPECT_EQ(WriteJson(*found.GetArray("choices")),
            R"([{"member_id":11,"last_six":"01123X","phone_tail":"1234","machine_code":"pc-07","surf_id":"S-501"}])");
  EXPECT_EQ(found.GetBoolean("complete"), true);

  struct TCase {
    TJsonValue Job;
    const char* Error;
  } cases[] = {
      {Job({{"query", ParseJson(R"({"seat":"PC-08"})")}}), "No current billing member"},
      {Job({{"query", ParseJson(R"({"seat":"PC-99"})")}}), "No current billing member"},
      {Job({{"query", ParseJson(R"({"seat":"PC-09"})")}}), "Machine query ambiguous"},
      {Job({{"query", ParseJson(R"({"seat":"PC-10"})")}}), "Machine merchant mismatch"},
      {Job({{"query", ParseJson(R"({})")}}), "Lookup query missing"},
      {Job({}), "Lookup query missing"},
      {Job({{"merchant_id", I(0)}, {"query", ParseJson(R"({"seat":"PC-07"})")}}), "Lookup merchant mismatch"},
  };
  for (const auto& c : cases) {
    const TJsonValue report = Run(Checks.LookupTarget(c.Job));
    EXPECT_EQ(report.GetBoolean("complete"), false) << c.Error;
    EXPECT_EQ(report.GetString("error_message"), c.Error);
  }

  // A member record without the suffix gets it from the card number.
  Billing.Server().QueueAnswer("/Game/merchant/member/getInfo",
                               Json(R"({"code":200,"data":{"memberId":11,"merchantId":8801,"idCardNum":"x1234ab"}})"));
  const TJsonValue derived = Run(Checks.LookupTarget(Job({{"query", ParseJson(R"({"seat":"PC-07"})")}})));
  EXPECT_EQ(derived.GetArray("choices")->Items()[0].GetString("last_six"), "1234AB");
  // A record for member 12 while PC-07 seats member 11 is refused as a different current member.
  Billing.Server().QueueAnswer("/Game/merchant/member/getInfo",
                               Json(R"({"code":200,"data":{"memberId":12,"merchantId":8801,"idCardNum":"x1234ab"}})"));
  EXPECT_EQ(Run(Checks.LookupTarget(Job({{"query", ParseJson(R"({"seat":"PC-07"})")}}))).GetString("error_message"),
            "Current member mismatch");
}

TEST_F(NetfeeChecksTest, CatalogCopiesTheKnownMembersOfEachPackage) {
  {
    std::lock_guard lock(Billing.Lock());
    // internalNote is not a known package field, so the copied row leaves it out.
    Billing.Catalog().push_back(ParseJson(
        R"({"id":3,"rechargeSettingId":3,"merchantId":8801,"rechargeSettingName":"100 送 10","rechargeBalance":100.00,)"
        R"("giveBalance":10.00,"rechargeType":1,"isOpen":1,"internalNote":"dropped","giftCardList":[]})"));
  }
  const TJsonValue report = Run(Checks.CatalogQuery(Job({{"request_id", S("cat-1")}})));
  EXPECT_EQ(WriteJson(report),
            R"({"request_id":"cat-1","revision":"r7","rows":[{"id":3,"rechargeSettingId":3,"merchantId":8801,)"
            R"("rechargeSettingName":"100 \u9001 10","rechargeBalance":100.00,"giveBalance":10.00,"rechargeType":1,)"
            R"("isOpen":1,"giftCardList":[]}],"total":1,"query_ok":true})");

  // Total 2 with a single row: query_ok is false, and rows and total are left out.
  Billing.Server().QueueAnswer("/Game/merchant/rechargeSetting/page", Json(R"({"code":200,"total":2,"rows":[{}]})"));
  const TJsonValue incomplete = Run(Checks.CatalogQuery(Job({{"request_id", S("cat-2")}})));
  EXPECT_EQ(WriteJson(incomplete), R"({"request_id":"cat-2","revision":"r7","query_ok":false})");
}

TEST_F(NetfeeChecksTest, FundsQueryReadsFivePagesAtMostAndRefusesAnythingIncomplete) {
  // 450 orders for member 11 plus one for member 12. The report must hold exactly member 11's 450
  // and the one ledger row.
  for (int i = 0; i < 450; ++i) Billing.AddOrder(11, "1.00", "0.00", "cash");
  Billing.AddOrder(12, "9.00", "0.00", "someone else");
  Billing.AddLedgerRow(11, "1", "0.00");
  Journal.Claimed = true;
  Journal.Actor = ParseJson(R"({"user_id":501})");
  const TJsonValue report = Run(Checks.FundsQuery(FundsJob({})));
  EXPECT_EQ(report.GetBoolean("complete"), true) << report.GetString("error_message").value_or("");
  // Reading 450 rows takes five page requests, and the last asks for page 5.
  EXPECT_EQ(Sent(kOrders), 5u);
  EXPECT_EQ(report.GetArray("orders")->Items().size(), 450u);
  EXPECT_EQ(report.GetArray("order_ids")->Items().size(), 450u);
  EXPECT_EQ(report.GetArray("ledger")->Items().size(), 1u);
  EXPECT_EQ(Names(report), (std::vector<std::string>{"phase",
                                                     "task_no",
                                                     "attempt_key",
                                                     "revision",
                                                     "form_hash",
                                                     "source_kind",
                                                     "operation",
                                                     "queried_member_id",
                                                     "start_time",
                                                     "end_time",
                                                     "order_ids",
                                                     "ledger_ids",
                                                     "refund_keys",
                                                     "submission_claimed",
                                                     "submission_actor",
                                                     "accepted",
                                                     "orders",
                                                     "ledger",
                                                     "refunds",
                                                     "actor",
                                                     "order_query_ok",
                                                     "refund_query_ok",
                                                     "refund_query_not_applicable",
                                                     "ledger_query_ok",
                                                     "complete"}));
  // The journal is asked three times, in this order: claimed, actor, accepted, each for the job's
  // task.
  EXPECT_EQ(Journal.Asked, (std::vector<std::string>{"claimed " + kTask, "actor " + kTask, "accepted " + kTask}));
  const std::string body = Billing.Server().RequestsTo(kOrders).back().Body;
  EXPECT_NE(body.find(R"("pageNum":5)"), std::string::npos) << body;
  // The order query filters by the job's full card number.
  EXPECT_NE(body.find(R"("idCardNum":")" + kCard + "\""), std::string::npos) << body;

  // 51 more orders make 501. After the first page's total the query gives up: one request, no
  // orders, error "Funds query incomplete".
  for (int i = 0; i < 51; ++i) Billing.AddOrder(11, "1.00", "0.00", "cash");
  Billing.Server().ClearRequests();
  const TJsonValue tooMany = Run(Checks.FundsQuery(FundsJob({})));
  EXPECT_EQ(tooMany.GetString("error_message"), "Funds query incomplete");  // total 501
  EXPECT_EQ(tooMany.GetBoolean("complete"), false);
  EXPECT_EQ(tooMany.GetArray("orders")->Items().size(), 0u);
  EXPECT_EQ(Sent(kOrders), 1u);

  struct TCase {
    const char* Label;
    std::vector<std::string> Pages;
    const char* Error;
  } cases[] = {
      {"code", {R"({"code":500})"}, "Funds query rejected"},
      {"no rows", {R"({"code":200,"total":0})"}, "Funds query incomplete"},
      {"no total", {R"({"code":200,"rows":[]})"}, "Funds query incomplete"},
      {"total changes",
       {R"({"code":200,"total":2,"rows":[{"id":"a","merchantId":8801,"memberId":11}]})",
        R"({"code":200,"total":3,"rows":[{"id":"b","merchantId":8801,"memberId":11}]})"},
       "Funds query incomplete"},
      {"short pages",
       {R"({"code":200,"total":2,"rows":[{"id":"a"}]})", R"({"code":200,"total":2,"rows":[]})"},
       "Funds query missing pages"},
      {"row no object", {R"({"code":200,"total":1,"rows":[1]})"}, "Funds query row invalid"},
      {"repeated id", {R"({"code":200,"total":2,"rows":[{"id":"a"},{"id":"a"}]})"}, "Funds query duplicate ID"},
      {"empty id", {R"({"code":200,"total":1,"rows":[{"id":""}]})"}, "Funds query duplicate ID"},
  };
  for (const auto& c : cases) {
    // Queued pages are served in order ahead of the mock's own data, so each case's pages drive
    // the query exactly.
    for (const auto& page : c.Pages) Billing.Server().QueueAnswer(kOrders, Json(page));
    const TJsonValue failed = Run(Checks.FundsQuery(FundsJob({})));
    EXPECT_EQ(failed.GetString("error_message"), c.Error) << c.Label;
    EXPECT_EQ(failed.GetString("error_class"), "EBillingError") << c.Label;
  }
}

TEST_F(NetfeeChecksTest, FundsQueryRefusesBadJobsStopsOnRequestAndReportsTheJournal) {
  Journal.Accepted = true;
  // A bad task number is refused before any request, login included. Because Journal.Accepted is
  // set, the report still carries the job's form_hash as accepted_form_hash.
  const TJsonValue invalid = Run(Checks.FundsQuery(FundsJob({{"task_no", S("short")}})));
  EXPECT_EQ(invalid.GetString("error_message"), "Query identity/window invalid");
  EXPECT_EQ(invalid.GetString("accepted_form_hash"), std::string(64, 'c'));
  EXPECT_EQ(Billing.Server().RequestCount(), 0u);
  // An empty window end, a missing start or member id 0 gets the same refusal.
  for (const char* name : {"start_time", "end_time"})
    EXPECT_EQ(Run(Checks.FundsQuery(FundsJob({{name, S("")}}))).GetString("error_message"),
              "Query identity/window invalid");
  EXPECT_EQ(Run(Checks.FundsQuery(FundsJob({{"member_id", I(0)}}))).GetString("error_message"),
            "Query identity/window invalid");

  // With the stop flag set the query reports stopped and sends no order request.
  Stop = true;
  EXPECT_EQ(Run(Checks.FundsQuery(FundsJob({}))).GetString("error_message"), "Funds query stopped");
  EXPECT_EQ(Sent(kOrders), 0u);
}

TEST_F(NetfeeChecksTest, BookingQueryKeysRefundRowsAndRefusesDuplicates) {
  const TJsonValue refund = ParseJson(
      R"({"id":"rf1","merchantId":8801,"memberId":11,"remark":"RSVx","amount":0,"giveBalance":-5.00,"extra":1,)"
      R"("createTime":"2026-12-13 10:00:00"})");
  {
    std::lock_guard lock(Billing.Lock());
    Billing.Refunds().push_back(refund);
  }
  // A booking task skips the order query and marks it not applicable, reading only refunds.
  const TJsonValue booking = Run(Checks.FundsQuery(FundsJob({{"source_kind", S("booking")}})));
  ASSERT_EQ(booking.GetBoolean("complete"), true) << booking.GetString("error_message").value_or("");
  EXPECT_EQ(Sent(kOrders), 0u);
  EXPECT_EQ(booking.GetBoolean("order_query_not_applicable"), true);
  const TJsonValue& kept = booking.GetArray("refunds")->Items()[0];
  // The kept copy drops "extra". row_key is the SHA-256 of that copy's JSON, and refund_keys lists
  // the same keys.
  const std::string copy =
      R"({"id":"rf1","merchantId":8801,"memberId":11,"remark":"RSVx","amount":0,"giveBalance":-5.00,)"
      R"("createTime":"2026-12-13 10:00:00"})";
  EXPECT_EQ(kept.GetString("row_key"), Sha256Hex(copy));
  EXPECT_EQ(WriteJson(*booking.GetArray("refund_keys")), "[\"" + Sha256Hex(copy) + "\"]");

  {
    std::lock_guard lock(Billing.Lock());
    Billing.Refunds().push_back(refund);  // the same row again, as a page overlap would repeat it
  }
  // The same row twice is refused as a duplicate. The refund query also runs for a seat_settle
  // booking_gift_debit task.
  EXPECT_EQ(
      Run(Checks.FundsQuery(FundsJob({{"operation", S("booking_gift_debit")}, {"source_kind", S("seat_settle")}})))
          .GetString("error_message"),
      "Refund pagination duplicate");
  {
    std::lock_guard lock(Billing.Lock());
    // Changing the repeated row's merchant makes the rows differ, so the check that fails is
    // member scope, not duplication.
    Billing.Refunds().back().Set("merchantId", I(1));
  }
  EXPECT_EQ(Run(Checks.FundsQuery(FundsJob({{"source_kind", S("booking")}}))).GetString("error_message"),
            "Refund member scope mismatch");
}

TEST_F(NetfeeChecksTest, GiftTaskKeepsOnlyItsOwnOrdersAndTheirLedgerRows) {
  // Both gifts go to member 11, but only the first remark names this task.
  const TJsonValue own = Billing.AddOrder(11, "0.00", "8.00", "赠送说明: " + kTask);
  const TJsonValue other = Billing.AddOrder(11, "0.00", "3.00", "赠送说明: ffffffffffffffffffffffffffffffff");
  Billing.AddLedgerRow(11, *own.GetString("id"), "8.00");
  Billing.AddLedgerRow(11, *other.GetString("id"), "3.00");
  const TJsonValue report =
      Run(Checks.FundsQuery(FundsJob({{"source_kind", S("seat_settle")}, {"operation", S("gift")}})));
  ASSERT_EQ(report.GetBoolean("complete"), true) << report.GetString("error_message").value_or("");
  // order_ids and ledger_ids list every row seen (two each). orders and ledger keep only this
  // task's gift and its ledger row.
  EXPECT_EQ(report.GetArray("order_ids")->Items().size(), 2u);
  EXPECT_EQ(report.GetArray("ledger_ids")->Items().size(), 2u);
  ASSERT_EQ(report.GetArray("orders")->Items().size(), 1u);
  EXPECT_EQ(report.GetArray("orders")->Items()[0].GetString("id"), own.GetString("id"));
  // The kept order copy has no operateUserName.
  EXPECT_EQ(report.GetArray("orders")->Items()[0].Find("operateUserName"), nullptr);
  ASSERT_EQ(report.GetArray("ledger")->Items().size(), 1u);
  EXPECT_EQ(report.GetArray("ledger")->Items()[0].GetString("orderId"), own.GetString("id"));

  // Reconciliation of one order: that order and its ledger rows only.
  const TJsonValue order = Run(Checks.CheckOrder(FundsJob({{"order_id", *other.Find("id")}})));
  EXPECT_EQ(order.GetBoolean("complete"), true);
  EXPECT_EQ(order.GetObject("order")->GetString("remark"), other.GetString("remark"));
  ASSERT_EQ(order.GetArray("ledger")->Items().size(), 1u);
  EXPECT_EQ(order.GetArray("ledger")->Items()[0].GetString("orderId"), other.GetString("id"));
  EXPECT_EQ(order.GetString("source_kind"), "netfee");
  // An empty order id or one the mock does not know leaves the check incomplete.
  for (const char* missing : {"", "999"})
    EXPECT_EQ(Run(Checks.CheckOrder(FundsJob({{"order_id", S(missing)}}))).GetBoolean("complete"), false) << missing;
}

// What a funds submission leaves in the billing system is what the next funds query of
// its task reads back.
TEST_F(NetfeeChecksTest, AGiftSubmittedToTheMerchantApiShowsInItsTasksFundsQuery) {
  TJsonValue trace = TJsonValue::Array();
  // A real merchant session, so the gift is submitted the same way the gateway signs writes.
  const std::string token = Client.EnsureSession(Job({}), trace);
  const TJsonValue form = ParseJson(R"({"cash":false,"merchantId":8801,"memberId":11,"giveBalance":"8.50",)"
                                    R"("rechargeSettingId":null,"remark":")" +
                                    kTask + R"(","giveVerifyType":3})");
  // The same stamp and nonce go into the headers and the signature, which covers the form's fields
  // together with both.
  const std::string stamp = MerchantStamp(), nonce = MerchantNonce();
  const std::string answer = Client.TracedRequest(Billing.ApiRoot() + "/merchant/member/give", "POST", WriteJson(form),
                                                  {{"Content-Type", "application/json"},
                                                   {"Accept", "application/json"},
                                                   {"sa-token", token},
                                                   {"apiType", "merchant"},
                                                   {"timestamp", stamp},
                                                   {"nonce", nonce},
                                                   {"sign", SignedFields(form, stamp, nonce, TMockBilling::kSignKey)}},
                                                  trace, "execution_once");
  EXPECT_EQ(answer, R"({"code":200,"msg":"ok","data":true})");
  {
    std::lock_guard lock(Billing.Lock());
    // Member 11 started with a give balance of 5.00, and the 8.50 gift makes 13.50.
    EXPECT_EQ(Billing.Members()[0].GiveBalance, "13.50");
  }
  const TJsonValue report = Run(Checks.FundsQuery(
      FundsJob({{"source_kind", S("seat_settle")}, {"operation", S("gift")}, {"end_time", S("2999-01-01 00:00:00")}})));
  ASSERT_EQ(report.GetArray("orders")->Items().size(), 1u) << WriteJson(report);
  // The mock stores the plain task remark with the gift prefix, which is the form the task filter
  // matches.
  EXPECT_EQ(report.GetArray("orders")->Items()[0].GetString("remark"), "赠送说明: " + kTask);
  ASSERT_EQ(report.GetArray("ledger")->Items().size(), 1u);
  // NumberText keeps the ledger's "8.50" as written.
  EXPECT_EQ(*report.GetArray("ledger")->Items()[0].Find("changeGiveBalance")->NumberText(), "8.50");
}

TEST_F(NetfeeChecksTest, BalanceCheckWithAnAttemptKeyIsRefusedWithoutAnyRequest) {
  const TJsonValue booking = Job({{"phase", S("balance_check")},
                                  {"source_kind", S("booking")},
                                  {"operation", S("booking_gift_debit")},
                                  {"card", S(kCard)}});
  const TJsonValue ok = Run(Checks.ExecutionCheck(booking));
  EXPECT_EQ(ok.GetBoolean("complete"), true) << ok.GetString("error_message").value_or("");
  // The balance check copies only these member fields, keeping the mock's number text.
  EXPECT_EQ(WriteJson(*ok.GetObject("member_info")),
            R"({"merchantId":8801,"memberId":11,"principalBalance":100.00,"giveBalance":5.00,"cardBalance":0.00,)"
            R"("memberCardStatus":1,"attendanceStatus":0})");
  // Cleared so the final count covers only the refused checks below.
  Billing.Server().ClearRequests();
  // Any write-related field on a booking balance check gets it refused before a request. So does
  // an operation other than booking_gift_debit, such as "gift".
  for (const char* extra : {"attempt_key", "form", "form_json", "wallet_epoch"}) {
    TJsonValue job = booking;
    job.Add(extra, S("x"));
    const TJsonValue refused = Run(Checks.ExecutionCheck(job));
    EXPECT_EQ(refused.GetString("error_message"), "Read-only booking balance request refused") << extra;
    EXPECT_EQ(refused.GetBoolean("complete"), false) << extra;
  }
  TJsonValue gift = booking;
  gift.Set("operation", S("gift"));
  EXPECT_EQ(Run(Checks.ExecutionCheck(gift)).GetString("error_message"), "Read-only booking balance request refused");
  EXPECT_EQ(Billing.Server().RequestCount(), 0u);
}

TEST_F(NetfeeChecksTest, SeatWhoseMemberChangedIsAnIdentityRejection) {
  {
    std::lock_guard lock(Billing.Lock());
    // PC-07 now seats member 12 on surf S-2, while the job still targets member 11 on S-1.
    Billing.Seats().push_back({"PC-07", 12, "S-2", 0});
  }
  const TJsonValue job = Job({{"phase", S("resolve")},
                              {"card", S(kCard)},
                              {"target_machine", S("PC-07")},
                              {"target_remote_id", I(11)},
                              {"target_surf_id", S("S-1")},
                              {"target_last_six", S("01123X")}});
  const TJsonValue report = Run(Checks.ExecutionCheck(job));
  // The seat change counts as an identity rejection with the member query marked complete. No
  // member page is read, and the session is dropped.
  EXPECT_EQ(report.GetBoolean("identity_rejected"), true);
  EXPECT_EQ(report.GetBoolean("member_query_complete"), true);
  EXPECT_EQ(report.GetString("error_message"), "Current billing session changed");
  EXPECT_EQ(Sent(kMemberPage), 0u);
  EXPECT_EQ(Client.MerchantId(), 0);  // the failed job dropped the session

  {
    std::lock_guard lock(Billing.Lock());
    // With the seat back to member 11 on S-1 the same job resolves to member 11.
    Billing.Seats().back() = {"PC-07", 11, "S-1", 0};
  }
  const TJsonValue same = Run(Checks.ExecutionCheck(job));
  EXPECT_EQ(same.Find("error_message"), nullptr) << WriteJson(same);
  EXPECT_EQ(same.GetInt64("member_id"), 11);
  EXPECT_EQ(same.GetString("phase"), "resolve");
}

TEST_F(NetfeeChecksTest, PreflightOfANetfeeRechargeTakesPolicyAndBaseline) {
  {
    std::lock_guard lock(Billing.Lock());
    // The unknown "x" is left out of the policy's package list, which keeps only known fields.
    Billing.Catalog().push_back(
        ParseJson(R"({"rechargeSettingId":3,"rechargeBalance":100,"giveBalance":10,"rechargeType":1,"x":2})"));
  }
  Billing.AddOrder(11, "50.00", "0.00", "cash");
  const TJsonValue job =
      FundsJob({{"phase", S("preflight")}, {"wallet_epoch", S(kEpoch)}, {"preparation_id", S(kPreparation)}});
  const TJsonValue report = Run(Checks.ExecutionCheck(job));
  EXPECT_EQ(report.Find("error_message"), nullptr) << WriteJson(report);
  EXPECT_EQ(report.GetString("phase"), "preflight");
  EXPECT_EQ(WriteJson(*report.GetObject("policy")),
            R"({"unLevel":false,"rechargeInfo":"member 11","rechargeSettingList":[{"rechargeSettingId":3,)"
            R"("rechargeBalance":100,"giveBalance":10,"rechargeType":1}]})");
  // A preflight also runs the funds query as its baseline; here that baseline is complete with the
  // one order.
  const TJsonValue* baseline = report.GetObject("baseline");
  ASSERT_NE(baseline, nullptr);
  EXPECT_EQ(baseline->GetBoolean("complete"), true);
  EXPECT_EQ(baseline->GetArray("orders")->Items().size(), 1u);

  // Each of these gets the preparation identity refused: a short wallet epoch, an upper-case
  // preparation id, or member 12 while the card belongs to member 11.
  for (auto [name, value] :
       {std::pair{"wallet_epoch", S("short")}, {"preparation_id", S(std::string(32, 'B'))}, {"member_id", I(12)}})
    EXPECT_EQ(Run(Checks.ExecutionCheck(FundsJob({{"phase", S("baseline")},
                                                  {"wallet_epoch", S(kEpoch)},
                                                  {"preparation_id", S(kPreparation)},
                                                  {name, value}})))
                  .GetString("error_message"),
              "Wallet preparation identity refused")
        << name;
  // A merchant_id of 0 is refused as not matching the prepared merchant.
  EXPECT_EQ(Run(Checks.ExecutionCheck(FundsJob({{"phase", S("baseline")}, {"merchant_id", I(0)}})))
                .GetString("error_message"),
            "Prepared merchant mismatch");
}

TEST_F(NetfeeChecksTest, InspectMemberRules) {
  auto page = [](int64_t total, const std::string& rows) {
    return ParseJson(R"({"code":200,"total":)" + std::to_string(total) + R"(,"rows":[)" + rows + "]}");
  };
  // Member 11 with the card's exact suffix, the row every passing case resolves to.
  const std::string row = R"({"merchantId":8801,"memberId":11,"idCardNumLastSix":"01123X"})";
  struct TCase {
    const char* Label;
    TJsonValue Job;
    TJsonValue Page;
    const char* Error;  // nullptr: member 11 resolved
    bool IdentityRejected;
  } cases[] = {
      {"by card", Job({{"card", S(kCard)}}), page(1, row), nullptr, false},
      {"no rows member", Job({{"card", S(kCard)}}), ParseJson(R"({"code":200,"total":1})"),
       "Execution member query failed", false},
      {"negative total", Job({{"card", S(kCard)}}), page(-1, row), "Execution member query incomplete", false},
      {"total 0 with rows", Job({{"card", S(kCard)}}), page(0, row), "Execution member rows incomplete", false},
      {"total 1 without rows", Job({{"card", S(kCard)}}), page(1, ""), "Execution member rows incomplete", false},
      {"two members", Job({{"card", S(kCard)}}), page(2, row + "," + row), "Execution member ambiguous", true},
      {"no suffix", Job({{"card", S(kCard)}}), page(1, R"({"merchantId":8801,"memberId":11})"),
       "Execution member identity incomplete", false},
      {"other merchant", Job({{"card", S(kCard)}}),
       page(1, R"({"merchantId":9,"memberId":11,"idCardNumLastSix":"01123X"})"), "Execution member merchant mismatch",
       true},
      {"suffix case differs", Job({{"card", S("11010119900101123x")}}), page(1, row),
       "Execution member card suffix mismatch", true},
      {"card not 18", Job({{"card", S("01123X")}}), page(1, row), "Execution member card suffix mismatch", true},
      {"member id 0", Job({{"card", S(kCard)}}),
       page(1, R"({"merchantId":8801,"memberId":0,"idCardNumLastSix":"01123X"})"), "Execution member id incomplete",
       false},
      {"selected", Job({{"card", S(kCard)}, {"target_remote_id", I(11)}, {"target_last_six", S("01123X")}}),
       page(1, row), nullptr, false},
      {"selected, other suffix",
       Job({{"card", S(kCard)}, {"target_remote_id", I(11)}, {"target_last_six", S("999999")}}), page(1, row),
       "Selected member mismatch", false},
      {"selected twice", Job({{"card", S("x")}, {"target_remote_id", I(11)}, {"target_last_six", S("01123X")}}),
       page(2, row + "," + row), "Selected member mismatch", false},
      {"selected gone", Job({{"card", S(kCard)}, {"target_remote_id", I(12)}, {"target_last_six", S("01123X")}}),
       page(1, row), "Selected member not found", true},
  };
  for (const auto& c : cases) {
    // A fresh report per case, so member_query_ok can only come from this call.
    TJsonValue report = TJsonValue::Object();
    std::string error = "(none)";
    try {
      TNetfeeChecks::InspectMember(c.Job, c.Page, report);
    } catch (const EBillingError& e) {
      error = e.what();
    }
    if (c.Error == nullptr) {
      EXPECT_EQ(error, "(none)") << c.Label;
      EXPECT_EQ(report.GetInt64("member_id"), 11) << c.Label;
      EXPECT_EQ(report.GetBoolean("member_query_ok"), true) << c.Label;
    } else {
      EXPECT_EQ(error, c.Error) << c.Label;
      EXPECT_EQ(report.Find("member_query_ok"), nullptr) << c.Label;
    }
    // identity_rejected counts as false when the field is absent.
    EXPECT_EQ(report.GetBoolean("identity_rejected").value_or(false), c.IdentityRejected) << c.Label;
  }
}

}  // namespace
