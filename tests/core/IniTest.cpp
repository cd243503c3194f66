/*
 * Checks TIniFile, which parses INI text in its constructor and reads sections and keys without
 * regard to case, falling back to the caller's default when a key is missing. Integer and boolean
 * reads convert stored text. Write calls are checked through Render, which emits a byte order mark
 * and CRLF line ends, puts an empty line between sections, and drops comments and keys outside any
 * section. A repeated section header keeps only its first body. Writes whose text would break the
 * format raise EIniError and create nothing.
 */
#include <gtest/gtest.h>

#include "core/uIni.h"

namespace {

// Render's output starts with these bytes in every test below, and the reader skips them when they
// start the input.
const char* const kBom = "\xEF\xBB\xBF";

TEST(IniRead, SectionsAndKeysMatchWithoutRegardToCase) {
  // Spaces around keys and values are trimmed, so ' shop01 ' reads back as 'shop01' and '
  // WebPort=58001  ' gives 58001.
  const TIniFile ini("[Orvane]\nNetBarId = shop01 \n  WebPort=58001  \n");
  EXPECT_EQ(ini.ReadString("ORVANE", "netbarid", "x"), "shop01");
  EXPECT_EQ(ini.ReadInteger("orvane", "WEBPORT", 0), 58001);
  EXPECT_TRUE(ini.SectionExists("oRvAnE"));
  EXPECT_TRUE(ini.ValueExists("Orvane", "NETBARID"));
  EXPECT_FALSE(ini.ValueExists("Orvane", "ListenAddress"));
  EXPECT_FALSE(ini.SectionExists("Security"));
  // A missing key in an existing section and a missing section both return the caller's default.
  EXPECT_EQ(ini.ReadString("Orvane", "ListenAddress", "0.0.0.0"), "0.0.0.0");
  EXPECT_EQ(ini.ReadString("Security", "Key", "dflt"), "dflt");
}

TEST(IniRead, SkipsCommentsLinesBeforeFirstSectionAndRepeatedSections) {
  // The key before any header and the ';' line are dropped. The later [a] header matches [A]
  // without regard to case, but its keys are neither merged into A nor allowed to override it.
  const TIniFile ini(
      "Orphan=1\r\n"
      "; comment=1\r\n"
      "[A]\r\n"
      "Key=first\r\n"
      "[B]\r\n"
      "Other=2\r\n"
      "[a]\r\n"
      "Key=second\r\n"
      "Extra=3\r\n");
  EXPECT_EQ(ini.ReadString("A", "Key", ""), "first");
  EXPECT_FALSE(ini.ValueExists("A", "Extra"));
  EXPECT_FALSE(ini.ValueExists("A", "; comment"));
  EXPECT_EQ(ini.ReadInteger("B", "Other", 0), 2);
  // None of the dropped lines comes back: no orphan key, no comment and no second A section.
  // Sections are separated by one empty line, with none after the last.
  EXPECT_EQ(ini.Render(), std::string(kBom) + "[A]\r\nKey=first\r\n\r\n[B]\r\nOther=2\r\n");
}

TEST(IniRead, ValueSplitsAtFirstEqualsAndKeyWithoutEqualsHasEmptyValue) {
  // Only the first '=' splits a line, so 'Url=a=b=c' has the value 'a=b=c'. A line with no '=' is
  // a key whose value is empty.
  const TIniFile ini("[S]\nUrl=a=b=c\nFlagOnly\n");
  EXPECT_EQ(ini.ReadString("S", "Url", ""), "a=b=c");
  EXPECT_TRUE(ini.ValueExists("S", "FlagOnly"));
  EXPECT_EQ(ini.ReadString("S", "FlagOnly", "dflt"), "");
  // An empty value is not an integer, so ReadInteger returns the default 7 even though the key
  // exists.
  EXPECT_EQ(ini.ReadInteger("S", "FlagOnly", 7), 7);
  // A key with an empty value renders back without '=', exactly as it was read.
  EXPECT_EQ(ini.Render(), std::string(kBom) + "[S]\r\nUrl=a=b=c\r\nFlagOnly\r\n");
}

TEST(IniRead, ByteOrderMarkIsSkipped) {
  // The mark before the first header is skipped, and non-ASCII UTF-8 values come back byte for
  // byte.
  const TIniFile ini(std::string(kBom) + "[Orvane]\nNetBarId=中文店\n");
  EXPECT_TRUE(ini.SectionExists("Orvane"));
  EXPECT_EQ(ini.ReadString("Orvane", "NetBarId", ""), "中文店");
}

TEST(IniRead, IntegersAndBooleans) {
  struct TCase {
    const char* Text;
    int32_t Expected;
  };
  // Accepted forms are an optional sign, decimal digits, and hex written as '0x', '0X' or '$',
  // with surrounding spaces allowed. Anything partial or fractional, or anything outside int32,
  // yields the default 99. For example, '-$10' gives -16, '2147483648' overflows, and '0x80000000'
  // is refused rather than wrapped to a negative value.
  const TCase cases[] = {
      {"42", 42},         {"-7", -7},
      {"+5", 5},          {"0x1F", 31},
      {"0X1f", 31},       {"$1F", 31},
      {"-$10", -16},      {" 12 ", 12},
      {"abc", 99},        {"", 99},
      {"12abc", 99},      {"0x", 99},
      {"$", 99},          {"0x-5", 99},
      {"1.5", 99},        {"2147483647", 2147483647},
      {"2147483648", 99}, {"-2147483648", -2147483648LL},
      {"0x80000000", 99},
  };
  for (const TCase& c : cases) {
    const TIniFile ini(std::string("[S]\nValue=") + c.Text + "\n");
    EXPECT_EQ(ini.ReadInteger("S", "Value", 99), c.Expected) << "value '" << c.Text << "'";
  }
  // ReadBool reads the value as an integer: '1' and '$2' are true and '0' is false. 'Word=yes' is
  // not a number, so the default comes back, which is why it reads true with default true and
  // false with default false.
  const TIniFile ini("[S]\nOn=1\nOff=0\nHex=$2\nWord=yes\n");
  EXPECT_TRUE(ini.ReadBool("S", "On", false));
  EXPECT_FALSE(ini.ReadBool("S", "Off", true));
  EXPECT_TRUE(ini.ReadBool("S", "Hex", false));
  EXPECT_TRUE(ini.ReadBool("S", "Word", true));
  EXPECT_FALSE(ini.ReadBool("S", "Word", false));
  EXPECT_TRUE(ini.ReadBool("S", "Absent", true));
}

TEST(IniWrite, ChangesInPlaceAppendsNewKeysAndSectionsAndDeletes) {
  TIniFile ini(
      "; dropped on rewrite\n"
      "[Orvane]\nNetBarId=shop\nServerUrl=https://old\nWebPort=1\n"
      "[Limits]\nMaxBodyKB=8\n");
  // Lookups ignore case, and the value changes in place while the stored spelling 'WebPort' is
  // kept. A new key goes to the end of its section, and a new section goes to the end of the file.
  ini.WriteInteger("orvane", "webport", 58001);
  ini.WriteString("LIMITS", "MaxConcurrent", "512");
  // WriteBool stores 1 for true and 0 for false.
  ini.WriteBool("Edge", "Enabled", true);
  ini.WriteBool("Edge", "CloudFallback", false);
  ini.DeleteKey("Orvane", "SERVERURL");
  // Deleting from a section that does not exist does nothing and raises no error.
  ini.DeleteKey("Missing", "Key");
  EXPECT_EQ(ini.Render(), std::string(kBom) +
                              "[Orvane]\r\nNetBarId=shop\r\nWebPort=58001\r\n\r\n"
                              "[Limits]\r\nMaxBodyKB=8\r\nMaxConcurrent=512\r\n\r\n"
                              "[Edge]\r\nEnabled=1\r\nCloudFallback=0\r\n");
}

TEST(IniWrite, RenderedTextReadsBackTheSameValues) {
  TIniFile ini;
  // A value containing '=' survives a render and reparse, because reading splits at the first '='.
  ini.WriteString("Security", "Key", "value with = sign");
  ini.WriteString("Security", "Empty", "");
  ini.WriteInteger("Limits", "Negative", -3);
  const TIniFile again(ini.Render());
  EXPECT_EQ(again.ReadString("Security", "Key", ""), "value with = sign");
  EXPECT_TRUE(again.ValueExists("Security", "Empty"));
  EXPECT_EQ(again.ReadInteger("Limits", "Negative", 0), -3);
  // Rendering is stable: the reparsed file renders to identical text.
  EXPECT_EQ(again.Render(), ini.Render());
}

TEST(IniWrite, RefusesTextThatWouldBreakTheFormat) {
  TIniFile ini;
  // A value containing line breaks could carry a new header and key into the file, so it is
  // refused.
  EXPECT_THROW(ini.WriteString("Security", "Key", "a\r\n[Security]\r\nGatewayAccessKey=x"), EIniError);
  // Keys containing '=', section names with line breaks, empty keys and keys starting with ';' are
  // refused as well.
  EXPECT_THROW(ini.WriteString("Security", "Ke=y", "v"), EIniError);
  EXPECT_THROW(ini.WriteString("Sec\nurity", "Key", "v"), EIniError);
  EXPECT_THROW(ini.WriteString("Security", "", "v"), EIniError);
  EXPECT_THROW(ini.WriteString("Security", ";Key", "v"), EIniError);
  // No failed write left a section behind.
  EXPECT_FALSE(ini.SectionExists("Security"));
}

}  // namespace
