/*
 * Runs the probe's worker loop: Execute calls SyncOnce repeatedly, waiting 10 ms after work and 1
 * s otherwise, and each SyncOnce makes one Exchange whose body carries every non-empty report
 * slot. An answer must pass status, size, signature and ok/nonce/protocol checks before it is
 * processed. ProcessAnswer then hands seat data to the hooks, folds a grant-phase "execution" into
 * "execution_grant", publishes reward notices, clears the slots the cloud acknowledged, and
 * finally runs new jobs into empty slots. FSyncWhy is preset before the call and cleared once the
 * answer is valid, so a later exception counts as a task error, not a sync failure.
 */
#include "gateway/netfee/uNetfeeProbe.h"

#include <utility>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/cloud/uStoreProfile.h"
#include "gateway/netfee/uBillingErrors.h"
#include "gateway/netfee/uBillingTrace.h"
#include "gateway/netfee/uFundsGrant.h"
#include "gateway/netfee/uNetfeeJob.h"
#include "platform/uProcess.h"

namespace {

// Stack size handed to the worker thread.
constexpr size_t kProbeThreadStack = 1024 * 1024;
// Answers up to this size are read whole, so an oversized one can be reported with its
// length; anything larger is a transport failure.
constexpr uint64_t kExchangeReadChars = 1048576;
// Shorter than the exchange's own 5000 ms connect and 10000 ms response time-outs, so a progress
// call holds the running probe up for at most about 5 s.
constexpr uint32_t kProgressConnectMs = 2000;
constexpr uint32_t kProgressResponseMs = 3000;

TJsonValue Text(std::string text) { return TJsonValue::String(std::move(text)); }

// A stored report as the exchange sends it.
TJsonValue StoredReport(const std::string& text) {
  std::optional<TJsonValue> report = TryParseJson(text);
  // A slot whose text is not a JSON object throws here, inside ExchangeBody, before any call is
  // made; SyncOnce then drops the session and records a connection or parsing error.
  if (!report || !report->IsObject()) throw EBillingError("Invalid JSON response");
  return std::move(*report);
}

bool IsObjectMember(const TJsonValue& answer, std::string_view name) {
  // A member that is null, a string or an array counts as absent.
  const TJsonValue* value = answer.Find(name);
  return value != nullptr && value->IsObject();
}

// The member `name` of a stored report, as text ("" when the report has none).
std::string ReportMember(const std::string& report, std::string_view name) {
  // Parses the whole stored report on every call.
  return JobText(StoredReport(report), name);
}

// The cloud's common request head: "store", "ts", "nonce", "gateway_id", "writer_version".
TJsonValue RequestHead(const TOrvaneConfig& config, const std::string& nonce, const std::string& gatewayId) {
  TJsonValue body = TJsonValue::Object();
  body.Add("store", Text(config.NetBarId));
  body.Add("ts", TJsonValue::Int(UnixNow()));
  body.Add("nonce", Text(nonce));
  body.Add("gateway_id", Text(gatewayId));
  body.Add("writer_version", Text(std::string(kFundsWriterVersion)));
  return body;
}

}  // namespace

// Members are built in declaration order: FJournal needs FGatewayId and FFs, which come before it.
// The stopping lambdas refer to FWorker, which is declared and built last; they are only called
// once the thread runs.
TNetfeeProbe::TNetfeeProbe(const TOrvaneConfig& config, const TCloudClient& cloud, TNetfeeProbeOptions options)
    : FConfig(config),
      FCloud(cloud),
      FGatewayId(NetfeeGatewayId(config.NetBarId, options.ComputerName.empty() ? ComputerName() : options.ComputerName,
                                 config.BackendClientSecret)),
      FFs(options.FileSystem ? *options.FileSystem : DefaultFileSystem()),
      FJournal(options.JournalRoot, FGatewayId, FFs),
      FOutbox(FJournal),
      FClient(options.Billing ? *options.Billing : BillingSettingsFrom(config, options.BillingExtraCaFile)),
      FChecks(FClient, FJournal, [this] { return FWorker.Stopping(); }),
      FExecutor(FClient, FChecks, FJournal, [this] { return FWorker.Stopping(); }),
      FWorker(kProbeThreadStack) {
  FJournal.Root();  // raises when the journal folder cannot be determined
  FStartedAt = FStatsAt = TickMs();
  // Fills the execution slot from disk, so a report still unacknowledged at the last shutdown goes
  // out with the first exchange.
  FExecutionReport = FOutbox.NextReport();
}

