#pragma once
// The net-fee probe: the gateway's worker for the café's billing system. Once per second
// (every 10 ms while answers keep bringing work) it makes one signed exchange with the
// cloud ("/netfee/gateway/exchange") that carries the results of the work done since the
// previous exchange and brings back new work: connection probes, member and seat lookups,
// recharge-package catalogs, order reconciliations, the checks before a funds operation,
// and funds grants, which it executes at most once under the journal (uFundsExecution.h)
// and reports through the outbox (uNetfeeOutbox.h). The same answer carries seat data of
// other features (reward notices, seat locks, refusal acknowledgements, wake-on-LAN
// commands) and the store's confirmed profile; the probe hands them to hooks that the
// gateway server wires, so it knows none of those features.
//
// The probe never starts a funds operation on its own: only grants the cloud issued, that
// pass the local validation and that the journal has not seen are executed.
//
// Report slots: at most one report of each kind waits for the cloud's acknowledgement and
// is sent again with every exchange until then; a new job of that kind is taken only while
// its slot is empty (probes and grants excepted). Execution reports live in the outbox on
// disk and survive restarts; the other slots are in memory only.
//
// Log lines (event, computer, text): CLOUD_SYNC_FAILED, CLOUD_SYNC_RECOVERED,
// GATEWAY_STATUS (every 10 minutes), GATEWAY_TASK_ERROR, SYNC_SEAT_LOCKS_FAILED and
// SYNC_WOL_FAILED (each at most once per 10 minutes per text), NOTICE_RECEIPT_REJECTED.
//
// Thread safety: Wake and Shutdown may be called from any thread; the hooks are set before
// Start. SyncOnce is the thread's own step: a test calls it directly only while the thread
// is not running. Everything else belongs to the probe's thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/uJson.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/host/uConfig.h"
#include "gateway/netfee/uBillingClient.h"
#include "gateway/netfee/uFundsExecution.h"
#include "gateway/netfee/uFundsJournal.h"
#include "gateway/netfee/uNetfeeChecks.h"
#include "gateway/netfee/uNetfeeOutbox.h"
#include "platform/uFileSystem.h"
#include "platform/uWorkerThread.h"

inline constexpr const char* kNetfeeExchangePath = "/netfee/gateway/exchange";
inline constexpr const char* kNetfeeProtocol = "tolvek-netfee-v1";
inline constexpr const char* kNetfeeCatalogVersion = "tolvek-catalog-v1";
inline constexpr const char* kNetfeeTargetVersion = "tolvek-target-v1";
inline constexpr uint32_t kNetfeeIdleWaitMs = 1000;
inline constexpr uint32_t kNetfeeBusyWaitMs = 10;
inline constexpr uint64_t kNetfeeWakeGapMs = 250;
inline constexpr uint64_t kProbeReportLifeMs = 300000;
inline constexpr size_t kNetfeeAnswerChars = 32768;

// (event, computer, text); whatever it raises is swallowed.
using TProbeLog = std::function<void(const std::string& event, const std::string& computer, const std::string& text)>;

// What the probe uses of the notice relay; attached when SeatRev is set (then every member
// must be set). Called from the probe's thread; the relay synchronises itself.
struct TProbeNoticeRelay {
  std::function<std::string()> SeatRev;
  std::function<std::string()> SeatRefusalsJson;  // a JSON array text, or "" when none
  std::function<void(const TJsonValue& acknowledged)> AckSeatRefusals;
  std::function<void(const TJsonValue& locks)> UpdateSeatLocks;
  // Publishes one cloud-signed notice; raises with the reason when the relay refuses it.
  std::function<void(const std::string& receipt, const std::string& signature)> Publish;
  std::function<std::string()> StatsText;
};

// The wake-on-LAN sender's handling of the answer's "pc_wake" member.
using TProbeWolSender = std::function<void(const TJsonValue& commands)>;
// Receives the store's confirmed profile {"confirmed","store","web_origin"} as JSON text.
using TProbeStoreProfile = std::function<void(const std::string& profileJson)>;

struct TNetfeeProbeOptions {
  // The journal folder; empty = the default one below "ProgramData".
  std::filesystem::path JournalRoot;
  // Trusted for the billing API in addition to the system store.
  std::filesystem::path BillingExtraCaFile;
  // The billing settings; when absent they come from the configuration.
  std::optional<TBillingSettings> Billing;
  // The computer name of the gateway id; empty = the platform's ComputerName().
  std::string ComputerName;
  TFileSystem* FileSystem = nullptr;  // null = the real one
};

class TNetfeeProbe {
 public:
  // Copies the configuration (ServerUrl, NetBarId, BackendClientSecret and the billing
  // settings), computes the gateway id and loads the oldest queued execution report, so
  // reports not acknowledged before a restart are sent again. Cloud calls go through
  // `cloud`, which must outlive the probe. Raises EJournalError when the journal folder
  // cannot be determined. The thread is not started.
  TNetfeeProbe(const TOrvaneConfig& config, const TCloudClient& cloud, TNetfeeProbeOptions options = {});
  ~TNetfeeProbe();  // Shutdown and wait for the thread
  TNetfeeProbe(const TNetfeeProbe&) = delete;
  TNetfeeProbe& operator=(const TNetfeeProbe&) = delete;

