/*
 * Turns the cloud's seat-lock list into a map of locks keyed by upper-cased computer name, and
 * renders one seat's view of it. Cloud Unix times are turned into local millisecond ticks at parse
 * time by taking their offset from the list's "now", so deadlines then run on the local clock.
 * Hooks and brand are reduced to fixed shapes. ParseSeatLockList produces what the relay stores,
 * and SeatLockObject and SeatLockChecking read it back at a later tick.
 */
#include "gateway/notices/uSeatLocks.h"

#include <algorithm>
#include <limits>

#include "core/uText.h"
#include "gateway/notices/uSeatBrand.h"

namespace {

constexpr size_t kMaxHookChars = 260;
constexpr size_t kMaxUrlChars = 512;

// A JSON number written with 1 to 18 decimal digits and nothing else.
std::optional<int64_t> SeatInteger(const TJsonValue* value) {
  // Eighteen digits stay below the int64 maximum, which has nineteen, so ParseInt64 cannot
  // overflow. Signs, points and exponents fail the digit check; "1.5e3" is rejected, for example.
  if (!value) return std::nullopt;
  const std::optional<std::string> text = value->NumberText();
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  if (!std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return ParseInt64(*text);
}

bool IsLockUrl(const std::string& url) {
  const bool web = StartsWithIgnoreCase(url, "https://") || StartsWithIgnoreCase(url, "http://");
  // Every byte must be printable ASCII, so any non-ASCII character rejects the URL.
  const bool printableAscii = std::all_of(url.begin(), url.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  return web && printableAscii && url.size() <= kMaxUrlChars;
}

bool IsLockToken(const std::string& token) { return token.size() == 32 && IsHexText(token); }

// tick + seconds × 1000, held at the largest tick instead of wrapping.
uint64_t TickAfter(uint64_t tick, int64_t seconds) {
  const uint64_t limit = std::numeric_limits<uint64_t>::max();
  const uint64_t span = static_cast<uint64_t>(seconds);
  // Checking (limit − tick)/1000 before multiplying keeps tick + span×1000 from wrapping; an
  // overflowing result is held at the limit.
  if (span > (limit - tick) / 1000) return limit;
  return tick + span * 1000;
}

// tick − seconds × 1000, or 0 when that lies before the clock's start.
uint64_t TickBefore(uint64_t tick, int64_t seconds) {
  // A negative span counts as zero, so a "paid_at" after the list's "now" anchors at the current
  // tick and gives booked_ago 0.
  const uint64_t span = static_cast<uint64_t>(std::max<int64_t>(0, seconds));
  // For example, tick 5000 and 10 seconds give 10 > 5, so the result is 0.
  if (span > tick / 1000) return 0;
  return tick - span * 1000;
}

struct TLockItem {
  std::string Name;  // upper-cased
  TSeatLockEntry Entry;
};

std::optional<TLockItem> ParseLockItem(const TJsonValue& item, int64_t now, uint64_t tick) {
  const std::optional<std::string> computer = item.GetString("computer");
  const std::optional<std::string> token = item.GetString("token");
  const std::optional<std::string> url = item.GetString("url");
  const std::optional<int64_t> until = SeatInteger(item.Find("until"));
  // Each of "computer", "token", "url" and "until" is required, and "until" must lie after the
  // list's now.
  if (!computer || !token || !url || !until) return std::nullopt;
  const std::string name = Trim(*computer);
  const size_t nameChars = CharCount(name);
  if (nameChars < 1 || nameChars > 64 || !IsPrintableText(name)) return std::nullopt;
  if (!IsLockToken(*token) || *until <= now || !IsLockUrl(*url)) return std::nullopt;

  TLockItem parsed{UpperAscii(name), {}};
  TSeatLockEntry& entry = parsed.Entry;
  entry.Token = *token;
  entry.Url = *url;
  entry.UntilAt = *until;
  const std::optional<int64_t> checkUntil = SeatInteger(item.Find("check_until"));
  entry.HasCheck = checkUntil.has_value();
  // For example, now 1000, check_until 1030 and tick 50000 give a deadline of 80000. A check_until
  // at or before now leaves HasCheck true with deadline 0, so "check" is sent as false at once.
  if (checkUntil && *checkUntil > now) entry.CheckDeadline = TickAfter(tick, *checkUntil - now);
  const std::optional<int64_t> offline = SeatInteger(item.Find("offline"));
  const std::optional<int64_t> paidAt = SeatInteger(item.Find("paid_at"));
  // "offline" must be exactly 1 and "paid_at" positive.
  entry.HasBooked = offline == 1 && paidAt && *paidAt > 0;
  // For example, now 1000, paid_at 940 and tick 90000 give PaidTick 90000 − 60×1000 = 30000.
  if (entry.HasBooked) entry.PaidTick = TickBefore(tick, now - *paidAt);
  return parsed;
}

TJsonValue HookPair(const TJsonValue* hook) {
  std::string path, args;
  if (hook) {
    const std::optional<std::string> rawPath = hook->GetString("path");
    const std::optional<std::string> rawArgs = hook->GetString("args");
    if (rawPath && rawArgs) {
      path = Trim(*rawPath);
      args = Trim(*rawArgs);
    }
    const auto fits = [](const std::string& text) { return IsPrintableText(text) && CharCount(text) <= kMaxHookChars; };
    // Path and args stand or fall together: if either is not a string or fails the rules after
    // trimming, both become empty.
    if (!rawPath || !rawArgs || !fits(path) || !fits(args)) path.clear(), args.clear();
  }
  TJsonValue pair = TJsonValue::Object();
  pair.Add("path", TJsonValue::String(path));
  pair.Add("args", TJsonValue::String(args));
  return pair;
}

}  // namespace

std::optional<std::string> SeatLockRev(const TJsonValue& list) {
  std::optional<std::string> rev = list.GetString("rev");
  if (!rev || rev->empty() || rev->size() > 64 || !IsStrictText(*rev)) return std::nullopt;
  return rev;
}

std::optional<TSeatLockList> ParseSeatLockList(const TJsonValue& list, uint64_t tick) {
  const std::optional<std::string> rev = SeatLockRev(list);
  const std::optional<int64_t> now = SeatInteger(list.Find("now"));
  const TJsonValue* items = list.GetArray("items");
  // "full" must be exactly true and now at least 1. More than 4096 items rejects the whole list
  // instead of truncating it.
  if (!rev || list.GetBoolean("full") != true || !now || *now < 1 || !items ||
      items->Items().size() > kMaxSeatLockItems)
    return std::nullopt;

  TSeatLockList parsed;
  parsed.Rev = *rev;
  parsed.Now = *now;
  for (const TJsonValue& item : items->Items()) {
    std::optional<TLockItem> lock = ParseLockItem(item, *now, tick);
    // An item that fails its rules is skipped. Of two items for one name, the first kept wins, and
    // Names records accepted names in list order.
    if (!lock || parsed.Entries.count(lock->Name)) continue;
    parsed.Names.push_back(lock->Name);
    parsed.Entries.emplace(lock->Name, std::move(lock->Entry));
  }
  // Hooks always carry the three names, even when the list has no "hooks" object.
  parsed.Hooks = SanitiseSeatHooks(list.GetObject("hooks"));
  if (const TJsonValue* brand = list.GetObject("brand")) parsed.Brand = SanitiseSeatBrand(*brand);
  return parsed;
}

TJsonValue SanitiseSeatHooks(const TJsonValue* hooks) {
  TJsonValue clean = TJsonValue::Object();
  for (const char* name : {"before_lock", "after_lock", "after_unlock"})
    clean.Add(name, HookPair(hooks ? hooks->GetObject(name) : nullptr));
  return clean;
}

bool SeatLockChecking(const TSeatLockEntry& entry, uint64_t tick) {
  return entry.HasCheck && tick < entry.CheckDeadline;
}

TJsonValue SeatLockObject(const std::string& rev, int64_t cloudNow, const TJsonValue& hooks, const TJsonValue* brand,
                          const TSeatLockEntry* entry, uint64_t tick) {
  TJsonValue object = TJsonValue::Object();
  object.Add("rev", TJsonValue::String(rev));
  object.Add("now", TJsonValue::Int(cloudNow));
  object.Add("hooks", hooks);
  if (brand) object.Add("brand", *brand);
  if (!entry) {
    object.Add("lock", TJsonValue::Null());
    return object;
  }
  TJsonValue lock = TJsonValue::Object();
  lock.Add("token", TJsonValue::String(entry->Token));
  lock.Add("until", TJsonValue::Int(entry->UntilAt));
  lock.Add("url", TJsonValue::String(entry->Url));
  // "check" appears only when the cloud gave a deadline, and it reports whether that deadline is
  // still ahead at this tick.
  if (entry->HasCheck) lock.Add("check", TJsonValue::Boolean(SeatLockChecking(*entry, tick)));
  if (entry->HasBooked) {
    // booked_ago is in whole seconds, 0 when the tick is not past PaidTick. For example, PaidTick
    // 30000 and tick 95500 give 65.
    const uint64_t agoMs = tick > entry->PaidTick ? tick - entry->PaidTick : 0;
    lock.Add("booked_ago", TJsonValue::Int(static_cast<int64_t>(agoMs / 1000)));
  }
  object.Add("lock", std::move(lock));
  return object;
}
