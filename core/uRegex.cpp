/*
 * Wraps compiled 8-bit PCRE2 patterns in two classes: TRegex for anchored whole-text checks and
 * TSearchRegex for global UTF-8 substitution. Each class owns its pcre2_code through a hidden
 * TCode that frees it on destruction. Each match or substitution call allocates its own working
 * memory, so a compiled object is only read after construction.
 */
#include "core/uRegex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>

#include "core/uText.h"

struct TRegex::TCode {
  pcre2_code* Code = nullptr;
  ~TCode() { pcre2_code_free(Code); }
};

TRegex::TRegex(std::string_view pattern) : FCode(std::make_unique<TCode>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  FCode->Code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  if (FCode->Code == nullptr) {
    PCRE2_UCHAR reason[256];
    pcre2_get_error_message(error, reason, sizeof reason);
    throw ERegexError("pattern error at " + std::to_string(offset) + ": " + reinterpret_cast<const char*>(reason));
  }
}

TRegex::~TRegex() = default;

bool TRegex::FullMatch(std::string_view text) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(FCode->Code, nullptr);
  // Match data is made on each call, so concurrent callers share nothing. A failed allocation
  // reads as no match, and so does every negative result.
  if (data == nullptr) return false;
  const int result =
      pcre2_match(FCode->Code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  return result >= 0;
}

struct TSearchRegex::TCode {
  pcre2_code* Code = nullptr;
  ~TCode() { pcre2_code_free(Code); }
};

TSearchRegex::TSearchRegex(std::string_view pattern) : FCode(std::make_unique<TCode>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  FCode->Code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &error, &offset, nullptr);
  if (FCode->Code == nullptr) {
    PCRE2_UCHAR reason[256];
    pcre2_get_error_message(error, reason, sizeof reason);
    throw ERegexError("pattern error at " + std::to_string(offset) + ": " + reinterpret_cast<const char*>(reason));
  }
}

TSearchRegex::~TSearchRegex() = default;

std::string TSearchRegex::ReplaceAll(std::string_view text, std::string_view replacement) const {
  // With PCRE2_UTF the subject must be valid UTF-8 or the substitution fails, so the text is
  // repaired first.
  const std::string subject = RepairUtf8(text);
  std::string output(subject.size() + 256, '\0');
  for (;;) {
    PCRE2_SIZE length = output.size();
    const int result = pcre2_substitute(FCode->Code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                        reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                        reinterpret_cast<PCRE2_UCHAR*>(output.data()), &length);
    // OVERFLOW_LENGTH makes a too-small buffer report the size it needs in length. The buffer
    // grows to that size and the substitution runs again.
    if (result == PCRE2_ERROR_NOMEMORY) {
      output.resize(length);
      continue;
    }
    if (result < 0) {
      PCRE2_UCHAR reason[256];
      pcre2_get_error_message(result, reason, sizeof reason);
      throw ERegexError(std::string("substitution failed: ") + reinterpret_cast<const char*>(reason));
    }
    // On success, length holds the output's length, so the unused tail is cut off.
    output.resize(length);
    return output;
  }
}
