/*
 * Takes game requests from seats and uploads them to the cloud, with a worker thread retrying what
 * could not be delivered. Relay dispatches on "kind". A flush marks one member key as priority and
 * wakes the worker. An observation is validated and stored by record id. Anything else is uploaded
 * at once and queued when the result is not final. The worker runs a priority pass on every wake,
 * and a full pass over the queue and the observation store once per cycle. Flush bookkeeping is
 * shared between the request threads and the worker under FFlushLock; no lock is held during
 * uploads.
 */
#include "gateway/games/uGameRelay.h"

#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "core/uClock.h"
#include "core/uText.h"
#include "gateway/games/uGameDiagnostic.h"
#include "gateway/games/uGameObservation.h"

namespace fs = std::filesystem;

namespace {

// This caps the cloud answer text copied into log details.
constexpr size_t kLoggedAnswerChars = 200;

std::string HttpDetail(const TGameUploadResult& result) {
  return "http=" + std::to_string(result.Status) + "; " + CutChars(result.Text, kLoggedAnswerChars);
}

// The cloud stored the observation: {"ok":true,"capture_status":"observation_stored",
// "observation_id":<number ≥ 1>}.
bool IsObservationStored(const std::string& text) {
  const std::optional<TJsonValue> answer = TryParseJson(text);
  if (!answer || !answer->IsObject()) return false;
  const TJsonValue* id = answer->Find("observation_id");
  const std::optional<std::string> idText = id ? id->NumberText() : std::nullopt;
  // The id must be a number whose text reads as at least 1, so "0" fails and "2" passes. "ok" must
  // be literally true.
  return answer->GetBoolean("ok") == true && answer->GetString("capture_status") == "observation_stored" && idText &&
         std::strtod(idText->c_str(), nullptr) >= 1;
}

}  // namespace

TGameRelay::TGameRelay(const TCloudClient& cloud, std::string netBarId, std::string secret, fs::path dir,
                       TGameRelayLog log, TFileSystem& fs)
    : FCloud(cloud),
      FNetBarId(std::move(netBarId)),
      FSecret(std::move(secret)),
      FLog(std::move(log)),
      FQueue(dir, fs),
      FObservations(dir / kGameObservationFolder, fs) {}

// The worker is stopped before the members are destroyed, because Execute uses the stores, the
// cloud and the log.
TGameRelay::~TGameRelay() { Shutdown(); }

void TGameRelay::Start() {
  FWorker.Start([this] { Execute(); });
}

void TGameRelay::Shutdown() { FWorker.Shutdown(); }

void TGameRelay::Log(const std::string& event, const std::string& computer, const std::string& detail) const {
  // Exceptions from the callback are swallowed so that logging can never abort a request or a
  // pass.
  if (!FLog) return;
  try {
    FLog(event, computer, detail);
  } catch (...) {
  }
}

// ---- seat requests ----

TGameRelayAnswer TGameRelay::Relay(const std::string& computer, const std::string& ip, const std::string& mac,
                                   const std::string& recordJson) {
  // Without a secret, every seat request is refused before its body is parsed.
  if (FSecret.empty()) return {503, kGameRelayNoSecretBody};
  const TJsonValue record = ParseJson(recordJson);
  const TGameSeat seat{computer, ip, mac};
  const std::optional<std::string> kind = record.GetString("kind");
  if (kind == kObservationFlushKind) return RelayFlush(seat, record);
  if (kind == kObservationKind) return RelayObservation(seat, record);
  // Any other "kind", or none at all, is treated as an ordinary game record.
  return RelayRecord(seat, record);
}

