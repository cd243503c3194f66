#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/uJson.h"

namespace {

// Builds depth opening brackets followed by as many closing ones; for example, Nested(2) is
// '[[]]', an array nested two levels deep.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---------------------------------------------------------------------------------------
// Writing

struct TQuoteCase {
  std::string Utf8;
  std::string Quoted;
};

TEST(JsonWriteTest, QuotesEveryCharacterClassAsTheGatewayWritesIt) {
  const std::vector<TQuoteCase> cases = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a/b", R"("a/b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1F", 3), R"("\u0000\u0001\u001F")"},
      {"\x7F", "\"\x7F\""},
      {"\xC2\x80", R"("\u0080")"},
      {"\xC3\xA9", R"("\u00E9")"},
      {"正在核实", R"("\u6B63\u5728\u6838\u5B9E")"},
      {"\xEF\xBF\xBF", R"("\uFFFF")"},
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
      {"\xF4\x8F\xBF\xBF", R"("\uDBFF\uDFFF")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonQuote(c.Utf8), c.Quoted) << c.Quoted;
    EXPECT_EQ(WriteJson(TJsonValue::String(c.Utf8)), c.Quoted) << c.Quoted;
    EXPECT_EQ(ParseJson(c.Quoted).AsString(), c.Utf8) << c.Quoted;
  }
}

TEST(JsonWriteTest, RefusesStringsThatAreNotUtf8) {
  // Text that is not valid UTF-8 is refused on output, whether it is a string value or a member
  // name.
  const std::vector<std::string> bad = {"\xC0\xAF", "\xED\xA0\x80", "\xE6\xAD", "\xFF", "a\x80"};
  for (const auto& text : bad) {
    EXPECT_THROW(JsonQuote(text), EJsonError);
    EXPECT_THROW(WriteJson(TJsonValue::String(text)), EJsonError);
    auto object = TJsonValue::Object();
    // Add accepts the bad name; the fault only surfaces when the object is written.
    object.Add(text, TJsonValue::Null());
    EXPECT_THROW(WriteJson(object), EJsonError);
  }
}

TEST(JsonWriteTest, WritesBuiltValuesCompactInMemberOrder) {
  // Members are written in insertion order with no whitespace. Add returns a reference to the
  // stored member, so the array can still be filled after it has been added.
  auto body = TJsonValue::Object();
  body.Add("ok", TJsonValue::Boolean(false));
  body.Add("retryable", TJsonValue::Boolean(true));
  body.Add("retry_after", TJsonValue::Int(3));
  body.Add("error", TJsonValue::String("正在核实"));
  auto& items = body.Add("items", TJsonValue::Array());
  items.Push(TJsonValue::Null());
  // NumberText keeps the text exactly as given, including the exponent sign and the trailing zero.
  items.Push(TJsonValue::NumberText("-1.50e+3"));
  // INT64_MIN is written in full, with its minus sign.
  items.Push(TJsonValue::Int(INT64_MIN));
  body.Add("empty", TJsonValue::Object());
  EXPECT_EQ(WriteJson(body), R"({"ok":false,"retryable":true,"retry_after":3,"error":"\u6B63\u5728\u6838\u5B9E",)"
                             R"("items":[null,-1.50e+3,-9223372036854775808],"empty":{}})");
}

// ---------------------------------------------------------------------------------------
// Numbers keep their text

TEST(JsonNumberTest, NumbersAreWrittenBackWithTheirExactText) {
  // Values such as '-0', '12.000', '1E+2' and a 30-digit integer would change if they passed
  // through a double or an int64. Here each is written back unchanged at top level, inside an
  // array and inside an object.
  const std::vector<std::string> numbers = {"0",   "-0",    "0.0",  "1.50",   "1E+2",
                                            "1e5", "1e-07", "-0.0", "12.000", "123456789012345678901234567890"};
  for (const auto& n : numbers) {
    EXPECT_EQ(WriteJson(ParseJson(n)), n);
    EXPECT_EQ(WriteJson(ParseJson("[" + n + "]")), "[" + n + "]");
    EXPECT_EQ(WriteJson(ParseJson(R"({"v":)" + n + "}")), R"({"v":)" + n + "}");
    // Surrounding whitespace is not part of a number's text.
    EXPECT_EQ(ParseJson(" " + n + "\n").NumberText(), n);
    EXPECT_EQ(TJsonValue::NumberText(n).NumberText(), n);
  }
}

