#include "core/uRegex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>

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
  if (data == nullptr) return false;
  const int result =
      pcre2_match(FCode->Code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  return result >= 0;
}
