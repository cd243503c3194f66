#pragma once
// The notice relay: the gateway's in-memory queue of short cloud-signed messages for the
// seat PCs (store notices for one seat or all seats, net-fee arrival receipts for the seat
// of the credited member), handed to seats through a 20-second long-poll. The same answer
// carries each seat's seat-lock instruction, so a new lock list wakes every waiting seat.
//
// Beside the queue the relay holds the seat state that travels with it: the cloud's
// seat-lock list with its hooks and brand, the seats' refusals of their locks until the
// cloud acknowledges them, and the store of receipts a seat has displayed (kept on disk so
// that no receipt is shown twice, even across restarts). The brand is kept on disk too.
//
// One relay exists per gateway server object. It owns no thread: every method runs on the
// caller's thread under the relay's one lock, which is never held while a waiter sleeps.
// All methods are safe to call from any thread. The log sink is called with that lock
// held, so it must not call back into the relay.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/uJson.h"
#include "core/uMutex.h"
#include "gateway/host/uGatewayLog.h"
#include "gateway/notices/uNoticeErrors.h"
#include "gateway/notices/uNoticeReceipt.h"
#include "gateway/notices/uSeatLocks.h"
#include "gateway/notices/uShownReceipts.h"

// (event, computer, detail); whatever it raises is swallowed.
using TRelayLog = TWorkerComputerLogProc;
// Reports whether the waiting seat's connection is still open.
using TConnectedFunc = std::function<bool()>;
// Calls the given function as soon as the waiting seat's connection is gone, until the
// returned handle is destroyed; null when it cannot.
using TWatchGoneFunc = std::function<std::shared_ptr<void>(std::function<void()>)>;

// A seat's refusal of its lock, held until the cloud acknowledges it.
struct TSeatRefusal {
  std::string Computer;  // trimmed, as the seat sent it
  std::string Token;     // the lock's token
  uint64_t AddedTick = 0;
};

inline constexpr size_t kMaxRelayNotices = 512;
inline constexpr size_t kMaxRelayStoreNotices = 64;
inline constexpr size_t kMaxDeliveryMarks = 8192;
inline constexpr size_t kMaxNoticeItems = 16;
inline constexpr uint64_t kNoticeWaitMs = 20000;
inline constexpr uint64_t kNoticePassMs = 250;
inline constexpr size_t kMaxSeatRefusals = 64;
inline constexpr uint64_t kSeatRefusalLifeMs = 600000;
inline constexpr size_t kMaxSeatSent = 4096;

// The waiter limit for a server that admits `maxConcurrent` connections: a reserve of
// maxConcurrent div 8 (between 3 and 32) is never given to waiters; at least 1.
int NoticeWaiterLimit(int maxConcurrent);

class TNoticeRelay {
 public:
  // `store` is the store code, `secret` the secret shared with the cloud. A fresh stream
  // epoch (a lower-case GUID) is made here.
  TNoticeRelay(std::string store, std::string secret, int maxWaiters);
  // Shuts down and waits until every waiting seat has left (at its next pass).
  ~TNoticeRelay();
  TNoticeRelay(const TNoticeRelay&) = delete;
  TNoticeRelay& operator=(const TNoticeRelay&) = delete;

  void SetOnLog(TRelayLog log);

  // Verifies and queues one cloud-signed notice; returns {"ok","duplicate","id","cursor",
  // "stream_epoch"}. Raises ENoticeReceipt (not acceptable) or ENoticeCapacity (shutting
  // down, queue full); nothing is queued then.
  std::string Publish(const std::string& receipt, const std::string& signature);

  // The long-poll of one seat: returns as soon as something newer than `cursor` exists
  // for `computer` (at once with an empty or outdated `epoch`), after 20 s, at shutdown,
  // or within one 250 ms pass after `connected` (optional) reports false. Returns
  // {"ok", ["seat_lock"], "notices", "direct", "netfee_receipts", "cursor",
  // "stream_epoch"}. Raises ENoticeCapacity when stopped, when all waiter slots are taken
  // or when `peerIP` already waits.
  // With `watchGone` (optional) the seat's leaving is told rather than asked for: the
  // waiter then sleeps until something happens instead of passing every 250 ms, so
  // hundreds of idle seats cost no processor time.
  std::string Wait(const std::string& peerIP, const std::string& computer, const std::string& epoch, int64_t cursor,
                   const TConnectedFunc& connected, const TWatchGoneFunc& watchGone = nullptr);

  // Refuses new notices and waiters and sends every waiter home; Resume reopens.
  void Shutdown();
  void Resume();

  // "notices=%d receipts=%d shown=%d seat_locks=%d seat_rev=%s waiters=%d seat_refusals=%d".
  std::string StatsText();
  std::string Epoch() const { return FEpoch; }

  // Seat locks. Accepts a new list from the cloud (true), or ignores an unchanged or
  // unusable one (false). An accepted list wakes every waiting seat.
  bool UpdateSeatLocks(const TJsonValue& list);
  // The accepted list's revision; empty while none was accepted.
  std::string SeatRev();
  // The seat's "seat_lock" object as JSON; empty while no list was accepted.
  std::string SeatLockJson(const std::string& computer);

  // Refusals. A seat refuses the lock it was given (true when held); a token that is not
  // the seat's current lock is logged and ignored.
  bool AddSeatRefusal(const std::string& computer, const std::string& token);
  // [{"computer","token"},...] of the refusals younger than 10 minutes; empty when none.
  std::string SeatRefusalsJson();
  // Drops the refusals whose tokens the cloud acknowledged (an array of strings; anything
  // else, null for an absent member included, is ignored).
  void AckSeatRefusals(const TJsonValue& acknowledged);

