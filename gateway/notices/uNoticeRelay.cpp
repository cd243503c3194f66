/*
 * Implements the relay's queue and long-poll. Publish checks a receipt without the lock, then
 * under the lock prunes, answers duplicates by key and applies the queue limits before giving out
 * the next sequence. Wait registers one waiter per peer IP and sleeps on FChanged until the epoch
 * or sequence moves, its seat leaves, the deadline passes or the relay stops. It then picks the
 * seat's notices under the lock and writes the JSON after releasing it. FDelivered marks only
 * drive log lines, while FShown entries keep displayed receipts out of answers.
 */
#include "gateway/notices/uNoticeRelay.h"

#include <algorithm>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/notices/uNoticeTimeText.h"

namespace {

bool IsReceiptNoticeKey(const std::string& key) { return key.rfind("nf", 0) == 0; }

std::string QueuedLogDetail(const TCheckedNotice& checked) {
  const TRelayNotice& notice = checked.Notice;
  if (checked.IsReceipt)
    return "key=" + notice.Key + " kind=到帐提示 source=" + checked.Source + " target=" + notice.Target +
           " expires=" + LocalMonthDayMinute(notice.ExpiresAt);
  return "key=" + notice.Key + " kind=门店通知 target=" + (notice.Target.empty() ? "全部" : notice.Target) +
         " mode=" + checked.Mode;
}

}  // namespace

// Example: 100 connections keep clamp(12,3,32) = 12 in reserve, leaving 88 waiters. 10 connections
// keep 3, leaving 7. 2 connections would give -1, which is raised to 1.
int NoticeWaiterLimit(int maxConcurrent) { return std::max(1, maxConcurrent - std::clamp(maxConcurrent / 8, 3, 32)); }

TNoticeRelay::TNoticeRelay(std::string store, std::string secret, int maxWaiters)
    : FEpoch(NewGuid()), FStore(std::move(store)), FSecret(std::move(secret)), FMaxWaiters(maxWaiters) {}

// Waiters still use this object on their own threads, so the destructor blocks until each one has
// called RemoveWaiter.
TNoticeRelay::~TNoticeRelay() {
  Shutdown();
  TMutexLock lock(FLock);
  while (!FWaiters.empty()) FWaitersGone.Wait(FLock);
}

void TNoticeRelay::SetOnLog(TRelayLog log) {
  TMutexLock lock(FLock);
  FOnLog = std::move(log);
}

void TNoticeRelay::Log(const std::string& event, const std::string& computer, const std::string& detail) {
  try {
    if (FOnLog) FOnLog(event, computer, detail);
  } catch (...) {
  }
}

std::string TNoticeRelay::Publish(const std::string& receipt, const std::string& signature) {
  // The receipt check runs before the lock is taken, so a slow or refused receipt never holds up
  // the waiting seats.
  TCheckedNotice checked = CheckNoticeReceipt(receipt, signature, FSecret, FStore, UnixNow());
  bool duplicate = false;
  int64_t cursor = 0;
  {
    TMutexLock lock(FLock);
    if (FStopped) throw ENoticeCapacity("通知通道正在关闭");
    PruneLocked(UnixNow());
    // A duplicate still answers ok, with duplicate=true and the current cursor, so a sender that
    // retries gets no error and nothing is queued twice.
    duplicate = HasQueuedKeyLocked(checked.Notice.Key);
    if (!duplicate) {
      // Both limits apply only to new keys: 512 notices in all, of which at most 64 may be store
      // notices.
      if (FNotices.size() >= kMaxRelayNotices ||
          (!checked.IsReceipt && StoreNoticeCountLocked() >= kMaxRelayStoreNotices))
        throw ENoticeCapacity("通知队列已满，请使用兼容补收");
      checked.Notice.Sequence = ++FSequence;
      FNotices.push_back(checked.Notice);
    }
    cursor = FSequence;
  }
  if (!duplicate) {
    WakeWaiters();  // with the lock released, so that the first seats woken find it free
    Log("NOTICE_QUEUED", checked.Notice.Target, QueuedLogDetail(checked));
  }
  TJsonValue answer = TJsonValue::Object();
  answer.Add("ok", TJsonValue::Boolean(true));
  answer.Add("duplicate", TJsonValue::Boolean(duplicate));
  answer.Add("id", TJsonValue::Int(checked.Notice.Id));
  answer.Add("cursor", TJsonValue::Int(cursor));
  answer.Add("stream_epoch", TJsonValue::String(FEpoch));
  return WriteJson(answer);
}

bool TNoticeRelay::HasQueuedKeyLocked(const std::string& key) const {
  return std::any_of(FNotices.begin(), FNotices.end(), [&](const TRelayNotice& n) { return n.Key == key; });
}

