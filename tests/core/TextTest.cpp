/*
 * Checks the UTF-8 and text helpers: strict validation, counting and cutting by whole characters
 * with a decode and encode round trip, the printable and strict character classes, trimming,
 * case-insensitive comparison, strict 64-bit integer parsing and substring replacement.
 */
#include <gtest/gtest.h>

#include "core/uText.h"

TEST(Utf8, StrictDecodingRefusesEveryMalformedForm) {
  const std::pair<std::string, bool> cases[] = {
      {"plain ascii", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", true},  // 中文
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xC0\xAF", false},                 // overlong "/"
      {"\xE0\x80\xAF", false},             // overlong, three bytes
      {"\xED\xA0\x80", false},             // surrogate U+D800
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xE4\xB8", false},                 // truncated
      {"\x80", false},                     // stray continuation byte
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidUtf8(text), valid) << text;
}

TEST(Utf8, CountsAndCutsWholeCharacters) {
  // Two ASCII bytes, a three-byte character and a four-byte character make four characters in nine
  // bytes. Cutting to 3 keeps only whole characters, and a limit above the count returns the text
  // unchanged.
  const std::string text = "ab\xE4\xB8\xAD\xF0\x9F\x98\x80";
  EXPECT_EQ(CharCount(text), 4u);
  EXPECT_EQ(CutChars(text, 3), "ab\xE4\xB8\xAD");
  EXPECT_EQ(CutChars(text, 10), text);
  EXPECT_EQ(EncodeUtf8(*DecodeUtf8(text)), text);
}

TEST(TextChecks, PrintableAndStrict) {
  // Printable text allows spaces and non-ASCII characters but not tab or DEL. Strict text allows
  // neither spaces nor non-ASCII characters.
  EXPECT_TRUE(IsPrintableText("a b\xE4\xB8\xAD"));
  EXPECT_FALSE(IsPrintableText("a\tb"));
  EXPECT_FALSE(IsPrintableText("a\x7F"));
  EXPECT_TRUE(IsStrictText("https://x/y?z=1"));
  EXPECT_FALSE(IsStrictText("a b"));
  EXPECT_FALSE(IsStrictText("\xE4\xB8\xAD"));
}

TEST(TextHelpers, TrimCaseAndIntegers) {
  EXPECT_EQ(Trim(" \t x y \r\n"), "x y");
  EXPECT_TRUE(EqualsIgnoreCase("GetClient", "getCLIENT"));
  EXPECT_TRUE(ContainsIgnoreCase("Address already IN use", "in USE"));
  EXPECT_EQ(ParseInt64("-42"), -42);
  EXPECT_EQ(ParseInt64("+7"), 7);
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  // ParseInt64 takes only an optional sign followed by decimal digits: no padding, no hex, no
  // fraction and nothing that overflows int64.
  for (const char* bad : {"", " 1", "1 ", "9223372036854775808", "+-1", "0x10", "1.0"})
    EXPECT_FALSE(ParseInt64(bad).has_value()) << bad;
  EXPECT_EQ(ReplaceAll("a\r\nb\r\n", "\r\n", " "), "a b ");
}
