// The funds query (orders or refunds, then the balance ledger, of one member in a time
// window, with the journal facts of the task) and the reconciliation of one order.
#include <set>

#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/netfee/uBillingErrors.h"
#include "gateway/netfee/uNetfeeChecks.h"
#include "gateway/netfee/uNetfeeJob.h"

namespace {

// Rows asked for per page. With kMaxPages at 5 the loop reads at most 500 rows, which equals
// kMaxTotal, so any total the checks accept can be read in full.
constexpr int64_t kPageSize = 100;
constexpr int kMaxPages = 5;
constexpr int64_t kMaxTotal = 500;
constexpr std::string_view kGiftRemark = "赠送说明: ";

// Each failed check becomes an EBillingError. FundsQueryReport catches it and reports
// complete=false with the failure.
void Require(bool ok, const char* message) {
  if (!ok) throw EBillingError(message);
}

TJsonValue Text(std::string text) { return TJsonValue::String(std::move(text)); }
TJsonValue Flag(bool on) { return TJsonValue::Boolean(on); }

// Orders or Refunds is the kind of the first pass (booking jobs use Refunds); Ledger is always the
// second pass.
enum class TPassKind { Orders, Refunds, Ledger };

}  // namespace

// One pass over the pages of one kind of row.
struct TNetfeeChecks::TFundsPass {
  TPassKind Kind = TPassKind::Orders;
  bool NetfeeMode = false;
  bool BookingMode = false;
  bool BaselineMode = false;
  int64_t MerchantId = 0;
  int64_t MemberId = 0;
  std::string TaskNo;
  // Cleared before the ledger pass, so an id is a duplicate only when it repeats within the same
  // pass.
  std::set<std::string> Ids;                    // ids seen in this pass
  // A pointer, so the ledger pass, which copies this struct, reads the set that the order pass
  // filled.
  std::set<std::string>* GiftOrders = nullptr;  // ids of this task's gift orders (filled by the order pass)
  // Refund rows are told apart by a hash of their content, not by id.
  std::set<std::string> RefundKeys;
};

// Always returns a report. Success ends with complete=true; any exception ends with complete=false
// plus the failure, and any rows already pushed stay in the report.
TJsonValue TNetfeeChecks::FundsQueryReport(const TJsonValue& job) {
  TJsonValue report = TJsonValue::Object();
  report.Add("phase", Text("result"));
  AddIdentityEcho(report, job);
  // Only keys present in the job are echoed. member_id comes back as queried_member_id, and the
  // window keys keep their own names.
  for (const char* name : {"member_id", "start_time", "end_time"})
    if (const TJsonValue* value = job.Find(name))
      report.Add(name == std::string("member_id") ? "queried_member_id" : name, *value);
  // These id arrays are added before the try, so they exist even when the journal or the session
  // fails. The row arrays added inside the try may then be absent.
  for (const char* name : {"order_ids", "ledger_ids", "refund_keys"}) report.Add(name, TJsonValue::Array());
  try {
    report.Add("submission_claimed", Flag(FJournal.IsClaimed(job)));
    if (auto actor = FJournal.SubmissionActor(job)) report.Add("submission_actor", std::move(*actor));
    const bool accepted = FJournal.IsAccepted(job);
    report.Add("accepted", Flag(accepted));
    if (accepted) report.Add("accepted_form_hash", Text(JobText(job, "form_hash")));
    for (const char* name : {"orders", "ledger", "refunds"}) report.Add(name, TJsonValue::Array());

    const std::string taskNo = JobText(job, "task_no");
    const int64_t memberId = JobInt(job, "member_id").value_or(0);
    // Checked before any session is opened: task_no must be exactly 32 characters, member_id must
    // be positive, and both window ends must be non-empty.
    Require(CharCount(taskNo) == 32 && memberId > 0 && !JobText(job, "start_time").empty() &&
                !JobText(job, "end_time").empty(),
            "Query identity/window invalid");
    TJsonValue trace = TJsonValue::Array();
    const std::string token = FClient.EnsureSession(job, trace);
    if (!FClient.Identity().IsNull()) report.Add("actor", FClient.Identity());

    const std::string source = JobText(job, "source_kind");
    const std::string phase = JobText(job, "phase");
    std::set<std::string> giftOrders;
    TFundsPass pass;
    // A booking source or the booking_gift_debit operation switches the first pass from orders to
    // refunds.
    pass.BookingMode = source == "booking" || JobText(job, "operation") == "booking_gift_debit";
    pass.NetfeeMode = source == "netfee";
    // Baseline and preflight phases keep every matching order and ledger row, not only the gift
    // rows of this task.
    pass.BaselineMode = phase == "baseline" || phase == "preflight";
    pass.MerchantId = FClient.MerchantId();
    pass.MemberId = memberId;
    pass.TaskNo = taskNo;
    // The set is local to this call and outlives both passes, so the raw pointer stays valid while
    // it is used.
    pass.GiftOrders = &giftOrders;
    if (pass.BookingMode) pass.Kind = TPassKind::Refunds;
    RunFundsPass(job, pass, token, report, trace);
    report.Add("order_query_ok", Flag(true));
    report.Add("refund_query_ok", Flag(true));
    // Marks the first-pass query that did not run as not applicable: orders in booking mode,
    // refunds otherwise.
    report.Add(pass.BookingMode ? "order_query_not_applicable" : "refund_query_not_applicable", Flag(true));

    // The copy keeps the modes and the gift-order pointer.
    TFundsPass ledger = pass;
    ledger.Kind = TPassKind::Ledger;
    ledger.Ids.clear();
    RunFundsPass(job, ledger, token, report, trace);
    report.Add("ledger_query_ok", Flag(true));
    report.Add("complete", Flag(true));
  } catch (const std::exception& e) {
    // The session is dropped so the next job opens a new one. Set is used because "complete" is
    // not present yet on this path.
    FClient.DropSession();
    report.Set("complete", Flag(false));
    AddFailure(report, e);
  }
  return report;
}

