#pragma once
// One page of the control centre's machine list (the "machines" object of the control
// status snapshot), built from all items keyed by upper-cased computer name.
//
// Order: the keys ascending by their UTF-8 bytes. The keys are upper-cased in the ASCII
// range, so Latin names sort without regard to case; since UTF-8 byte order is code point
// order, Chinese names sort by code point (the CJK block order), after every Latin name.
// The gateway has no collation library, and its locale is whatever the service starts with,
// so a fixed order that never depends on the machine is kept instead.
#include <cstdint>
#include <map>
#include <string>

#include "core/uJson.h"

inline constexpr int64_t kMachinePageSize = 200;

// {"total","online","filtered","page","pages","page_size","items"}: "total" counts all
// items, "online" those whose "state" is "online". The query is trimmed and upper-cased; an
// empty one keeps everything, otherwise an item is kept when its key or its upper-cased
// "ip" contains it. The page is clamped to 1..pages (at least one page).
TJsonValue MachineListPage(const std::map<std::string, TJsonValue>& items, int64_t page, const std::string& query);