TEST(JsonNumberTest, NumberTextRefusesAnythingButOneJsonNumber) {
  // NumberText needs exactly one JSON number, with no padding and no other token. '1e400' is
  // refused too, although it matches the number grammar.
  const std::vector<std::string> bad = {"",  " 1",  "1 ",  "+1",  "01",    "1.",   ".5",  "1e",
                                        "-", "NaN", "0x1", "1,2", "\"1\"", "true", "[1]", "1e400"};
  for (const auto& text : bad) EXPECT_THROW(TJsonValue::NumberText(text), EJsonError) << text;
}

struct TInt64Case {
  std::string Json;
  std::optional<int64_t> Expected;
};

TEST(JsonNumberTest, AsInt64AcceptsOnlyIntegerTextInRange) {
  // '-0' reads as 0, and both int64 limits are accepted while one past either limit is refused. A
  // fraction or an exponent makes the text non-integer even when the value is whole, as '1.0' and
  // '1e3' show. Strings, booleans and null give nullopt.
  const std::vector<TInt64Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-17", -17},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1E3", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseJson(c.Json).AsInt64(), c.Expected) << c.Json;
}

// ---------------------------------------------------------------------------------------
// Reading

TEST(JsonReadTest, RoundTripsANestedDocumentByteForByte) {
  // Covers nested arrays and objects, members in unsorted order, empty containers, an empty
  // string, every short escape and a surrogate pair.
  const std::string text = R"({"ok":true,"id":7,"cursor":0,"stream_epoch":"e1","items":[{"key":"nf12","amount":1.50,)"
                           R"("tags":["a","\u4E2D\u6587",null,false],"form":{"z":1,"a":{"b":[[],{}]}}}],"empty":"",)"
                           R"("esc":"\"\\\/\b\f\n\r\t\uD83D\uDE00"})";
  const TJsonValue parsed = ParseJson(text);
  // The only change: "\/" is written as "/".
  std::string expected = text;
  expected.replace(expected.find("\\/"), 2, "/");
  EXPECT_EQ(WriteJson(parsed), expected);
  // A second parse and write gives the same text, so the writer's output is a fixed point.
  EXPECT_EQ(WriteJson(ParseJson(WriteJson(parsed))), expected);
}

TEST(JsonReadTest, ReadsPrettyUtf8InputIntoCompactAsciiOutput) {
  const TJsonValue v = ParseJson("\t{ \"名\" : [ 1 , \"好\" ] ,\r\n \"b\":{} }  \n");
  EXPECT_EQ(WriteJson(v), R"({"\u540D":[1,"\u597D"],"b":{}})");
}

TEST(JsonReadTest, RefusesInvalidJsonText) {
  // Refused inputs: empty or blank text, anything after the first value (even after a NUL), a NUL
  // inside a string, comments, NaN and Infinity, and extra, trailing or leading commas. Also
  // refused are leading zeros, bare decimal points, plus signs, single quotes, unquoted names, raw
  // tabs or newlines inside strings, unknown or short escapes, unterminated strings, missing
  // separators, misspelled literals and a leading byte order mark.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "[1] x",
      "{} {}",
      "[1]\n[2]",
      std::string("[1]\0garbage", 11),
      std::string("[\"a\0b\"]", 7),
      "// c\n[1]",
      "[1 /* c */]",
      "[1] // c",
      "NaN",
      "[Infinity]",
      "-Infinity",
      "[1,]",
      "{\"a\":1,}",
      "[,1]",
      "01",
      "[-01]",
      "[1.]",
      "[.5]",
      "[+1]",
      "['a']",
      "{a:1}",
      "[\"tab\there\"]",
      "[\"line\nbreak\"]",
      "[\"\\x41\"]",
      "[\"\\u12\"]",
      "\"unterminated",
      "[true false]",
      "[nul]",
      "{\"a\" 1}",
      "\xEF\xBB\xBF{}",
  };
  for (const auto& text : bad) {
    // Both entry points must agree on every input: one raises, the other returns an empty
    // optional.
    EXPECT_THROW(ParseJson(text), EJsonError) << text;
    EXPECT_FALSE(TryParseJson(text).has_value()) << text;
  }
}