TGameRelayAnswer TGameRelay::RelayFlush(const TGameSeat& seat, const TJsonValue& request) {
  if (!IsValidObservationFlush(request)) return {422, kObservationFlushInvalidBody};
  const std::string key = ObservationKey(seat.Computer, seat.IP, seat.Mac, request);
  const uint64_t now = TickMs();
  {
    TMutexLock lock(FFlushLock);
    const auto last = FObservationRequested.find(key);
    // A repeat flush for the same key inside the gap is acknowledged without being queued again.
    // The unsigned tick difference keeps the comparison in range.
    if (last != FObservationRequested.end() && now - last->second < kObservationFlushGapMs)
      return {202, kObservationFlushQueuedBody};
    // The whole map is cleared once it reaches its limit. This bounds memory but forgets every
    // throttle at once.
    if (FObservationRequested.size() >= kObservationFlushMemory) FObservationRequested.clear();
    FObservationRequested[key] = now;
    // The set collapses repeated keys until the worker swaps it out.
    FObservationPriority.insert(key);
  }
  FWorker.Wake();
  return {202, kObservationFlushQueuedBody};
}

TGameRelayAnswer TGameRelay::RelayObservation(const TGameSeat& seat, const TJsonValue& observation) {
  if (!IsValidObservation(observation, UnixNow())) return {422, kObservationInvalidBody};
  const std::string id =
      ObservationRecordId(ObservationKey(seat.Computer, seat.IP, seat.Mac, observation), observation);
  // Kept and Stored are both answered 202; only Full is refused. An EOSError from Store propagates
  // to the caller.
  if (FObservations.Store(seat, id, observation) == TGameObservationStore::TStoreResult::Full)
    return {503, kObservationCacheFullBody};
  return {202, kObservationQueuedBody};
}

TGameRelayAnswer TGameRelay::RelayRecord(const TGameSeat& seat, const TJsonValue& record) {
  TGameUploadResult result = UploadGamePayload(FCloud, FNetBarId, seat, TGameUploadKind::Record, record);
  // A final answer goes back to the seat unchanged, and failures are logged. A non-final result is
  // queued only for an object, since a stored file needs a record object to parse back.
  if (result.Final) {
    if (!result.IsSuccess()) Log("GAME_RECORD_REJECTED", seat.Computer, HttpDetail(result));
    return {result.Status, std::move(result.Text)};
  }
  if (record.IsObject()) FQueue.Append(seat, record);
  Log("GAME_RECORD_QUEUED", seat.Computer, HttpDetail(result));
  return {202, kGameRecordQueuedBody};
}

TGameRelayAnswer TGameRelay::RelayDiagnostic(const std::string& computer, const std::string& ip, const std::string& mac,
                                             const std::string& diagnosticJson) {
  if (FSecret.empty()) return {503, kDiagnosticNoSecretBody};
  std::optional<TJsonValue> diagnostic;
  // A body over the size limit is not parsed and falls through to 422.
  if (diagnosticJson.size() <= kDiagnosticMaxBytes) diagnostic = TryParseJson(diagnosticJson);
  if (!diagnostic || !IsValidDiagnostic(*diagnostic, UnixNow())) return {422, kDiagnosticInvalidBody};
  const TGameUploadResult result =
      UploadGamePayload(FCloud, FNetBarId, {computer, ip, mac}, TGameUploadKind::Diagnostic, *diagnostic);
  const TDiagnosticAnswer answer = MapDiagnosticAnswer(result.Status, result.Text);
  return {answer.Status, answer.Body};
}

// ---- the thread ----

void TGameRelay::Execute() {
  uint64_t last = TickMs();
  for (;;) {
    const uint64_t elapsed = TickMs() - last;
    const uint32_t cycle = FCycleMs.load();
    // The wait lasts only for what remains of the cycle, and FCycleMs is re-read on each turn. A
    // false return means shutdown. For example, with a 60000 ms cycle and a wake after 20000 ms,
    // only the priority pass runs and the next wait is 40000 ms.
    if (!FWorker.WaitForWake(elapsed >= cycle ? 0 : static_cast<uint32_t>(cycle - elapsed))) return;
    try {
      RunPriorityPass();
    } catch (const std::exception& e) {
      Log("GAME_RECORD_FLUSH_ERROR", "", e.what());
    }
    if (TickMs() - last < cycle) continue;
    const uint64_t passStart = TickMs();
    try {
      RunRecordQueuePass();
      RunObservationPass(nullptr);
    } catch (const std::exception& e) {
      Log("GAME_RECORD_FLUSH_ERROR", "", e.what());
    }
    // The cycle is measured from the start of one full pass to the start of the next.
    last = passStart;
  }
}