  void SetNoticeRelay(TProbeNoticeRelay relay) { FNoticeRelay = std::move(relay); }
  void SetWolSender(TProbeWolSender sender) { FWolSender = std::move(sender); }
  void SetOnStoreProfile(TProbeStoreProfile proc) { FOnStoreProfile = std::move(proc); }
  void SetOnLog(TProbeLog log) { FOnLog = std::move(log); }

  void Start();
  // Asks the thread to end; a funds operation in progress stops before its submission.
  void Shutdown();

  // Asks for an early exchange: signals the thread unless the last accepted wake is less
  // than 250 ms old (by TickMs). Returns whether it signalled.
  bool Wake();

  // One exchange with its statistics; true when there is more work (a job was run or a
  // notice published), so the next exchange should follow after 10 ms.
  bool SyncOnce();

  const std::string& GatewayId() const { return FGatewayId; }
  // The reason the last exchange failed; "" after a valid answer.
  const std::string& SyncWhy() const { return FSyncWhy; }
  // The report slots as they stand (tests).
  const std::string& ProbeReport() const { return FReport; }
  const std::string& ExecutionReport() const { return FExecutionReport; }
  const std::string& ReconciliationReport() const { return FReconciliationReport; }
  const std::string& CatalogReport() const { return FCatalogReport; }
  const std::string& TargetReport() const { return FTargetReport; }

  // The detail of a refused reward notice: "id=%d target=%s clock_skew=%ds reason=%s%s"
  // (the reason cut to 120 characters, and a hint to fix the gateway PC's clock when the
  // notice was issued more than 30 s after or 180 s before `nowUnix`), or "id=%d target=%s
  // clock_skew=? reason=%s" when the receipt has no positive "issued_at". `id`, `target`
  // (cut to 64 characters), `clockSkew` and `known` describe the receipt.
  static std::string ReceiptRejectDetail(const std::string& receipt, const std::string& reason, int64_t nowUnix,
                                         int64_t& id, std::string& target, int64_t& clockSkew, bool& known);

 private:
  void Execute();
  // Builds and sends the exchange and processes a valid answer; true when there is more work.
  bool Exchange();
  std::string ExchangeBody(const std::string& nonce);
  // Sets FSyncWhy and returns false when the answer is not valid.
  bool ValidAnswer(const TCloudAnswer& answer, const std::string& nonce, TJsonValue& parsed);
  bool ProcessAnswer(TJsonValue& answer);
  void HandSeatData(const TJsonValue& answer);
  bool PublishRewardNotices(const TJsonValue& answer);
  void NormaliseGrant(TJsonValue& answer);
  void HandleAcknowledgements(const TJsonValue& answer);
  bool RunJobs(const TJsonValue& answer);
  void QueueExecutionReport(const std::string& report);
  void SendProbeProgress(const TJsonValue& job, const TJsonValue& trace);

  void RecordSync(uint64_t elapsedMs);
  void LogOnce(const std::string& event, const std::string& text);
  void LogReceiptRejected(const std::string& receipt, const std::string& reason);
  void Log(const std::string& event, const std::string& computer, const std::string& text);

  const TOrvaneConfig FConfig;
  const TCloudClient& FCloud;
  const std::string FGatewayId;
  TFileSystem& FFs;
  TFundsJournal FJournal;
  TNetfeeOutbox FOutbox;
  TBillingClient FClient;
  TNetfeeChecks FChecks;
  TFundsExecutor FExecutor;

  TProbeNoticeRelay FNoticeRelay;
  TProbeWolSender FWolSender;
  TProbeStoreProfile FOnStoreProfile;
  TProbeLog FOnLog;

  // The thread's own state.
  std::string FReport;  // pending probe result
  std::string FLastProbe;
  uint64_t FReportAt = 0;
  std::string FReconciliationReport;
  std::string FExecutionReport;
  std::string FCatalogReport;
  std::string FTargetReport;
  TJsonValue FNoticeAcks = TJsonValue::Array();
  std::map<std::string, uint64_t> FRejectedAt;
  std::map<std::string, uint64_t> FOnceAt;
  std::string FSyncWhy;
  std::string FFailWhy;
  int32_t FFailStreak = 0, FStatOk = 0, FStatFail = 0, FStatSlow = 0;
  uint64_t FFailSince = 0, FFailLoggedAt = 0, FStatsAt = 0, FStartedAt = 0;
  uint64_t FLatSum = 0, FLatMax = 0;

  std::atomic<uint64_t> FWakeAt{0};  // tick of the last accepted wake; 0 = none
  TWorkerThread FWorker;             // last: joined before the rest goes
};
