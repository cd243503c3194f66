#pragma once
// Helpers shared by the edge projection's tests.
#include <exception>
#include <functional>
#include <string>

namespace edge_test {

// The message of what `action` raised, or "" when it raised nothing.
inline std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace edge_test
