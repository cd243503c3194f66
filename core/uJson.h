#pragma once
// The gateway's JSON: an ordered document model, a strict reader and the one writer.
//
// Reading is strict RFC 8259 over strict UTF-8: no comments, no NaN/Infinity, no trailing
// commas, nothing after the value but whitespace, nesting bounded. Object members keep
// their order and duplicates are kept (and detectable). A number keeps the exact text it
// was read from, so writing a document back never changes a number's spelling (1.50 stays
// 1.50, -0 stays -0, 1E+2 stays 1E+2). Numbers beyond the range of a double (1e400) are
// refused by the reader.
//
// Writing is compact and pure ASCII: `"` and `\` escaped with a backslash, \b \t \n \f \r
// as two-character escapes, every other character below U+0020 or above U+007F as \uXXXX
// (upper-case hex of its UTF-16 code units, so characters outside the BMP become a
// surrogate pair), "/" left alone, members in their order, no spaces.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uErrors.h"

// Malformed JSON text, a refused value, or a string that is not valid UTF-8.
ORVANE_DECLARE_EXCEPTION(EJsonError, EOrvane);

struct TJsonMember;

class TJsonValue {
 public:
  enum class TKind { Null, Boolean, Number, String, Array, Object };

  TJsonValue() = default;  // null

  static TJsonValue Null();
  static TJsonValue Boolean(bool value);
  static TJsonValue Int(int64_t value);
  // A number written exactly as `text`; raises EJsonError unless `text` is one JSON number
  // with nothing around it.
  static TJsonValue NumberText(std::string_view text);
  // The text is checked when written: WriteJson refuses a string that is not UTF-8.
  static TJsonValue String(std::string utf8);
  static TJsonValue Array();
  static TJsonValue Object();

  TKind Kind() const { return FKind; }
  bool IsNull() const { return FKind == TKind::Null; }
  bool IsBoolean() const { return FKind == TKind::Boolean; }
  bool IsNumber() const { return FKind == TKind::Number; }
  bool IsString() const { return FKind == TKind::String; }
  bool IsArray() const { return FKind == TKind::Array; }
  bool IsObject() const { return FKind == TKind::Object; }

  // Strict accessors: nullopt unless the value is of exactly that kind.
  std::optional<bool> AsBoolean() const;
  std::optional<std::string> AsString() const;
  // Only for a number written as an integer ("-" optional, digits, no fraction, no
  // exponent) within the int64 range: 12 yes; 1.0, 1e3, "5" no.
  std::optional<int64_t> AsInt64() const;
  // The number's text as read or given.
  std::optional<std::string> NumberText() const;

  // Arrays. Items() is empty for anything else; Push raises EJsonError on a non-array.
  // Push, Add and Set return the stored value, valid until this container next changes.
  const std::vector<TJsonValue>& Items() const;
  TJsonValue& Push(TJsonValue value);

  // Objects. Members() is empty for anything else; the changing calls raise EJsonError on
  // a non-object.
  const std::vector<TJsonMember>& Members() const;
  // Appends a member, even when one of that name exists.
  TJsonValue& Add(std::string name, TJsonValue value);
  // Replaces the value of the first member of that name, or appends one.
  TJsonValue& Set(std::string name, TJsonValue value);
  // Removes every member of that name; false when there was none.
  bool Remove(std::string_view name);
  // The first member with exactly that name (byte for byte), or nullptr.
  const TJsonValue* Find(std::string_view name) const;
  TJsonValue* Find(std::string_view name);
  bool HasDuplicateMembers() const;

  // Member helpers on an object: nullopt / nullptr when the member is absent, of another
  // kind, or this value is not an object.
  std::optional<std::string> GetString(std::string_view name) const;
  std::optional<int64_t> GetInt64(std::string_view name) const;
  std::optional<bool> GetBoolean(std::string_view name) const;
  const TJsonValue* GetObject(std::string_view name) const;
  const TJsonValue* GetArray(std::string_view name) const;

 private:
  TKind FKind = TKind::Null;
  bool FBoolean = false;
  std::string FText;  // a string's UTF-8, or a number's text
  std::vector<TJsonValue> FItems;
  std::vector<TJsonMember> FMembers;

  // The reader hands over number texts it has already checked.
  static TJsonValue CheckedNumber(std::string text);
  friend class TJsonDomHandler;
};

struct TJsonMember {
  std::string Name;
  TJsonValue Value;
};

struct TJsonParseOptions {
  // Deepest allowed nesting of arrays and objects: with 64, [[...]] 64 deep is read and
  // 65 deep is refused. A scalar alone is depth 0.
  size_t MaxDepth = 64;
  // Refuse a document in which any object has two members of the same name.
  bool RefuseDuplicates = false;
  // Skip one leading UTF-8 byte-order mark (for state files written with one).
  bool AllowByteOrderMark = false;
};

// Raises EJsonError with the reason and byte offset.
TJsonValue ParseJson(std::string_view text, const TJsonParseOptions& options = {});
std::optional<TJsonValue> TryParseJson(std::string_view text, const TJsonParseOptions& options = {});

// The compact ASCII-only text of a value. Raises EJsonError for a string or member name
// that is not valid UTF-8 (possible only for values built by hand).
std::string WriteJson(const TJsonValue& value);
// One JSON string literal, quotes included, escaped exactly as WriteJson does.
std::string JsonQuote(std::string_view utf8);