TNetfeeProbe::~TNetfeeProbe() { FWorker.Shutdown(); }

void TNetfeeProbe::Start() {
  FWorker.Start([this] { Execute(); });
}

void TNetfeeProbe::Shutdown() { FWorker.Shutdown(); }

bool TNetfeeProbe::Wake() {
  const uint64_t now = TickMs();
  uint64_t last = FWakeAt.load(std::memory_order_acquire);
  // On a failed compare_exchange_weak, `last` is reloaded and the gap is checked again. Two racing
  // callers therefore signal once. Example: last = 1000 and now = 1200 gives a gap of 200, under
  // 250, so the wake is refused.
  while (last == 0 || now - last >= kNetfeeWakeGapMs) {
    // 0 stands for "never"; a clock that starts at 0 stores 1 instead.
    if (FWakeAt.compare_exchange_weak(last, now == 0 ? 1 : now, std::memory_order_acq_rel)) {
      FWorker.Wake();
      return true;
    }
  }
  return false;
}

void TNetfeeProbe::Execute() {
  // Counts uptime and the first statistics window from the thread's start rather than from
  // construction.
  FStartedAt = FStatsAt = TickMs();
  while (!FWorker.Stopping()) {
    const bool more = SyncOnce();
    // A false result from WaitForWake ends the loop; otherwise the busy or idle wait decides how
    // soon the next exchange follows.
    if (!FWorker.WaitForWake(more ? kNetfeeBusyWaitMs : kNetfeeIdleWaitMs)) break;
  }
}

bool TNetfeeProbe::SyncOnce() {
  // Without a secret there is no exchange and no statistics entry.
  if (FConfig.BackendClientSecret.empty()) return false;
  const uint64_t started = TickMs();
  // Stays set if Exchange throws before a valid answer. It is replaced by the answer's failure
  // reason or cleared once the answer is valid.
  FSyncWhy = "没有收到云端响应";
  bool more = false;
  try {
    more = Exchange();
  } catch (const std::exception& e) {
    FClient.DropSession();
    // A non-empty reason means the failure came before or during validation; an empty one means a
    // valid answer's processing or jobs threw.
    if (!FSyncWhy.empty())
      FSyncWhy = "连接或解析出错：" + CleanError(e.what());
    else
      LogOnce("GATEWAY_TASK_ERROR", "同步后的任务出错：" + CleanError(e.what()));
    more = false;
  }
  // Recorded for every attempt, failed or not, with the time the whole exchange took.
  RecordSync(TickMs() - started);
  return more;
}

// ---- the exchange ----

bool TNetfeeProbe::Exchange() {
  // A probe result not acknowledged within 300000 ms is dropped and no longer sent.
  if (!FReport.empty() && TickMs() - FReportAt > kProbeReportLifeMs) FReport.clear();
  const std::string nonce = NewGuidHex();
  TCloudCall call;
  call.Path = kNetfeeExchangePath;
  call.Body = ExchangeBody(nonce);
  call.SendAccept = false;
  call.UserAgent = std::nullopt;
  call.ConnectTimeoutMs = 5000;
  call.ResponseTimeoutMs = 10000;
  // Answers up to 1048576 characters are read whole, so ValidAnswer can name the size of one over
  // the 32768-character limit.
  call.AnswerLimitChars = kExchangeReadChars;
  const TCloudAnswer answer = FCloud.Call(call);
  TJsonValue parsed;
  if (!ValidAnswer(answer, nonce, parsed)) return false;
  // Clearing the reason here marks the sync as good even if processing later throws.
  FSyncWhy.clear();
  return ProcessAnswer(parsed);
}