size_t TNoticeRelay::StoreNoticeCountLocked() const {
  return static_cast<size_t>(std::count_if(FNotices.begin(), FNotices.end(),
                                           [](const TRelayNotice& n) { return !IsReceiptNoticeKey(n.Key); }));
}

void TNoticeRelay::PruneLocked(int64_t now) {
  PruneNoticesLocked(now);
  PruneShownLocked(now);
}

// The loop walks backwards, so erasing index i leaves the lower, unvisited indices in place. The
// marks of a notice sit next to each other in the ordered set, starting at lower_bound("key|").
// The trailing "|" keeps nf1 from also taking nf12's marks.
void TNoticeRelay::PruneNoticesLocked(int64_t now) {
  for (size_t i = FNotices.size(); i-- > 0;) {
    const TRelayNotice& notice = FNotices[i];
    if (now < notice.ExpiresAt) continue;
    const std::string prefix = notice.Key + "|";
    if (IsReceiptNoticeKey(notice.Key) && !FShown.count(notice.Key)) {
      const bool sent = FDelivered.count(prefix + UpperAscii(notice.Target)) > 0;
      Log("NOTICE_EXPIRED_UNSHOWN", notice.Target, "key=" + notice.Key + " sent=" + (sent ? "yes" : "no"));
    }
    auto mark = FDelivered.lower_bound(prefix);
    while (mark != FDelivered.end() && mark->compare(0, prefix.size(), prefix) == 0) mark = FDelivered.erase(mark);
    FNotices.erase(FNotices.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void TNoticeRelay::PruneShownLocked(int64_t now) {
  const size_t removed = std::erase_if(FShown, [now](const auto& entry) { return entry.second <= now; });
  if (removed > 0 && !FShownFile.empty()) SaveShownReceipts(FShownFile, FShown);
}

// A second wait from the same peer IP is refused rather than replacing the first. A negative limit
// counts as 0.
void TNoticeRelay::RegisterWaiter(const std::string& peerIP, const std::shared_ptr<TWaiter>& waiter) {
  TMutexLock lock(FLock);
  if (FStopped || FWaiters.size() >= static_cast<size_t>(std::max(FMaxWaiters, 0)) || FWaiters.count(peerIP))
    throw ENoticeCapacity("实时通知等待槽已满，请稍后重连");
  FWaiters.emplace(peerIP, waiter);
}

void TNoticeRelay::RemoveWaiter(const std::string& peerIP) {
  TMutexLock lock(FLock);
  FWaiters.erase(peerIP);
  // Notified under the lock: the destructor may free the relay as soon as it can lock.
  FWaitersGone.SignalAll();
}

void TNoticeRelay::SeatGone(TWaiter& waiter) {
  TMutexLock lock(FLock);
  waiter.Gone = true;
  FChanged.SignalAll();
}

std::string TNoticeRelay::Wait(const std::string& peerIP, const std::string& computer, const std::string& epoch,
                               int64_t cursor, const TConnectedFunc& connected, const TWatchGoneFunc& watchGone) {
  // The deadline is fixed before the waiter becomes visible to others.
  const uint64_t deadline = TickMs() + kNoticeWaitMs;
  const auto waiter = std::make_shared<TWaiter>();
  RegisterWaiter(peerIP, waiter);
  // Leaving is the waiter's last touch of the relay (the destructor waits for it): after
  // the answer is written and the watch below is dropped.
  struct TLeave {
    TNoticeRelay& Relay;
    const std::string& PeerIP;
    ~TLeave() { Relay.RemoveWaiter(PeerIP); }
  } leave{*this, peerIP};
  // Taken and dropped outside the lock: the watch calls back under its own lock.
  const std::shared_ptr<void> goneWatch = watchGone ? watchGone([this, waiter] { SeatGone(*waiter); }) : nullptr;
  // With a gone watch, the seat's leaving wakes the waiter, so it may sleep the whole remaining
  // time. Without one it wakes every 250 ms to ask connected().
  const uint64_t passMs = goneWatch ? kNoticeWaitMs : kNoticePassMs;

  TWaitDraft draft;
  {
    TMutexLock lock(FLock);
    for (;;) {
      const uint64_t now = TickMs();
      if (HasNewsLocked(epoch, cursor) || waiter->Gone || now >= deadline || (connected && !connected())) break;
      const uint64_t rest = deadline - now;
      // rest can exceed 20 s only when TickMs now reads lower than at the start, and then each
      // sleep is 1 ms. Example: with 1200 ms left it sleeps 250 ms without a watch and 1200 ms
      // with one.
      FChanged.WaitFor(FLock, uint32_t(rest > kNoticeWaitMs ? 1 : std::min(rest, passMs)));
    }
    draft = DraftLocked(computer, epoch, cursor);
  }
  return WriteWaitAnswer(draft);
}

// A mismatched or empty epoch counts as news, and so does any cursor other than FSequence, a
// larger one included. A stop counts as news too.
bool TNoticeRelay::HasNewsLocked(const std::string& epoch, int64_t cursor) const {
  return epoch != FEpoch || cursor != FSequence || FStopped;
}

TNoticeRelay::TWaitDraft TNoticeRelay::DraftLocked(const std::string& computer, const std::string& epoch,
                                                   int64_t cursor) {
  // On bootstrap the seat's cursor belongs to another stream, so every live notice for the seat is
  // picked again. Displayed receipts are still left out.
  const bool bootstrap = epoch != FEpoch;
  PruneLocked(UnixNow());
  TWaitDraft draft;
  if (FSeatKnown) draft.SeatLock = SeatLockForWaitLocked(computer);
  const std::string seat = Trim(computer);
  draft.Cursor = FSequence;
  for (const TRelayNotice& notice : FNotices) {
    if (!bootstrap && notice.Sequence <= cursor) continue;
    if (!notice.Target.empty() && !EqualsIgnoreCase(notice.Target, seat)) continue;
    if (FShown.count(notice.Key)) continue;
    MarkDeliveredLocked(notice, seat, bootstrap);
    draft.Picks.push_back({notice.Notice, notice.Target, IsReceiptNoticeKey(notice.Key)});
    // At 16 picks the cursor stops at the last notice taken. The seat's next wait then sees a
    // cursor below FSequence and returns at once with the rest.
    if (draft.Picks.size() == kMaxNoticeItems) {
      draft.Cursor = notice.Sequence;
      break;
    }
  }
  return draft;
}

// Each item is a copy of the shared object, so adding "to" leaves the queued notice unchanged.
// Targeted items go to "netfee_receipts" or "direct" according to their key.
std::string TNoticeRelay::WriteWaitAnswer(const TWaitDraft& draft) const {
  TJsonValue answer = TJsonValue::Object();
  answer.Add("ok", TJsonValue::Boolean(true));
  if (draft.SeatLock) answer.Add("seat_lock", *draft.SeatLock);
  TJsonValue notices = TJsonValue::Array(), direct = TJsonValue::Array(), receipts = TJsonValue::Array();
  for (const TNoticePick& pick : draft.Picks) {
    TJsonValue item = *pick.Notice;
    if (pick.Target.empty()) {
      notices.Push(std::move(item));
      continue;
    }
    TJsonValue to = TJsonValue::Array();
    to.Push(TJsonValue::String(pick.Target));
    item.Add("to", std::move(to));
    (pick.Receipt ? receipts : direct).Push(std::move(item));
  }
  answer.Add("notices", std::move(notices));
  answer.Add("direct", std::move(direct));
  answer.Add("netfee_receipts", std::move(receipts));
  answer.Add("cursor", TJsonValue::Int(draft.Cursor));
  answer.Add("stream_epoch", TJsonValue::String(FEpoch));
  return WriteJson(answer);
}

// A broadcast gets the single mark "key|*", so NOTICE_SENT is logged only for the first seat that
// receives it. Once 8192 marks exist, later deliveries are neither marked nor logged, but they are
// still sent.
void TNoticeRelay::MarkDeliveredLocked(const TRelayNotice& notice, const std::string& seat, bool bootstrap) {
  const bool targeted = !notice.Target.empty();
  const std::string mark = notice.Key + "|" + (targeted ? UpperAscii(seat) : std::string("*"));
  if (FDelivered.count(mark) || FDelivered.size() >= kMaxDeliveryMarks) return;
  FDelivered.insert(mark);
  const std::string to = targeted ? seat : "全部（第一台 " + seat + "）";
  Log("NOTICE_SENT", targeted ? seat : std::string(),
      "key=" + notice.Key + " to=" + to + " bootstrap=" + (bootstrap ? "1" : "0"));
}

// Woken waiters find FStopped in HasNewsLocked and return. Publish and Wait are refused until
// Resume clears the flag.
void TNoticeRelay::Shutdown() {
  TMutexLock lock(FLock);
  FStopped = true;
  WakeWaiters();
}

void TNoticeRelay::Resume() {
  TMutexLock lock(FLock);
  FStopped = false;
}

std::string TNoticeRelay::StatsText() {
  TMutexLock lock(FLock);
  const size_t storeNotices = StoreNoticeCountLocked();
  return "notices=" + std::to_string(storeNotices) + " receipts=" + std::to_string(FNotices.size() - storeNotices) +
         " shown=" + std::to_string(FShown.size()) + " seat_locks=" + std::to_string(FSeatLocks.size()) +
         " seat_rev=" + CutChars(FSeatRev, 12) + " waiters=" + std::to_string(FWaiters.size()) +
         " seat_refusals=" + std::to_string(FSeatRefusals.size());
}