std::string TNetfeeChecks::FundsQuery(const TJsonValue& job) { return WriteJson(FundsQueryReport(job)); }

// Builds the request body for the pass kind, then reads pages until the reported total is reached.
// Each row goes through KeepFundsRow.
void TNetfeeChecks::RunFundsPass(const TJsonValue& job, TFundsPass& pass, const std::string& token, TJsonValue& report,
                                 TJsonValue& trace) {
  std::string path, step;
  TJsonValue body = TJsonValue::Object();
  body.Add("pageNum", TJsonValue::Int(1));
  body.Add("pageSize", TJsonValue::Int(kPageSize));
  body.Add("startTime", Text(JobText(job, "start_time")));
  body.Add("endTime", Text(JobText(job, "end_time")));
  switch (pass.Kind) {
    case TPassKind::Refunds:
      path = "/merchant/member/pageByRefund", step = "execution_refunds";
      body.Add("memberId", TJsonValue::Int(pass.MemberId));
      for (const char* name : {"source", "consumeType", "payWay", "classesUserId", "hybridQuery"})
        body.Add(name, TJsonValue::Null());
      break;
    case TPassKind::Orders:
      path = "/merchant/sepQuery/order/recharge/page", step = "execution_orders";
      body.Add("classesNum", TJsonValue::Int(0));
      body.Add("subNum", TJsonValue::Null());
      body.Add("idCardNum", Text(JobText(job, "card")));
      body.Add("payWay", Text("0"));
      body.Add("tempCard", Text("2"));
      body.Add("classesUserId", Text(""));
      body.Add("operateUserName", Text(""));
      break;
    case TPassKind::Ledger:
      path = "/merchant/member/pageByBalanceDetails", step = "execution_ledger";
      body.Add("memberId", TJsonValue::Int(pass.MemberId));
      body.Add("scene", TJsonValue::Null());
      body.Add("changeType", TJsonValue::Null());
      break;
  }

  std::optional<int64_t> total;
  int64_t received = 0;
  // Example: a total of 230 gives pages of 100, 100 and 30, and the loop ends after page 3 with
  // received at 230. If page 2 came back empty, received would stay at 100 and the check after the
  // loop fails.
  for (int page = 1;; ++page) {
    // Checked before every request, so a stop takes effect between pages rather than mid-request.
    Require(!(FStopping && FStopping()), "Funds query stopped");
    body.Set("pageNum", TJsonValue::Int(page));
    const TJsonValue answer = Read(path, body, token, job, trace, step);
    Require(HasCode(answer, 200), "Funds query rejected");
    const TJsonValue* rows = answer.GetArray("rows");
    const int64_t pageTotal = answer.GetInt64("total").value_or(-1);
    // Each page must report the same total, between 0 and 500. A total that changes between pages
    // means rows moved while paging, and the query fails rather than mixing two views.
    Require(rows != nullptr && pageTotal >= 0 && pageTotal <= kMaxTotal && (!total || *total == pageTotal),
            "Funds query incomplete");
    total = pageTotal;
    for (const auto& row : rows->Items()) KeepFundsRow(pass, row, report);
    received += static_cast<int64_t>(rows->Items().size());
    // The page cap bounds the loop even when the server returns short pages. The check after the
    // loop then catches the shortfall.
    if (received >= *total || rows->Items().empty() || page >= kMaxPages) break;
  }
  // Also fails when the pages together held more rows than the total.
  Require(received == *total, "Funds query missing pages");
}