TEST(JsonReadTest, RefusesInvalidUtf8AnywhereInStrings) {
  const std::vector<std::string> bad = {
      "[\"\xC0\xAF\"]",          // overlong "/"
      "[\"\xE0\x80\xAF\"]",      // overlong three-byte
      "[\"\xED\xA0\x80\"]",      // encoded surrogate
      "[\"\xE6\xAD\"]",          // truncated sequence
      "{\"[[[\xF4",              // text ends inside a sequence
      "\"\xF0\x9F\x98",          // text ends inside a sequence
      "[\"\xF4\x90\x80\x80\"]",  // above U+10FFFF
      "[\"\xFF\"]",              // never valid
      "[\"\x80\"]",              // stray continuation byte
      "{\"\xC3\":1}",            // in a member name
      R"(["\ud800"])",           // lone high surrogate
      R"(["\udc00"])",           // lone low surrogate
      R"(["\ud800x"])",          // high surrogate without its pair
      R"(["\ud800\u0041"])",     // high surrogate with a non-surrogate
      R"({"\udfff":1})",         // escaped surrogate in a member name
      "\xC3\xA9",                // outside any string
  };
  // Escaped surrogates must come as a high one followed by a low one, and the final check shows
  // that a correct pair decodes to one four-byte UTF-8 character.
  for (const auto& text : bad) EXPECT_FALSE(TryParseJson(text).has_value()) << text;
  EXPECT_EQ(ParseJson(R"(["\ud83d\ude00"])").Items().at(0).AsString(), "\xF0\x9F\x98\x80");
}

TEST(JsonReadTest, ByteOrderMarkIsSkippedOnlyWhenAllowed) {
  const std::string text = "\xEF\xBB\xBF{\"1700\":5}";
  // The same bytes fail by default and parse once AllowByteOrderMark is set.
  EXPECT_FALSE(TryParseJson(text).has_value());
  const TJsonValue v = ParseJson(text, {.AllowByteOrderMark = true});
  EXPECT_EQ(v.GetInt64("1700"), 5);
}

TEST(JsonReadTest, ParseErrorsSayWhereTheyHappened) {
  try {
    ParseJson("[1,2,}");
    FAIL() << "no error";
  } catch (const EJsonError& e) {
    EXPECT_STREQ(e.ClassName(), "EJsonError");
    // The message gives the fault's zero-based byte offset: in '[1,2,}' the '}' sits at offset 5.
    EXPECT_NE(std::string(e.what()).find("byte 5"), std::string::npos) << e.what();
  }
}

TEST(JsonDepthTest, NestingIsBoundedWithoutExhaustingTheStack) {
  // The default limit allows 64 levels and refuses 65. 100000 unclosed brackets, 100000 balanced
  // ones and 100000 open objects all give an empty optional instead of crashing.
  EXPECT_TRUE(TryParseJson(Nested(64)).has_value());
  EXPECT_FALSE(TryParseJson(Nested(65)).has_value());
  EXPECT_FALSE(TryParseJson(std::string(100000, '[')).has_value());
  EXPECT_FALSE(TryParseJson(Nested(100000)).has_value());

  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(TryParseJson(objects).has_value());

  // MaxDepth counts container levels: 3 allows '[[[]]]' but not a fourth level, and 0 still allows
  // a scalar but not even '[]'.
  EXPECT_TRUE(TryParseJson(Nested(3), {.MaxDepth = 3}).has_value());
  EXPECT_FALSE(TryParseJson(Nested(4), {.MaxDepth = 3}).has_value());
  EXPECT_TRUE(TryParseJson("5", {.MaxDepth = 0}).has_value());
  EXPECT_FALSE(TryParseJson("[]", {.MaxDepth = 0}).has_value());
}

// ---------------------------------------------------------------------------------------
// Duplicates

TEST(JsonDuplicateTest, DuplicatesAreKeptInOrderAndDetectable) {
  // All three members are kept in order. GetInt64 finds the first 'a', and WriteJson writes both
  // of them.
  const TJsonValue v = ParseJson(R"({"a":1,"b":2,"a":3})");
  ASSERT_EQ(v.Members().size(), 3u);
  EXPECT_TRUE(v.HasDuplicateMembers());
  EXPECT_EQ(v.GetInt64("a"), 1);  // the first one
  EXPECT_EQ(WriteJson(v), R"({"a":1,"b":2,"a":3})");

  // Names compare exactly, so 'A' and 'a ' are not duplicates of 'a', and a nested object's 'a'
  // does not clash with the outer one. An array with equal items reports no duplicates.
  EXPECT_FALSE(ParseJson(R"({"a":1,"A":2,"a ":3,"b":{"a":1}})").HasDuplicateMembers());
  EXPECT_FALSE(ParseJson("[1,1]").HasDuplicateMembers());
}

