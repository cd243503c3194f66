// The seat state of the notice relay: the cloud's seat-lock list and what each seat was
// last handed, and the seats' refusals of their locks.
#include <algorithm>

#include "core/uClock.h"
#include "core/uText.h"
#include "gateway/notices/uNoticeRelay.h"
#include "gateway/notices/uNoticeTimeText.h"
#include "gateway/notices/uSeatBrand.h"

namespace {

// The check runs before a name is appended, so the text can pass 199 characters by one name and
// its comma; names after that point are left out of the log.
constexpr size_t kMachinesLogChars = 199;

std::string MachinesText(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (CharCount(text) > kMachinesLogChars) break;
    if (!text.empty()) text += ",";
    text += name;
  }
  return text;
}

// Same shape as a lock token: exactly 32 hexadecimal characters. It is checked before the lock is
// taken, so malformed input never touches the shared state.
bool IsRefusalToken(const std::string& token) { return token.size() == 32 && IsHexText(token); }

}  // namespace

// Estimates the cloud's clock as the last accepted "now" plus whole seconds elapsed since that
// list was accepted. For example, FSeatNow 1000, FSeatNowTick 5000 and tick 7500 give 1000 +
// 2500/1000 = 1002. A tick before the anchor counts as no time elapsed, so the subtraction never
// wraps.
int64_t TNoticeRelay::CloudNowLocked(uint64_t tick) const {
  const uint64_t elapsed = tick > FSeatNowTick ? tick - FSeatNowTick : 0;
  return FSeatNow + static_cast<int64_t>(elapsed / 1000);
}

// Returns true only when a new list is accepted. A list whose rev equals the accepted one is
// dropped before parsing. Parsing runs with the lock released, so the rev is checked again once
// the lock is retaken, in case another thread accepted the same rev meanwhile.
bool TNoticeRelay::UpdateSeatLocks(const TJsonValue& list) {
  const std::optional<std::string> rev = list.IsObject() ? SeatLockRev(list) : std::nullopt;
  if (!rev) return false;
  {
    TMutexLock lock(FLock);
    if (FSeatKnown && *rev == FSeatRev) return false;
  }
  std::optional<TSeatLockList> parsed = ParseSeatLockList(list, TickMs());
  if (!parsed) return false;
  TMutexLock lock(FLock);
  if (FSeatKnown && *rev == FSeatRev) return false;
  AcceptSeatLocksLocked(std::move(*parsed), TickMs());
  return true;
}

// The caller holds FLock. Once a list is known, the cloud clock never steps back: list.Now 1000
// against an estimate of 1003 keeps 1003.
void TNoticeRelay::AcceptSeatLocksLocked(TSeatLockList list, uint64_t tick) {
  int64_t now = list.Now;
  if (FSeatKnown) now = std::max(now, CloudNowLocked(tick));
  // A repeated list must not restart a confirmation period that is already running.
  for (auto& [name, entry] : list.Entries) {
    // An entry matches the old one only by token (any case) and by whether it has a check. A
    // changed token, or a check that appears or disappears, takes the new list's values.
    const auto old = FSeatLocks.find(name);
    if (old == FSeatLocks.end() || !EqualsIgnoreCase(old->second.Token, entry.Token) ||
        old->second.HasCheck != entry.HasCheck)
      continue;
    entry.CheckDeadline = old->second.CheckDeadline;
    // PaidTick is carried over only when both old and new entries are booked. This keeps
    // booked_ago counting from the first anchor instead of from each list's second-rounded
    // recomputation.
    if (old->second.HasBooked && entry.HasBooked) entry.PaidTick = old->second.PaidTick;
  }
  // Entries are replaced wholesale, so a seat absent from the new list loses its lock.
  FSeatLocks = std::move(list.Entries);
  FSeatRev = list.Rev;
  FSeatHooks = std::move(list.Hooks);
  FSeatHooksJson = WriteJson(FSeatHooks);
  // A list without a "brand" keeps the previous brand. The brand file is rewritten only when the
  // brand's JSON text changes.
  if (list.Brand) {
    std::string brandJson = WriteJson(*list.Brand);
    if (brandJson != FSeatBrandJson) {
      FSeatBrandJson = std::move(brandJson);
      FSeatBrand = std::move(*list.Brand);
      if (!FSeatBrandFile.empty()) SaveSeatBrandFile(FSeatBrandFile, FSeatBrandJson);
    }
  }
  // These two fields are the anchor CloudNowLocked measures from.
  FSeatNow = now;
  FSeatNowTick = tick;
  FSeatKnown = true;
  // The sequence is bumped and waiters are woken only after every field above is set.
  ++FSequence;
  WakeWaiters();
  Log("SEAT_LOCKS_UPDATED", "",
      "rev=" + CutChars(FSeatRev, 16) + " count=" + std::to_string(FSeatLocks.size()) + " machines=[" +
          MachinesText(list.Names) + "]");
}