std::string TNetfeeProbe::ExchangeBody(const std::string& nonce) {
  TJsonValue body = RequestHead(FConfig, nonce, FGatewayId);
  body.Add("catalog_version", Text(kNetfeeCatalogVersion));
  body.Add("target_lookup_version", Text(kNetfeeTargetVersion));
  // Members are added only for non-empty slots, so an acknowledged report stops being sent.
  if (!FTargetReport.empty()) body.Add("target_lookup_report", StoredReport(FTargetReport));
  body.Add("idle_fast_path", TJsonValue::Boolean(true));
  if (!FReport.empty()) body.Add("probe_result", StoredReport(FReport));
  if (!FReconciliationReport.empty()) {
    TJsonValue results = TJsonValue::Array();
    results.Push(StoredReport(FReconciliationReport));
    body.Add("reconciliation_results", std::move(results));
  }
  if (!FExecutionReport.empty()) body.Add("execution_report", StoredReport(FExecutionReport));
  if (!FCatalogReport.empty()) body.Add("catalog_result", StoredReport(FCatalogReport));
  // Holds the ids of notices published from the previous answer. It is reset only in
  // ProcessAnswer, so after a failed exchange they are sent again.
  if (!FNoticeAcks.Items().empty()) body.Add("reward_notice_ack", FNoticeAcks);
  if (FNoticeRelay.SeatRev) {
    body.Add("seat_rev", Text(FNoticeRelay.SeatRev()));
    const std::string refused = FNoticeRelay.SeatRefusalsJson();
    // ParseJson throws on invalid text, which fails the whole exchange.
    if (!refused.empty()) body.Add("seat_refused", ParseJson(refused));
  }
  return WriteJson(body);
}

bool TNetfeeProbe::ValidAnswer(const TCloudAnswer& answer, const std::string& nonce, TJsonValue& parsed) {
  // Checks run cheapest first: status, then size, then signature, then content. Each failure
  // leaves its own reason in FSyncWhy.
  if (answer.Status != 200) {
    FSyncWhy = "云端返回 HTTP " + std::to_string(answer.Status);
    if (answer.Status == 401) FSyncWhy += "（网关密钥或门店号与云端不一致）";
    return false;
  }
  // The limit counts characters, not bytes.
  const size_t chars = CharCount(answer.Text);
  if (chars > kNetfeeAnswerChars) {
    FSyncWhy = "云端响应过大（" + std::to_string(chars) + " 字）";
    return false;
  }
  if (!FCloud.HasValidAnswerSignature(answer)) {
    FSyncWhy = "云端响应签名不符（网关密钥与云端不一致，或中间有代理改了响应）";
    return false;
  }
  std::optional<TJsonValue> json = TryParseJson(answer.Text);
  // A missing or non-boolean "ok" fails as well, because only an explicit true passes.
  if (!json || !json->IsObject() || json->GetBoolean("ok") != true || json->GetString("nonce") != nonce ||
      json->GetString("protocol") != kNetfeeProtocol) {
    FSyncWhy = "云端响应无效（ok / nonce / protocol 不符）";
    return false;
  }
  parsed = std::move(*json);
  return true;
}

// ---- processing a valid answer, in its fixed order ----

bool TNetfeeProbe::ProcessAnswer(TJsonValue& answer) {
  if (FOnStoreProfile)
    if (const std::optional<std::string> profile = StoreProfileText(answer)) FOnStoreProfile(*profile);
  // Seat hooks come first and swallow their own errors, so a failing relay cannot block grants or
  // reports.
  HandSeatData(answer);
  FNoticeAcks = TJsonValue::Array();  // the previous acknowledgements went out with this exchange
  // Must precede acknowledgements and jobs: both read the grant only under "execution_grant".
  NormaliseGrant(answer);
  bool more = PublishRewardNotices(answer);
  // Acknowledgements are handled before jobs, so a slot freed by this answer can take a new job
  // from the same answer.
  HandleAcknowledgements(answer);
  // RunJobs is on the left so it runs even when notices already asked for more work.
  return RunJobs(answer) || more;
}

void TNetfeeProbe::HandSeatData(const TJsonValue& answer) {
  if (FNoticeRelay.SeatRev) {
    try {
      const TJsonValue* acknowledged = answer.Find("seat_refused_ack");
      // Null is passed when the answer has no acknowledgement, so the relay sees the absence too.
      FNoticeRelay.AckSeatRefusals(acknowledged ? *acknowledged : TJsonValue::Null());
      if (const TJsonValue* locks = answer.Find("seat_locks")) FNoticeRelay.UpdateSeatLocks(*locks);
    } catch (const std::exception& e) {
      LogOnce("SYNC_SEAT_LOCKS_FAILED", "订座锁屏数据处理出错：" + CleanError(e.what()));
    }
  }
  if (FWolSender) {
    if (const TJsonValue* wake = answer.Find("pc_wake")) {
      try {
        FWolSender(*wake);
      } catch (const std::exception& e) {
        LogOnce("SYNC_WOL_FAILED", "远程开机请求处理出错：" + CleanError(e.what()));
      }
    }
  }
}

