// Fuzzes the JSON reader and writer with invariants that must hold for any input:
//  - what reads, writes as printable ASCII, reads again, and writes the same text again;
//  - refusing duplicates fails exactly when some object has duplicate members;
//  - an integer-looking number's AsInt64 spells the same number;
//  - JsonQuote of any valid UTF-8 text reads back as that text, and refuses anything else.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/uJson.h"
#include "core/uText.h"

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "JSON invariant broken: %s\n", what);
  std::abort();
}

bool IsPrintableAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7F) return false;
  return true;
}

bool AnyDuplicates(const TJsonValue& value) {
  if (value.HasDuplicateMembers()) return true;
  for (const TJsonValue& item : value.Items())
    if (AnyDuplicates(item)) return true;
  for (const TJsonMember& member : value.Members())
    if (AnyDuplicates(member.Value)) return true;
  return false;
}

void CheckNumbers(const TJsonValue& value) {
  if (auto n = value.AsInt64()) {
    const std::string text = *value.NumberText();
    Check(text == "-0" ? *n == 0 : std::to_string(*n) == text, "AsInt64 spells another number");
  }
  for (const TJsonValue& item : value.Items()) CheckNumbers(item);
  for (const TJsonMember& member : value.Members()) CheckNumbers(member.Value);
}

void CheckDocument(std::string_view input) {
  const auto parsed = TryParseJson(input);
  if (!parsed) return;
  const std::string first = WriteJson(*parsed);
  Check(IsPrintableAscii(first), "written text is not printable ASCII");
  const auto reparsed = TryParseJson(first);
  Check(reparsed.has_value(), "written text does not read back");
  Check(WriteJson(*reparsed) == first, "second write differs from the first");

  const bool refused = !TryParseJson(input, {.RefuseDuplicates = true}).has_value();
  Check(refused == AnyDuplicates(*parsed), "duplicate refusal disagrees with the document");
  CheckNumbers(*parsed);
}

void CheckQuote(std::string_view input) {
  std::string quoted;
  try {
    quoted = JsonQuote(input);
  } catch (const EJsonError&) {
    Check(!IsValidUtf8(input), "valid UTF-8 refused by JsonQuote");
    return;
  }
  Check(IsValidUtf8(input), "invalid UTF-8 quoted");
  Check(IsPrintableAscii(quoted), "quoted text is not printable ASCII");
  const auto back = TryParseJson(quoted);
  Check(back && back->AsString() == std::string(input), "quoted text does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckDocument(input);
  CheckQuote(input);
  return 0;
}
