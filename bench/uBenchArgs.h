#pragma once
// Command-line options of the benchmark programs: "--name value" pairs after an optional
// leading mode word. Unknown or malformed options raise std::invalid_argument with a
// message naming the option, so a typo in the bench script fails loudly instead of
// silently measuring something else.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "core/uErrors.h"
#include "core/uText.h"

class TBenchArgs {
 public:
  // Reads argv[first..argc) as pairs; `known` lists every accepted name (without "--").
  TBenchArgs(int argc, char** argv, int first, const std::set<std::string>& known) {
    for (int i = first; i < argc; i += 2) {
      const std::string name = argv[i];
      if (!name.starts_with("--") || !known.contains(name.substr(2)))
        throw std::invalid_argument("unknown option " + name);
      if (i + 1 >= argc) throw std::invalid_argument("option " + name + " needs a value");
      FValues[name.substr(2)] = argv[i + 1];
    }
  }

  std::string Text(const std::string& name, const std::string& fallback) const {
    const auto found = FValues.find(name);
    return found == FValues.end() ? fallback : found->second;
  }

  std::string RequiredText(const std::string& name) const {
    const auto found = FValues.find(name);
    if (found == FValues.end()) throw std::invalid_argument("option --" + name + " is required");
    return found->second;
  }

  // The option as an integer within [low, high], or `fallback` when absent.
  int64_t Int(const std::string& name, int64_t fallback, int64_t low, int64_t high) const {
    const auto found = FValues.find(name);
    if (found == FValues.end()) return fallback;
    const std::optional<int64_t> value = ParseInt64(found->second);
    if (!value || *value < low || *value > high)
      throw std::invalid_argument("option --" + name + " must be an integer from " + std::to_string(low) + " to " +
                                  std::to_string(high));
    return *value;
  }

 private:
  std::map<std::string, std::string> FValues;
};

// The body of a benchmark program's main(): stdout line-buffered (the scripts read it while
// the program runs), and whatever `run` raises printed as "<program>: <class>: <message>"
// with `failureCode` as the exit status.
template <class TRun>
int RunBenchProgram(const char* program, int failureCode, TRun run) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s: %s\n", program, ExceptionClassName(e), e.what());
    return failureCode;
  }
}