// An "execution" of phase "grant" is the grant itself: it becomes "execution_grant" (which,
// when the answer carries one too, must be the same grant).
void TNetfeeProbe::NormaliseGrant(TJsonValue& answer) {
  const TJsonValue* execution = answer.Find("execution");
  if (execution == nullptr || !execution->IsObject() || execution->GetString("phase") != "grant") return;
  if (const TJsonValue* grant = answer.Find("execution_grant")) {
    // Compares the serialised texts. The throw escapes to SyncOnce, so no grant from this answer
    // is stored or executed.
    if (WriteJson(*grant) != WriteJson(*execution)) throw EFundsGrantError("Conflicting execution grants");
  } else {
    answer.Add("execution_grant", *execution);
  }
  // Removed so RunJobs' execution-check branch never sees the grant phase.
  answer.Remove("execution");
}

bool TNetfeeProbe::PublishRewardNotices(const TJsonValue& answer) {
  const TJsonValue* notices = answer.GetArray("reward_notices");
  // Notices are ignored while no relay is attached.
  if (notices == nullptr || !FNoticeRelay.SeatRev) return false;
  bool more = false;
  for (const TJsonValue& notice : notices->Items()) {
    // Non-object entries are skipped without acknowledgement. A missing receipt or signature is
    // handed over as "" and a missing id is acknowledged as 0.
    if (!notice.IsObject()) continue;
    const std::string receipt = notice.GetString("receipt").value_or("");
    try {
      FNoticeRelay.Publish(receipt, notice.GetString("signature").value_or(""));
      FNoticeAcks.Push(TJsonValue::Int(notice.GetInt64("id").value_or(0)));
      more = true;
    } catch (const std::exception& e) {
      // A refused notice is logged and not acknowledged.
      LogReceiptRejected(receipt, e.what());
    }
  }
  return more;
}

void TNetfeeProbe::HandleAcknowledgements(const TJsonValue& answer) {
  if (!FReport.empty()) {
    const TJsonValue* ack = answer.Find("probe_ack");
    // Cleared when the answer carries no "probe_ack" at all, or when it names the last probe. Any
    // other value keeps the result for the next exchange.
    if (ack == nullptr || (ack->IsString() && ack->AsString() == FLastProbe)) FReport.clear();
  }
  // The grant is recorded before RunJobs executes it. A changed grant for a known task and attempt
  // throws here, so it never reaches the executor.
  if (IsObjectMember(answer, "execution_grant")) FOutbox.StoreGrant(*answer.Find("execution_grant"), UnixNow());
  if (!FCatalogReport.empty()) {
    const TJsonValue* ack = answer.Find("catalog_ack");
    if (ack != nullptr && ack->IsString() && ack->AsString() == ReportMember(FCatalogReport, "request_id"))
      FCatalogReport.clear();
  }
  if (!FExecutionReport.empty() && IsObjectMember(answer, "execution_ack")) {
    // After a successful ack the slot refills with the next queued report; when AckReport returns
    // false the same report is sent again.
    if (FOutbox.AckReport(*answer.Find("execution_ack"))) FExecutionReport = FOutbox.NextReport();
  }
  if (!FReconciliationReport.empty()) {
    if (const TJsonValue* ack = answer.GetArray("reconciliation_ack")) {
      // The acknowledgement is an array of task numbers; only a string equal to this report's
      // "task_no" clears it.
      const std::string taskNo = ReportMember(FReconciliationReport, "task_no");
      for (const TJsonValue& item : ack->Items())
        if (item.IsString() && item.AsString() == taskNo) {
          FReconciliationReport.clear();
          break;
        }
    }
  }
}

