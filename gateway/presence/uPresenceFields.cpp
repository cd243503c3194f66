/*
 * Normalises presence texts by trimming them and validating them whole: anything that fails
 * becomes an empty string rather than a partial text.
 */
#include "gateway/presence/uPresenceFields.h"

#include <algorithm>
#include <string_view>

#include "core/uText.h"

namespace {

constexpr size_t kNetGatewayChars = 45;
constexpr size_t kVersionChars = 16;
constexpr std::string_view kBootAtPattern = "dddd-dd-dd dd:dd:dd";

std::string CleanFromSet(const std::string& text, size_t maxChars, std::string_view allowed) {
  std::string trimmed = Trim(text);
  // The length is checked in bytes after trimming, and each byte must be in the allowed set.
  if (trimmed.size() > maxChars) return "";
  const bool valid =
      std::all_of(trimmed.begin(), trimmed.end(), [&](char c) { return allowed.find(c) != std::string_view::npos; });
  return valid ? trimmed : "";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string CleanNetGateway(const std::string& text) {
  // This is a character check only, with no address structure, so "::::" passes as well as a
  // dotted or colon form.
  return CleanFromSet(text, kNetGatewayChars, "0123456789.:abcdefABCDEF");
}

std::string CleanVersion(const std::string& text) { return CleanFromSet(text, kVersionChars, "0123456789."); }

std::string CleanBootAt(const std::string& text) {
  std::string trimmed = Trim(text);
  if (trimmed.size() != kBootAtPattern.size()) return "";
  for (size_t i = 0; i < trimmed.size(); ++i) {
    // A 'd' in the pattern accepts any digit, and every other position must match exactly. Ranges
    // are not checked, so "9999-99-99 99:99:99" passes.
    const bool valid = kBootAtPattern[i] == 'd' ? IsDigit(trimmed[i]) : trimmed[i] == kBootAtPattern[i];
    if (!valid) return "";
  }
  return trimmed;
}
