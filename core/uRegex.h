#pragma once
// Whole-text pattern checks of outside input (field shapes of game records and the like),
// on PCRE2. A pattern is compiled once; a match must cover the entire text: "^" and "$"
// in a pattern are not needed, and a trailing line break never matches "$" by accident.
// Patterns and texts are byte strings; "\d" means the ASCII digits only.
//
// Thread safety: a TRegex is immutable after construction and safe for concurrent use.
#include <memory>
#include <string_view>

#include "core/uErrors.h"

// The pattern does not compile; the message names the offset and PCRE2's reason.
ORVANE_DECLARE_EXCEPTION(ERegexError, EOrvane);

class TRegex {
 public:
  // Raises ERegexError when `pattern` is not a valid PCRE2 pattern.
  explicit TRegex(std::string_view pattern);
  ~TRegex();
  TRegex(const TRegex&) = delete;
  TRegex& operator=(const TRegex&) = delete;

  // True when the pattern matches `text` from its first to its last byte.
  bool FullMatch(std::string_view text) const;

 private:
  struct TCode;
  std::unique_ptr<TCode> FCode;
};
