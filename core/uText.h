#pragma once
// Text helpers over UTF-8 std::string: strict decoding, character counts, the
// "printable" and "strict" checks, ASCII case folding, trimming and integer parsing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);
// Decodes strict UTF-8 into code points; nullopt when the text is not strict UTF-8.
std::optional<std::u32string> DecodeUtf8(std::string_view text);
// Decodes the one character starting at byte `pos` (< text.size()) into `codePoint`;
// returns its length in bytes, or 0 when no strict UTF-8 character starts there.
size_t DecodeUtf8At(std::string_view text, size_t pos, char32_t& codePoint);
std::string EncodeUtf8(char32_t codePoint);
std::string EncodeUtf8(std::u32string_view codePoints);
// Number of code points ("characters"); for invalid UTF-8 every stray byte counts as one.
size_t CharCount(std::string_view text);
// The first `maxChars` characters of a UTF-8 text, never splitting a character.
std::string CutChars(std::string_view text, size_t maxChars);

// `text` as strict UTF-8: every byte that starts no strict UTF-8 character becomes U+FFFD;
// everything else, control characters included, stays as it is.
std::string RepairUtf8(std::string_view text);

// `text` made fit for one line of a log file: the ASCII characters in `blanked` (say CR,
// LF and TAB) become blanks; every other control character (U+0000..U+001F,
// U+007F..U+009F) and every byte that starts no strict UTF-8 character becomes U+FFFD. The
// result is strict UTF-8.
std::string LogSafeText(std::string_view text, std::string_view blanked);

// Printable: no character below U+0020 and no U+007F.
bool IsPrintableText(std::string_view text);
// Strict: only U+0021..U+007E.
bool IsStrictText(std::string_view text);

// Removes leading and trailing characters at or below U+0020 (blanks and controls).
std::string Trim(std::string_view text);
std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool ContainsIgnoreCase(std::string_view text, std::string_view part);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
bool IsHexText(std::string_view text);

// Whole-text decimal integer with optional leading "-" or "+"; nullopt on anything else
// (blanks, empty text, overflow).
std::optional<int64_t> ParseInt64(std::string_view text);
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);