std::string TNoticeRelay::SeatRev() {
  TMutexLock lock(FLock);
  return FSeatKnown ? FSeatRev : std::string();
}

// Looks up the seat by trimmed, ASCII upper-cased name, the same form ParseSeatLockList uses for
// keys. The brand is passed only when its JSON is non-empty, which means a brand was loaded or
// received.
TJsonValue TNoticeRelay::SeatLockObjectLocked(const std::string& computer, uint64_t tick) const {
  const auto entry = FSeatLocks.find(UpperAscii(Trim(computer)));
  return SeatLockObject(FSeatRev, CloudNowLocked(tick), FSeatHooks, FSeatBrandJson.empty() ? nullptr : &FSeatBrand,
                        entry == FSeatLocks.end() ? nullptr : &entry->second, tick);
}

// Returns an empty string before the first accepted list, unlike a known list with no lock for
// this seat, which yields "lock": null.
std::string TNoticeRelay::SeatLockJson(const std::string& computer) {
  TMutexLock lock(FLock);
  if (!FSeatKnown) return {};
  return WriteJson(SeatLockObjectLocked(computer, TickMs()));
}

TJsonValue TNoticeRelay::SeatLockForWaitLocked(const std::string& computer) {
  const std::string seat = Trim(computer);
  // An empty seat name skips the change log but still gets the shared fields.
  if (!seat.empty()) LogSeatLockChangeLocked(seat, UpperAscii(seat));
  return SeatLockObjectLocked(seat, TickMs());
}

// Compares the seat's current token with the last token recorded as sent to it, ignoring case, and
// logs only a change. Only the first 8 token characters reach the log. When FSeatSent holds
// kMaxSeatSent names, a new seat is not recorded, so its previous token stays empty on every call.
void TNoticeRelay::LogSeatLockChangeLocked(const std::string& seat, const std::string& upperName) {
  const auto entry = FSeatLocks.find(upperName);
  const std::string current = entry == FSeatLocks.end() ? std::string() : entry->second.Token;
  const auto sent = FSeatSent.find(upperName);
  const std::string previous = sent == FSeatSent.end() ? std::string() : sent->second;
  if (EqualsIgnoreCase(current, previous)) return;
  if (!current.empty()) {
    const TSeatLockEntry& lock = entry->second;
    Log("SEAT_LOCK_SENT", seat,
        "token=" + current.substr(0, 8) + " until=" + LocalClockTime(lock.UntilAt) +
            " check=" + (SeatLockChecking(lock, TickMs()) ? "确认期内" : "否") +
            " booked_offline=" + (lock.HasBooked ? "是" : "否"));
  } else {
    Log("SEAT_LOCK_CLEARED", seat, "token=" + previous.substr(0, 8));
  }
  if (sent != FSeatSent.end())
    sent->second = current;
  else if (FSeatSent.size() < kMaxSeatSent)
    FSeatSent.emplace(upperName, current);
}

