/*
 * Redacts by member name only. IsRedactedName matches substrings and exact names after
 * lower-casing, and RedactJson applies it recursively through arrays and objects. TracePreview
 * parses a body, redacts it and bounds its size, and falls back to length and SHA-256 facts for
 * text that is not a JSON container or is too long. CleanError turns an error text into one short
 * line with query strings hidden.
 */
#include "gateway/netfee/uBillingTrace.h"

#include <array>
#include <utility>
#include <vector>

#include "core/uCrypto.h"
#include "core/uText.h"

namespace {

// Matched as substrings, so names like "accessToken" or "contactPhone" are caught.
constexpr std::array<std::string_view, 12> kRedactedParts = {"token",  "credential", "authorization", "secret",
                                                             "cookie", "password",   "phone",         "mobile",
                                                             "idcard", "address",    "person",        "contact"};
// Matched whole, so "card" hides a member named "Card" but not "cardBalance".
constexpr std::array<std::string_view, 8> kRedactedNames = {
    "sign", "encrypt-key", "hybridquery", "card", "membercardnumber", "realname", "username", "membername"};
constexpr size_t kCleanErrorChars = 200;
constexpr std::string_view kHiddenQuery = "?\u2026";

TJsonValue BodyFacts(std::string_view text, const char* flag) {
  TJsonValue facts = TJsonValue::Object();
  facts.Add(flag, TJsonValue::Boolean(true));
  facts.Add("body_characters", TJsonValue::Int(static_cast<int64_t>(CharCount(text))));
  // Length and hash let traces be compared without storing the body.
  facts.Add("body_sha256", TJsonValue::String(Sha256Hex(text)));
  return facts;
}

}  // namespace

bool IsRedactedName(std::string_view name) {
  const std::string lower = LowerAscii(name);
  for (auto part : kRedactedParts)
    if (lower.find(part) != std::string::npos) return true;
  for (auto exact : kRedactedNames)
    if (lower == exact) return true;
  return false;
}

TJsonValue RedactJson(const TJsonValue& value) {
  if (value.IsArray()) {
    TJsonValue out = TJsonValue::Array();
    for (const auto& item : value.Items()) out.Push(RedactJson(item));
    return out;
  }
  // Scalars pass through untouched: only names are checked, never values.
  if (!value.IsObject()) return value;
  TJsonValue out = TJsonValue::Object();
  std::vector<std::string> redacted;
  for (const auto& member : value.Members()) {
    if (IsRedactedName(member.Name))
      redacted.push_back(LowerAscii(member.Name));
    else
      out.Add(member.Name, RedactJson(member.Value));
  }
  // Redacted members move to the end under lower-cased names, e.g. {"userName": "x", "id": 1}
  // becomes {"id": 1, "username": kRedactedText}.
  for (auto& name : redacted) out.Add(std::move(name), TJsonValue::String(std::string(kRedactedText)));
  return out;
}

TJsonValue TracePreview(std::string_view text) {
  if (CharCount(text) <= kTraceBodyChars) {
    if (auto parsed = TryParseJson(text); parsed && (parsed->IsObject() || parsed->IsArray())) {
      TJsonValue redacted = RedactJson(*parsed);
      const std::string serialised = WriteJson(redacted);  // ASCII: bytes are characters
      if (serialised.size() <= kTracePreviewChars) return redacted;
      TJsonValue preview = TJsonValue::Object();
      // The cut is taken from the already redacted text, so the preview is a plain string that may
      // end inside a token.
      preview.Add("sanitized_preview", TJsonValue::String(serialised.substr(0, kTracePreviewChars)));
      preview.Add("truncated", TJsonValue::Boolean(true));
      preview.Add("body_characters", TJsonValue::Int(static_cast<int64_t>(CharCount(text))));
      // Length and hash describe the original body, not the redacted one.
      preview.Add("body_sha256", TJsonValue::String(Sha256Hex(text)));
      return preview;
    }
  }
  // Reached for text that is not JSON, for a scalar such as "42", and for bodies above 1 048 576
  // characters.
  return BodyFacts(text, "body_omitted");
}

std::string CleanError(std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  for (size_t at = line.find('?'); at != std::string::npos; at = line.find('?', at)) {
    const size_t end = line.find(' ', at);
    line.replace(at, (end == std::string::npos ? line.size() : end) - at, kHiddenQuery);
    // Moves past the inserted "?…", so the next search does not find the "?" just written.
    at += kHiddenQuery.size();
  }
  // The cut happens after hiding, so the 200 characters count the shortened text.
  return CutChars(line, kCleanErrorChars);
}
