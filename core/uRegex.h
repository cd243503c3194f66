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

// A pattern searched for anywhere in a UTF-8 text, for rewriting texts (the control
// centre's redaction of secrets in logs). The text is matched as UTF-8 characters; "\b",
// "\s" and the classes stay ASCII. Look-behind and "(?i)" work as in Perl.
//
// Thread safety: immutable after construction and safe for concurrent use.
class TSearchRegex {
 public:
  // Raises ERegexError when `pattern` is not a valid PCRE2 pattern.
  explicit TSearchRegex(std::string_view pattern);
  ~TSearchRegex();
  TSearchRegex(const TSearchRegex&) = delete;
  TSearchRegex& operator=(const TSearchRegex&) = delete;

  // `text` with every match replaced by `replacement`, in which "$1", "${1}" … stand for
  // the groups and "$$" for a dollar sign. A text that is not valid UTF-8 is first made
  // valid (each stray byte becomes U+FFFD).
  std::string ReplaceAll(std::string_view text, std::string_view replacement) const;

 private:
  struct TCode;
  std::unique_ptr<TCode> FCode;
};
