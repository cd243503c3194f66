/*
 * Builds the UTF-8 and ASCII helpers around one strict decoder, DecodeUtf8At, which validation,
 * decoding, counting, cutting, repair and log cleaning all call. These callers differ only in what
 * they do where it returns 0: fail, count and skip one byte, or emit U+FFFD. The other helpers
 * work byte by byte and change ASCII letters only.
 */
#include "core/uText.h"

#include <algorithm>
#include <charconv>

namespace {

// The unsigned cast keeps bytes of 0x80 and above, which are negative where char is signed, from
// counting as blanks, so Trim never cuts into a UTF-8 character.
bool IsAsciiBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

size_t DecodeUtf8At(std::string_view s, size_t pos, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  // The lead byte sets the length, its payload bits and the smallest code point that length may
  // hold. Continuation bytes (10xxxxxx) and 0xF8..0xFF as lead bytes return 0.
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text returns 0.
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms: C0 80 decodes to 0, which is below min 0x80. Also rejects surrogates
  // such as ED A0 80 (U+D800) and anything past U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool IsValidUtf8(std::string_view text) {
  char32_t cp;
  for (size_t pos = 0; pos < text.size();) {
    const size_t len = DecodeUtf8At(text, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::optional<std::u32string> DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp;
    const size_t len = DecodeUtf8At(text, pos, cp);
    if (len == 0) return std::nullopt;
    out.push_back(cp);
    pos += len;
  }
  return out;
}

// Encodes without checking the value. For example, U+20AC takes the three-byte branch and gives E2
// 82 AC.
std::string EncodeUtf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string EncodeUtf8(std::u32string_view codePoints) {
  std::string out;
  for (char32_t cp : codePoints) out += EncodeUtf8(cp);
  return out;
}

size_t CharCount(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    char32_t cp;
    const size_t len = DecodeUtf8At(text, pos, cp);
    // A stray byte advances one and counts as one character, so "a\xFF" counts 2.
    pos += len == 0 ? 1 : len;
  }
  return count;
}

std::string CutChars(std::string_view text, size_t maxChars) {
  size_t pos = 0;
  // Steps over whole characters, so the cut lands on a boundary. A maxChars of 0 gives an empty
  // text.
  for (size_t count = 0; pos < text.size() && count < maxChars; ++count) {
    char32_t cp;
    const size_t len = DecodeUtf8At(text, pos, cp);
    pos += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, pos));
}

std::string RepairUtf8(std::string_view text) {
  std::string repaired;
  repaired.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const size_t len = DecodeUtf8At(text, pos, cp);
    // Each bad byte gets its own U+FFFD, so the truncated "\xE2\x82" becomes two of them.
    if (len == 0) {
      repaired += "\xEF\xBF\xBD";  // U+FFFD
      ++pos;
    } else {
      repaired.append(text, pos, len);
      pos += len;
    }
  }
  return repaired;
}

std::string LogSafeText(std::string_view text, std::string_view blanked) {
  static constexpr std::string_view Replacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string safe;
  safe.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const size_t len = DecodeUtf8At(text, pos, cp);
    if (len == 0) {
      safe += Replacement;
      ++pos;
      continue;
    }
    // The blanked set is tested first, so a TAB listed there becomes a blank rather than U+FFFD.
    // The cp < 0x80 test means char(cp) only ever compares ASCII. The next branch catches C1
    // controls, which arrive as C2 80..C2 9F.
    if (cp < 0x80 && blanked.find(char(cp)) != std::string_view::npos)
      safe += ' ';
    else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      safe += Replacement;
    else
      safe.append(text, pos, len);
    pos += len;
  }
  return safe;
}

bool IsPrintableText(std::string_view text) {
  // Checks bytes, not characters, so non-ASCII bytes pass without UTF-8 validation. Empty text
  // passes.
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

bool IsStrictText(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsAsciiBlankOrControl(text[begin])) ++begin;
  while (end > begin && IsAsciiBlankOrControl(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The four-iterator std::equal returns false when the lengths differ.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  return LowerAscii(text).find(LowerAscii(part)) != std::string::npos;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool IsHexText(std::string_view text) {
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  // std::from_chars accepts "-" but not "+", so "+" is stripped by hand. "+-5" is refused here
  // because "-5" would otherwise parse. Overflow, and leading or trailing blanks, fail the check
  // below.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position forever. The search resumes past the inserted
  // text, so ReplaceAll("aa", "a", "aa") gives "aaaa" and stops.
  if (from.empty()) return text;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}