bool TNetfeeProbe::RunJobs(const TJsonValue& answer) {
  bool more = false;
  if (IsObjectMember(answer, "probe")) {
    const TJsonValue& job = *answer.Find("probe");
    const std::string probeId = JobText(job, "probe_id");
    // A repeated probe_id is not run again; its pending result keeps going out until acknowledged.
    if (probeId != FLastProbe) {
      FLastProbe = probeId;
      // Blocks this thread for the whole connection check, sending progress calls as the trace
      // grows.
      FReport = FChecks.CheckConnection(job, [&](const TJsonValue& trace) { SendProbeProgress(job, trace); });
      FReportAt = TickMs();
      more = true;
    }
  }
  if (IsObjectMember(answer, "execution_grant")) {
    // Unlike the other kinds, a grant is handed to the executor in every answer that carries one,
    // whatever the slot holds.
    QueueExecutionReport(FExecutor.ExecuteFunds(*answer.Find("execution_grant")));
    more = true;
  }
  // A check is taken only while no execution report waits. Phases other than the listed ones and
  // "query" are ignored.
  if (IsObjectMember(answer, "execution") && FExecutionReport.empty()) {
    const TJsonValue& job = *answer.Find("execution");
    const std::string phase = JobText(job, "phase");
    if (phase == "resolve" || phase == "baseline" || phase == "preflight" || phase == "balance_check") {
      QueueExecutionReport(FChecks.ExecutionCheck(job));
      more = more || !FExecutionReport.empty();
    } else if (phase == "query") {
      QueueExecutionReport(FChecks.FundsQuery(job));
      more = more || !FExecutionReport.empty();
    }
  }
  if (const TJsonValue* orders = answer.GetArray("reconciliation")) {
    // Only the first order of the list is checked per answer.
    if (!orders->Items().empty() && FReconciliationReport.empty()) {
      FReconciliationReport = FChecks.CheckOrder(orders->Items().front());
      more = true;
    }
  }
  if (!FTargetReport.empty()) {
    const TJsonValue* ack = answer.Find("target_lookup_ack");
    // The target acknowledgement is handled here, just before the new lookup, so a lookup
    // acknowledged in this answer lets the next one start at once.
    if (ack != nullptr && ack->IsString() && ack->AsString() == ReportMember(FTargetReport, "request"))
      FTargetReport.clear();
  }
  if (IsObjectMember(answer, "target_lookup_job") && FTargetReport.empty()) {
    FTargetReport = FChecks.LookupTarget(*answer.Find("target_lookup_job"));
    more = true;
  }
  if (IsObjectMember(answer, "catalog_job") && FCatalogReport.empty()) {
    FCatalogReport = FChecks.CatalogQuery(*answer.Find("catalog_job"));
    more = true;
  }
  return more;
}

void TNetfeeProbe::QueueExecutionReport(const std::string& report) {
  FOutbox.EnqueueReport(report);
  // The slot shows the oldest queued report, which may be older than the one just queued.
  FExecutionReport = FOutbox.NextReport();
}

// Tells the cloud how far a running connection probe got. Short time-outs and no interest
// in the answer: the progress must never hold the probe up.
void TNetfeeProbe::SendProbeProgress(const TJsonValue& job, const TJsonValue& trace) {
  if (FConfig.BackendClientSecret.empty() || FConfig.ServerUrl.empty()) return;
  try {
    TJsonValue progress = TJsonValue::Object();
    progress.Add("probe_id", job.Find("probe_id") ? *job.Find("probe_id") : TJsonValue::Null());
    progress.Add("revision", job.Find("revision") ? *job.Find("revision") : TJsonValue::Null());
    progress.Add("trace", trace);
    // Unless the job asks for sensitive diagnostics, the progress is redacted before it is sent.
    if (job.GetBoolean("diagnostic_sensitive") != true) progress = RedactJson(progress);
    TJsonValue body = RequestHead(FConfig, NewGuidHex(), FGatewayId);
    body.Add("probe_progress", std::move(progress));
    TCloudCall call;
    call.Path = kNetfeeExchangePath;
    call.Body = WriteJson(body);
    call.SendAccept = false;
    call.UserAgent = std::nullopt;
    call.ConnectTimeoutMs = kProgressConnectMs;
    call.ResponseTimeoutMs = kProgressResponseMs;
    FCloud.Call(call);
  } catch (...) {
  }
}