void TNetfeeChecks::KeepFundsRow(TFundsPass& pass, const TJsonValue& row, TJsonValue& report) {
  Require(row.IsObject(), "Funds query row invalid");
  if (pass.Kind == TPassKind::Refunds) {
    // Scope is checked only for the fields a refund row carries, so a row with neither merchantId
    // nor memberId is accepted.
    if (row.Find("merchantId") || row.Find("memberId"))
      Require((!row.Find("merchantId") || row.GetInt64("merchantId") == pass.MerchantId) &&
                  (!row.Find("memberId") || row.GetInt64("memberId") == pass.MemberId),
              "Refund member scope mismatch");
    TJsonValue copy =
        CopyMembers(row, {"id", "merchantId", "memberId", "remark", "amount", "giveBalance", "refundIncome", "status",
                          "payWay", "scene", "classesNum", "createTime", "refundWay", "refundEvent"});
    // The key hashes only the copied fields. Two rows equal in all of them are taken as the same
    // row served twice, and the query fails.
    const std::string key = Sha256Hex(WriteJson(copy));
    Require(pass.RefundKeys.insert(key).second, "Refund pagination duplicate");
    copy.Add("row_key", Text(key));
    report.Find("refund_keys")->Push(Text(key));
    report.Find("refunds")->Push(std::move(copy));
    return;
  }

  const std::string id = JobText(row, "id");
  // Order and ledger rows need a non-empty id that has not been seen earlier in this pass.
  Require(!id.empty() && pass.Ids.insert(id).second, "Funds query duplicate ID");
  if (pass.Kind == TPassKind::Orders) {
    // An order of another merchant or member is skipped silently. Its id still counts toward
    // duplicates, but it is not added to order_ids.
    if (row.GetInt64("merchantId") != pass.MerchantId || row.GetInt64("memberId") != pass.MemberId) return;
    report.Find("order_ids")->Push(*row.Find("id"));
    // In netfee or baseline mode every matching order is copied with its operator fields.
    // Otherwise only orders whose remark is kGiftRemark followed by this task_no are copied and
    // remembered as gift orders.
    if (pass.NetfeeMode || pass.BaselineMode) {
      report.Find("orders")->Push(CopyMembers(
          row, {"id", "merchantId", "memberId", "tradeNo", "status", "refund", "cash", "amount", "giveBalance",
                "payWay", "remark", "operateUserName", "classesNum", "classesUserId", "createTime"}));
    } else if (row.GetString("remark") == std::string(kGiftRemark) + pass.TaskNo) {
      pass.GiftOrders->insert(id);
      report.Find("orders")->Push(
          CopyMembers(row, {"id", "merchantId", "memberId", "tradeNo", "status", "refund", "cash", "amount",
                            "giveBalance", "payWay", "remark", "createTime"}));
    }
    return;
  }

  // Unlike order rows, a ledger row from another merchant, or one naming another member, fails the
  // whole query instead of being skipped.
  Require(row.GetInt64("merchantId") == pass.MerchantId, "Ledger merchant mismatch");
  Require(!row.Find("memberId") || row.GetInt64("memberId") == pass.MemberId, "Ledger member mismatch");
  report.Find("ledger_ids")->Push(*row.Find("id"));
  // Outside netfee, booking and baseline modes, only ledger rows whose orderId is a gift order
  // from the order pass are kept.
  if (pass.NetfeeMode || pass.BookingMode || pass.BaselineMode || pass.GiftOrders->count(JobText(row, "orderId")))
    report.Find("ledger")->Push(
        CopyMembers(row, {"id", "merchantId", "memberId", "orderId", "orderType", "action", "changeType",
                          "changePrincipalBalance", "changeGiveBalance", "changeBalance", "createTime"}));
}

// Runs the query in netfee mode, so every order and ledger row is kept, then narrows the report to
// order_id. The first matching order becomes "order".
std::string TNetfeeChecks::CheckOrder(const TJsonValue& job) {
  TJsonValue netfeeJob = job;
  netfeeJob.Set("source_kind", Text("netfee"));
  TJsonValue report = FundsQueryReport(netfeeJob);
  const std::string orderId = JobText(job, "order_id");
  size_t matches = 0;
  TJsonValue first;
  if (const TJsonValue* orders = report.GetArray("orders"))
    for (const auto& order : orders->Items())
      if (!orderId.empty() && JobText(order, "id") == orderId && matches++ == 0) first = order;
  if (matches > 0) report.Add("order", std::move(first));
  TJsonValue ledger = TJsonValue::Array();
  if (const TJsonValue* entries = report.GetArray("ledger"))
    for (const auto& entry : entries->Items())
      if (JobText(entry, "orderId") == orderId) ledger.Push(entry);
  // The filtered ledger replaces the full one only when the query got far enough to add a ledger
  // array.
  if (report.Find("ledger")) report.Set("ledger", std::move(ledger));
  // An empty order_id, a missing order or a repeated one marks the report incomplete, even if the
  // query itself succeeded.
  if (orderId.empty() || matches != 1) report.Set("complete", Flag(false));
  return WriteJson(report);
}