TEST(JsonDuplicateTest, RefuseDuplicatesOptionRefusesThemAtAnyDepth) {
  const TJsonParseOptions refuse{.RefuseDuplicates = true};
  const std::vector<std::string> duplicated = {
      R"({"a":1,"a":1})",
      R"({"a":1,"b":2,"a":null})",
      R"([{"x":[{"k":1,"k":2}]}])",
      R"({"\u0061":1,"a":2})",
  };
  for (const auto& text : duplicated) {
    EXPECT_TRUE(TryParseJson(text).has_value()) << text;
    EXPECT_FALSE(TryParseJson(text, refuse).has_value()) << text;
  }
  // The same name in different objects, or in sibling array elements, is allowed.
  EXPECT_TRUE(TryParseJson(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", refuse).has_value());
}

// ---------------------------------------------------------------------------------------
// Building and typed access

TEST(JsonAccessTest, MemberHelpersAreStrictAboutKinds) {
  // The Get helpers return nullopt or nullptr unless the member exists and has exactly the asked
  // kind. The string '5' is not an integer, 1.5 is not an int64, and null is not a boolean.
  const TJsonValue v = ParseJson(R"({"s":"text","n":5,"t":"5","b":true,"o":{"x":1},"a":[1],"z":null,"f":1.5})");
  EXPECT_EQ(v.GetString("s"), "text");
  EXPECT_EQ(v.GetString("n"), std::nullopt);
  EXPECT_EQ(v.GetString("missing"), std::nullopt);
  EXPECT_EQ(v.GetInt64("n"), 5);
  EXPECT_EQ(v.GetInt64("t"), std::nullopt);
  EXPECT_EQ(v.GetInt64("f"), std::nullopt);
  EXPECT_EQ(v.GetBoolean("b"), true);
  EXPECT_EQ(v.GetBoolean("z"), std::nullopt);
  EXPECT_EQ(v.GetBoolean("s"), std::nullopt);
  ASSERT_NE(v.GetObject("o"), nullptr);
  EXPECT_EQ(v.GetObject("o")->GetInt64("x"), 1);
  EXPECT_EQ(v.GetObject("a"), nullptr);
  ASSERT_NE(v.GetArray("a"), nullptr);
  EXPECT_EQ(v.GetArray("a")->Items().size(), 1u);
  EXPECT_EQ(v.GetArray("o"), nullptr);
  EXPECT_TRUE(v.Find("z") && v.Find("z")->IsNull());
  EXPECT_EQ(v.Find("S"), nullptr);  // names compare exactly
  EXPECT_EQ(v.Find("f")->NumberText(), "1.5");
  // NumberText on a value that is not a number returns nullopt rather than raising.
  EXPECT_EQ(v.Find("s")->NumberText(), std::nullopt);

  const TJsonValue array = ParseJson("[1]");
  // Member access on an array, and Items on an object, return nothing rather than raising.
  EXPECT_EQ(array.GetString("0"), std::nullopt);
  EXPECT_TRUE(array.Members().empty());
  EXPECT_TRUE(v.Items().empty());
}

TEST(JsonAccessTest, SetReplacesTheFirstMemberAndRemoveDropsAllOfThatName) {
  // Set replaces only the first of the duplicate 'a' members and appends a missing name at the
  // end. Remove drops every member of that name and reports whether it removed any.
  TJsonValue v = ParseJson(R"({"a":1,"b":2,"a":3})");
  v.Set("a", TJsonValue::String("x"));
  v.Set("c", TJsonValue::Boolean(false));
  EXPECT_EQ(WriteJson(v), R"({"a":"x","b":2,"a":3,"c":false})");
  EXPECT_TRUE(v.Remove("a"));
  EXPECT_FALSE(v.Remove("a"));
  EXPECT_EQ(WriteJson(v), R"({"b":2,"c":false})");
}

TEST(JsonAccessTest, ChangingCallsRefuseTheWrongKind) {
  // Calls that change a value raise EJsonError when the value is of the wrong kind, whereas the
  // read helpers above only return empty results.
  TJsonValue array = TJsonValue::Array();
  TJsonValue object = TJsonValue::Object();
  TJsonValue number = TJsonValue::Int(1);
  EXPECT_THROW(array.Add("a", TJsonValue::Null()), EJsonError);
  EXPECT_THROW(array.Set("a", TJsonValue::Null()), EJsonError);
  EXPECT_THROW(array.Remove("a"), EJsonError);
  EXPECT_THROW(object.Push(TJsonValue::Null()), EJsonError);
  EXPECT_THROW(number.Push(TJsonValue::Null()), EJsonError);
  EXPECT_THROW(number.Add("a", TJsonValue::Null()), EJsonError);
}

}  // namespace