void TGameRelay::RunPriorityPass() {
  std::set<std::string> keys;
  {
    TMutexLock lock(FFlushLock);
    // The set is swapped out under the lock so that uploads run without it. Flushes arriving
    // meanwhile collect for the next pass.
    keys.swap(FObservationPriority);
  }
  for (const std::string& key : keys) {
    if (FWorker.Stopping()) return;
    RunObservationPass(&key);
  }
}

void TGameRelay::RunRecordQueuePass() {
  int sent = 0, dropped = 0;
  const int64_t now = UnixNow();
  for (const std::string& name : FQueue.FileNames()) {
    if (FWorker.Stopping()) break;
    bool wasSent = false;
    try {
      const std::optional<std::string> text = FQueue.Read(name);
      if (!text) continue;
      const std::optional<TGameStoredRecord> stored = ParseGameStoredFile(*text);
      // An unparsable or too-old file is removed without being sent and counted as dropped.
      if (stored && now - stored->QueuedAt <= kGameQueueMaxAgeSeconds) {
        const TGameUploadResult result =
            UploadGamePayload(FCloud, FNetBarId, stored->Seat, TGameUploadKind::Record, stored->Record);
        // A non-final result ends the pass and leaves this file and every newer one for the next
        // cycle, which keeps oldest-first order. A final rejection is deleted and counted as
        // dropped.
        if (!result.Final) break;
        wasSent = result.IsSuccess();
      }
    } catch (const std::exception&) {
      // an unreadable file counts as dropped
    }
    // An exception from Remove leaves the loop and ends the pass in Execute's handler.
    FQueue.Remove(name);
    ++(wasSent ? sent : dropped);
  }
  if (sent + dropped > 0)
    Log("GAME_RECORD_FLUSHED", "",
        "sent=" + std::to_string(sent) + "; dropped=" + std::to_string(dropped) +
            "; left=" + std::to_string(FQueue.Count()));
}

void TGameRelay::RunObservationPass(const std::string* onlyKey) {
  // The listing is a snapshot, so files stored after it wait for the next pass.
  for (const std::string& name : FObservations.FileNames()) {
    if (FWorker.Stopping()) return;
    if (UploadStoredObservation(name, onlyKey) == TObservationOutcome::StopPass) return;
  }
}

TGameRelay::TObservationOutcome TGameRelay::UploadStoredObservation(const std::string& name,
                                                                    const std::string* onlyKey) {
  const std::optional<std::string> text = FObservations.Read(name);
  if (!text) return TObservationOutcome::Kept;
  const std::optional<TGameStoredRecord> stored = ParseGameStoredFile(*text);
  // Validation uses the current time, so an observation that has aged past the 35-day window is
  // discarded here.
  if (!stored || !IsValidObservation(stored->Record, UnixNow())) {
    FObservations.RemoveIfUnchanged(name, *text);
    return TObservationOutcome::Done;
  }
  // In a priority pass, files of other keys are left untouched for the full pass.
  if (onlyKey && ObservationKey(stored->Seat.Computer, stored->Seat.IP, stored->Seat.Mac, stored->Record) != *onlyKey)
    return TObservationOutcome::Kept;
  const TGameUploadResult result =
      UploadGamePayload(FCloud, FNetBarId, stored->Seat, TGameUploadKind::Record, stored->Record);
  if (!result.Final) return TObservationOutcome::StopPass;
  // A success status whose body does not confirm storage stops the pass and keeps the file. A
  // final rejection falls through and is deleted.
  if (result.IsSuccess() && !IsObservationStored(result.Text)) return TObservationOutcome::StopPass;
  // The conditional delete keeps a later-ending version stored during the upload, which is then
  // sent in a later pass.
  FObservations.RemoveIfUnchanged(name, *text);
  return TObservationOutcome::Done;
}