  // State files, set once right after creation: state/seat-brand.json and
  // state/receipt-shown.json in the program folder. Both are loaded here.
  void UseSeatBrandFile(const std::filesystem::path& file);
  void UseShownFile(const std::filesystem::path& file);

  // Shown receipts. The expiry of the queued receipt `key` addressed to `computer`, 0 when
  // there is none.
  int64_t ReceiptExpiry(const std::string& computer, const std::string& key);
  // Records a displayed receipt until `expiry`; false for an invalid key, an expiry not in
  // the future or a full store.
  bool MarkReceiptShown(const std::string& key, int64_t expiry);
  bool ReceiptShown(const std::string& key);

 private:
  // One waiting seat; Gone is set (under the lock) when its connection is seen to close.
  struct TWaiter {
    bool Gone = false;
  };

  void Log(const std::string& event, const std::string& computer, const std::string& detail);
  // Every waiter waits on FChanged with the relay's lock, which it needs anyway to build
  // its answer: one broadcast wakes them all, and the waker is not preempted by each of
  // hundreds of seats in turn as it would be waking them one by one. With or without the
  // lock held.
  void WakeWaiters() { FChanged.SignalAll(); }
  void SeatGone(TWaiter& waiter);
  void PruneLocked(int64_t now) REQUIRES(FLock);
  void PruneNoticesLocked(int64_t now) REQUIRES(FLock);
  void PruneShownLocked(int64_t now) REQUIRES(FLock);
  void RegisterWaiter(const std::string& peerIP, const std::shared_ptr<TWaiter>& waiter);
  void RemoveWaiter(const std::string& peerIP);
  bool HasNewsLocked(const std::string& epoch, int64_t cursor) const REQUIRES(FLock);
  // A wait's answer in two steps: what it needs is picked under the lock (delivery marks
  // and seat-lock log lines included), the JSON is built after the lock is released.
  struct TNoticePick {
    std::shared_ptr<const TJsonValue> Notice;
    std::string Target;
    bool Receipt = false;
  };
  struct TWaitDraft {
    std::optional<TJsonValue> SeatLock;
    std::vector<TNoticePick> Picks;
    int64_t Cursor = 0;
  };
  TWaitDraft DraftLocked(const std::string& computer, const std::string& epoch, int64_t cursor) REQUIRES(FLock);
  std::string WriteWaitAnswer(const TWaitDraft& draft) const;
  void MarkDeliveredLocked(const TRelayNotice& notice, const std::string& computer, bool bootstrap) REQUIRES(FLock);
  bool HasQueuedKeyLocked(const std::string& key) const REQUIRES(FLock);
  size_t StoreNoticeCountLocked() const REQUIRES(FLock);
  // Seat locks (uNoticeRelaySeats).
  int64_t CloudNowLocked(uint64_t tick) const REQUIRES(FLock);
  void AcceptSeatLocksLocked(TSeatLockList list, uint64_t tick) REQUIRES(FLock);
  TJsonValue SeatLockObjectLocked(const std::string& computer, uint64_t tick) const REQUIRES(FLock);
  TJsonValue SeatLockForWaitLocked(const std::string& computer) REQUIRES(FLock);
  void LogSeatLockChangeLocked(const std::string& computer, const std::string& upperName) REQUIRES(FLock);
  void DropOldRefusalsLocked(uint64_t tick) REQUIRES(FLock);

  mutable TMutex FLock;
  TCondVar FWaitersGone;                                 // signalled whenever a waiter leaves
  std::vector<TRelayNotice> FNotices GUARDED_BY(FLock);  // in ascending Sequence
  TCondVar FChanged;                                     // with FLock: the stream changed, or a waiter's seat left
  std::map<std::string, std::shared_ptr<TWaiter>> FWaiters GUARDED_BY(FLock);  // by peer IP
  const std::string FEpoch;
  const std::string FStore;
  const std::string FSecret;
  int64_t FSequence GUARDED_BY(FLock) = 0;
  const int FMaxWaiters;
  bool FStopped GUARDED_BY(FLock) = false;
  std::set<std::string> FDelivered GUARDED_BY(FLock);  // "key|COMPUTER" or "key|*"; only drives logging
  TRelayLog FOnLog;                                    // set before the relay is shared

  bool FSeatKnown GUARDED_BY(FLock) = false;
  std::string FSeatRev GUARDED_BY(FLock);
  std::string FSeatHooksJson GUARDED_BY(FLock);
  TJsonValue FSeatHooks GUARDED_BY(FLock);
  std::string FSeatBrandJson GUARDED_BY(FLock);  // empty while no brand is known
  TJsonValue FSeatBrand GUARDED_BY(FLock);
  std::filesystem::path FSeatBrandFile GUARDED_BY(FLock);
  TSeatLockMap FSeatLocks GUARDED_BY(FLock);
  int64_t FSeatNow GUARDED_BY(FLock) = 0;
  uint64_t FSeatNowTick GUARDED_BY(FLock) = 0;
  std::deque<TSeatRefusal> FSeatRefusals GUARDED_BY(FLock);  // oldest first
  TShownReceipts FShown GUARDED_BY(FLock);
  std::filesystem::path FShownFile GUARDED_BY(FLock);
  std::map<std::string, std::string> FSeatSent GUARDED_BY(FLock);  // upper-cased computer -> token last handed out
};
