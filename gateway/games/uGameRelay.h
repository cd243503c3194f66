#pragma once
// The game record relay: forwards what the seats report about games to the cloud and
// keeps what the cloud cannot take right now.
//
//   Relay              a finished game record is uploaded at once; when the cloud cannot
//                      take it (no answer, 401, 429, 5xx) it goes into the record queue
//                      (queue\games) and the seat hears 202 "notify": true. A local
//                      observation is stored on disk (queue\games\observations) and
//                      uploaded in the background. A flush request asks for the upload of
//                      one member capture's observations now (at most once per 10 s).
//   RelayDiagnostic    one upload of a diagnostic, never queued (uGameDiagnostic.h).
//
// The relay's thread runs a priority pass for every flushed member capture as soon as a
// seat asks, and every 60 s a pass over the record queue (records older than 20 hours are
// dropped unsent) and one over all stored observations. A pass stops at the first
// retryable answer and keeps that file and the rest for the next pass. A file is deleted
// only after a definite answer; a stored observation only while it still holds exactly
// what was uploaded, so a newer version written during the upload survives. No lock is
// held during an upload.
//
// Log events (event, computer, detail): GAME_RECORD_REJECTED, GAME_RECORD_QUEUED (both
// "http=<status>; <first 200 characters of the answer>"), GAME_RECORD_FLUSHED
// ("sent=%d; dropped=%d; left=%d"), GAME_RECORD_FLUSH_ERROR (the failure's message).
//
// Thread safety: Relay, RelayDiagnostic and the counts may be called from any thread.
// Start and Shutdown from the owner's thread. The Run...Pass functions are the thread's
// own steps; a test calls them directly only while the thread is not running.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/uMutex.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/games/uGameFiles.h"
#include "gateway/games/uGameUpload.h"
#include "gateway/host/uGatewayLog.h"
#include "platform/uFileSystem.h"
#include "platform/uWorkerThread.h"

inline constexpr uint32_t kGameRelayCycleMs = 60000;
inline constexpr uint64_t kObservationFlushGapMs = 10000;
inline constexpr size_t kObservationFlushMemory = 4096;
inline constexpr int64_t kGameQueueMaxAgeSeconds = 72000;

inline constexpr const char* kGameRelayNoSecretBody = R"({"ok":false,"error":"网关没有配置后端密钥，不能上报对局"})";
inline constexpr const char* kGameRecordQueuedBody =
    R"({"ok":true,"queued":true,"notify":true,"message":"成绩已进入待核验队列，网络恢复后核对本店对局及活动规则"})";
inline constexpr const char* kObservationFlushInvalidBody =
    R"({"ok":false,"notify":false,"reason_code":"observation_invalid"})";
inline constexpr const char* kObservationFlushQueuedBody =
    R"({"ok":true,"queued":true,"notify":false,"capture_status":"observation_flush_queued"})";
inline constexpr const char* kObservationInvalidBody =
    R"({"ok":false,"capture_status":"rejected","notify":false,"reason_code":"observation_invalid"})";
inline constexpr const char* kObservationQueuedBody =
    R"({"ok":true,"queued":true,"notify":false,"capture_status":"observation_queued"})";
inline constexpr const char* kObservationCacheFullBody =
    R"({"ok":false,"notify":false,"retryable":true,"reason_code":"observation_cache_full"})";

// (event, computer, detail); what it raises is swallowed.
using TGameRelayLog = TWorkerComputerLogProc;

// The status and body the seat is answered with.
struct TGameRelayAnswer {
  int Code = 0;
  std::string Text;
};

class TGameRelay {
 public:
  // `cloud` (which must outlive the relay) calls ServerUrl with BackendClientSecret (`secret` is the same secret; empty
  // means the relay refuses everything with 503). `dir` is the record queue folder,
  // created (owner-only) here; stored observations live in its "observations" folder and
  // are counted here. Raises EOSError when `dir` cannot be created. No thread runs yet.
  TGameRelay(const TCloudClient& cloud, std::string netBarId, std::string secret, std::filesystem::path dir,
             TGameRelayLog log, TFileSystem& fs = DefaultFileSystem());
  ~TGameRelay();  // Shutdown
  TGameRelay(const TGameRelay&) = delete;
  TGameRelay& operator=(const TGameRelay&) = delete;

  // Starts the thread; its first full pass comes one cycle later. Once; not after Shutdown.
  void Start();
  // Ends the thread (after the file it is uploading) and waits for it. Idempotent.
  void Shutdown();
  // The full-pass cycle (60 s); set before Start.
  void SetCycleMs(uint32_t ms) { FCycleMs = ms; }

  // A seat's game record (`recordJson`, an object) from `computer` at `ip` with `mac`.
  // Raises EOSError when a record or an observation cannot be written to disk, and
  // EJsonError when `recordJson` is not JSON.
  TGameRelayAnswer Relay(const std::string& computer, const std::string& ip, const std::string& mac,
                         const std::string& recordJson);
  // A seat's diagnostic, uploaded once; the answer of uGameDiagnostic.h.
  TGameRelayAnswer RelayDiagnostic(const std::string& computer, const std::string& ip, const std::string& mac,
                                   const std::string& diagnosticJson);

  // Files in the record queue; stored observations as last counted.
  size_t QueueCount() const { return FQueue.Count(); }
  size_t ObservationCount() const { return FObservations.Count(); }

  // The thread's steps. Each raises only for file-system failures of listing or deleting.
  void RunRecordQueuePass();
  // Over every stored observation, or only those of the member capture `onlyKey`.
  void RunObservationPass(const std::string* onlyKey);
  // Takes the flushed member captures and runs a restricted pass for each.
  void RunPriorityPass();

 private:
  enum class TObservationOutcome { Done, Kept, StopPass };

  void Execute();
  TGameRelayAnswer RelayFlush(const TGameSeat& seat, const TJsonValue& request);
  TGameRelayAnswer RelayObservation(const TGameSeat& seat, const TJsonValue& observation);
  TGameRelayAnswer RelayRecord(const TGameSeat& seat, const TJsonValue& record);
  TObservationOutcome UploadStoredObservation(const std::string& name, const std::string* onlyKey);
  void Log(const std::string& event, const std::string& computer, const std::string& detail) const;

  const TCloudClient& FCloud;
  const std::string FNetBarId;
  const std::string FSecret;
  const TGameRelayLog FLog;
  std::atomic<uint32_t> FCycleMs{kGameRelayCycleMs};
  TGameRecordQueue FQueue;
  TGameObservationStore FObservations;

  TMutex FFlushLock;
  std::set<std::string> FObservationPriority GUARDED_BY(FFlushLock);
  std::map<std::string, uint64_t> FObservationRequested GUARDED_BY(FFlushLock);  // key -> tick of acceptance

  TWorkerThread FWorker;  // last: joined before the members it uses go
};
