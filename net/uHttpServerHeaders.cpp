/*
 * Keeps headers as a vector of name and value pairs searched linearly, with case-insensitive name
 * matching. Order and duplicates survive Add, and Get returns the first match.
 */
#include <algorithm>

#include "core/uText.h"
#include "net/uHttpServer.h"

void THttpHeaders::Add(std::string name, std::string value) { FItems.emplace_back(std::move(name), std::move(value)); }

// The first occurrence keeps its place and takes the new value; later ones go.
void THttpHeaders::Set(std::string name, std::string value) {
  // Example: [A:1, b:2, a:3] after Set("a", "x") becomes [a:x, b:2]. The kept entry takes the new
  // spelling of the name.
  auto first =
      std::find_if(FItems.begin(), FItems.end(), [&](const auto& item) { return EqualsIgnoreCase(item.first, name); });
  if (first == FItems.end()) return Add(std::move(name), std::move(value));
  *first = {std::move(name), std::move(value)};
  auto rest = std::remove_if(first + 1, FItems.end(),
                             [&](const auto& item) { return EqualsIgnoreCase(item.first, first->first); });
  FItems.erase(rest, FItems.end());
}

void THttpHeaders::Remove(std::string_view name) {
  std::erase_if(FItems, [&](const auto& item) { return EqualsIgnoreCase(item.first, name); });
}

std::optional<std::string> THttpHeaders::Get(std::string_view name) const {
  auto found =
      std::find_if(FItems.begin(), FItems.end(), [&](const auto& item) { return EqualsIgnoreCase(item.first, name); });
  if (found == FItems.end()) return std::nullopt;
  return found->second;
}
