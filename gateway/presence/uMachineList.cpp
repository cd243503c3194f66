/*
 * Filters, counts and pages the machine list. One pass over all items in key order counts those
 * online and keeps pointers to those matching the query. The page count is then derived from the
 * matches, the requested page is clamped into range, and that slice is copied into the result.
 */
#include "gateway/presence/uMachineList.h"

#include <algorithm>
#include <vector>

#include "core/uText.h"

namespace {

bool Matches(const std::string& key, const TJsonValue& item, const std::string& query) {
  // Keys are already upper-cased, and the item's "ip" is upper-cased here, so matching with the
  // upper-cased query ignores ASCII case.
  if (query.empty() || key.find(query) != std::string::npos) return true;
  return UpperAscii(item.GetString("ip").value_or("")).find(query) != std::string::npos;
}

}  // namespace

TJsonValue MachineListPage(const std::map<std::string, TJsonValue>& items, int64_t page, const std::string& query) {
  const std::string wanted = UpperAscii(Trim(query));
  int64_t online = 0;
  std::vector<const TJsonValue*> kept;
  for (const auto& [key, item] : items) {
    if (item.GetString("state") == "online") ++online;
    if (Matches(key, item, wanted)) kept.push_back(&item);
  }
  const auto filtered = static_cast<int64_t>(kept.size());
  // For example, 0 matches give 1 page and 401 matches give 3.
  const int64_t pages = std::max<int64_t>(1, (filtered + kMachinePageSize - 1) / kMachinePageSize);
  // A page out of range is clamped. Page 9 of 3 shows page 3, and page 0 shows page 1.
  page = std::clamp<int64_t>(page, 1, pages);

  TJsonValue result = TJsonValue::Object();
  result.Add("total", TJsonValue::Int(static_cast<int64_t>(items.size())));
  result.Add("online", TJsonValue::Int(online));
  result.Add("filtered", TJsonValue::Int(filtered));
  result.Add("page", TJsonValue::Int(page));
  result.Add("pages", TJsonValue::Int(pages));
  result.Add("page_size", TJsonValue::Int(kMachinePageSize));
  TJsonValue& list = result.Add("items", TJsonValue::Array());
  const int64_t first = (page - 1) * kMachinePageSize;
  // With no matches, first and last are both 0 and "items" stays empty.
  const int64_t last = std::min(filtered, first + kMachinePageSize);
  for (int64_t i = first; i < last; ++i) list.Push(*kept[static_cast<size_t>(i)]);
  return result;
}