// The seat name is accepted under the same rules as in a lock item: 1 to 64 printable characters.
// A refusal counts only when its token equals the lock the seat currently holds. A token already
// queued for any seat returns true without a second entry.
bool TNoticeRelay::AddSeatRefusal(const std::string& computer, const std::string& token) {
  const std::string seat = Trim(computer);
  const size_t seatChars = CharCount(seat);
  if (seatChars < 1 || seatChars > 64 || !IsPrintableText(seat) || !IsRefusalToken(token)) return false;
  TMutexLock lock(FLock);
  const auto entry = FSeatKnown ? FSeatLocks.find(UpperAscii(seat)) : FSeatLocks.end();
  if (entry == FSeatLocks.end() || !EqualsIgnoreCase(entry->second.Token, token)) {
    Log("SEAT_REFUSAL_IGNORED", seat, "token=" + token.substr(0, 8) + " reason=不是网关此刻发给这台机器的锁");
    return false;
  }
  const bool held = std::any_of(FSeatRefusals.begin(), FSeatRefusals.end(),
                                [&](const TSeatRefusal& r) { return EqualsIgnoreCase(r.Token, token); });
  if (held) return true;
  // When the queue is full, the oldest refusal is dropped to make room.
  if (FSeatRefusals.size() >= kMaxSeatRefusals) FSeatRefusals.pop_front();
  // The entry stores the lock's own token spelling, not the caller's casing.
  FSeatRefusals.push_back({seat, entry->second.Token, TickMs()});
  Log("SEAT_REFUSAL_RECEIVED", seat, "token=" + token.substr(0, 8) + " 点购端确认有人在用，拒锁；随每秒同步报云端");
  return true;
}

void TNoticeRelay::DropOldRefusalsLocked(uint64_t tick) {
  std::erase_if(FSeatRefusals, [tick](const TSeatRefusal& r) {
    // An entry is removed only once the tick has passed its AddedTick by more than
    // kSeatRefusalLifeMs; a tick at or before AddedTick keeps it.
    return tick > r.AddedTick && tick - r.AddedTick > kSeatRefusalLifeMs;
  });
}

// Expired refusals are pruned first, and an empty string means none is left. Listed refusals stay
// queued until acknowledged or expired.
std::string TNoticeRelay::SeatRefusalsJson() {
  TMutexLock lock(FLock);
  DropOldRefusalsLocked(TickMs());
  if (FSeatRefusals.empty()) return {};
  TJsonValue refusals = TJsonValue::Array();
  for (const TSeatRefusal& refusal : FSeatRefusals) {
    TJsonValue item = TJsonValue::Object();
    item.Add("computer", TJsonValue::String(refusal.Computer));
    item.Add("token", TJsonValue::String(refusal.Token));
    refusals.Push(std::move(item));
  }
  return WriteJson(refusals);
}

// Input that is not an array is ignored, and non-string elements are skipped. Each string removes
// every queued refusal with that token, ignoring case.
void TNoticeRelay::AckSeatRefusals(const TJsonValue& acknowledged) {
  if (!acknowledged.IsArray()) return;
  TMutexLock lock(FLock);
  for (const TJsonValue& element : acknowledged.Items()) {
    const std::optional<std::string> token = element.AsString();
    if (!token) continue;
    for (auto refusal = FSeatRefusals.begin(); refusal != FSeatRefusals.end();) {
      if (!EqualsIgnoreCase(refusal->Token, *token)) {
        ++refusal;
        continue;
      }
      Log("SEAT_REFUSAL_ACKED", refusal->Computer,
          "token=" + refusal->Token.substr(0, 8) + " 云端已确认（取消并退款）");
      refusal = FSeatRefusals.erase(refusal);
    }
  }
}

// The file is read before the lock is taken. The stored path also makes later accepted brands save
// there. An empty load leaves an empty brand, which SeatLockObjectLocked then omits.
void TNoticeRelay::UseSeatBrandFile(const std::filesystem::path& file) {
  std::string setAside;
  std::string brandJson = LoadSeatBrandFile(file, &setAside);
  if (!setAside.empty()) Log("STATE_FILE_SET_ASIDE", "", setAside);
  TMutexLock lock(FLock);
  FSeatBrandFile = file;
  FSeatBrandJson = std::move(brandJson);
  FSeatBrand = FSeatBrandJson.empty() ? TJsonValue() : ParseJson(FSeatBrandJson);
}
