#pragma once
// The cloud's seat-lock list (reserved seats that must show the reservation lock screen)
// as the relay accepts it, and the "seat_lock" object each seat receives. Pure functions;
// the relay keeps the state under its lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/uJson.h"

// One locked seat.
struct TSeatLockEntry {
  std::string Token;           // 32 hexadecimal characters
  std::string Url;             // the page the locked seat opens
  int64_t UntilAt = 0;         // cloud Unix time until which the lock holds
  bool HasCheck = false;       // the cloud gave a confirmation deadline
  uint64_t CheckDeadline = 0;  // tick at which the confirmation period ends; 0 = none running
  bool HasBooked = false;      // booked and paid offline
  uint64_t PaidTick = 0;       // tick corresponding to "paid_at"
};

// Upper-cased computer name -> its lock.
using TSeatLockMap = std::map<std::string, TSeatLockEntry>;

// A list that passed the checks, with its entries built against tick `Tick`.
struct TSeatLockList {
  std::string Rev;
  int64_t Now = 0;  // the cloud's clock when it made the list
  TSeatLockMap Entries;
  std::vector<std::string> Names;   // the entries' upper-cased names in list order
  TJsonValue Hooks;                 // always the three hooks
  std::optional<TJsonValue> Brand;  // sanitised, when the list had a "brand" object
};

inline constexpr size_t kMaxSeatLockItems = 4096;

// The list's "rev" when it is a string of 1 to 64 strict characters.
std::optional<std::string> SeatLockRev(const TJsonValue& list);

// Checks "full", "now" and "items" and builds the entries, hooks and brand at tick `tick`;
// nullopt when the list as a whole is unusable. Items failing a rule are skipped; of two
// items for one computer (in any case) the first wins.
std::optional<TSeatLockList> ParseSeatLockList(const TJsonValue& list, uint64_t tick);

// {"before_lock","after_lock","after_unlock"}, each {"path","args"} trimmed; a pair with a
// text that is not printable, not a string or longer than 260 characters becomes two empty
// texts, as does a missing entry.
TJsonValue SanitiseSeatHooks(const TJsonValue* hooks);

// The "seat_lock" object of one seat: "rev", "now", "hooks", "brand" (when `brand` is
// given), "lock" (the seat's lock at tick `tick`, or null).
TJsonValue SeatLockObject(const std::string& rev, int64_t cloudNow, const TJsonValue& hooks, const TJsonValue* brand,
                          const TSeatLockEntry* entry, uint64_t tick);

// True while the entry's confirmation period runs at tick `tick`.
bool SeatLockChecking(const TSeatLockEntry& entry, uint64_t tick);
