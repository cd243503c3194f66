#include "core/uJson.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <unordered_set>
#include <utility>

#include "core/uText.h"

// ---------------------------------------------------------------------------------------
// Values

TJsonValue TJsonValue::Null() { return TJsonValue(); }

TJsonValue TJsonValue::Boolean(bool value) {
  TJsonValue v;
  v.FKind = TKind::Boolean;
  v.FBoolean = value;
  return v;
}

TJsonValue TJsonValue::Int(int64_t value) { return CheckedNumber(std::to_string(value)); }

TJsonValue TJsonValue::NumberText(std::string_view text) {
  // The reader is the one judge of what a number is, so hand-made numbers read back.
  auto parsed = TryParseJson(text, {.MaxDepth = 0});
  if (!parsed || !parsed->IsNumber() || parsed->FText.size() != text.size()) throw EJsonError("Not a JSON number");
  return std::move(*parsed);
}

TJsonValue TJsonValue::CheckedNumber(std::string text) {
  TJsonValue v;
  v.FKind = TKind::Number;
  v.FText = std::move(text);
  return v;
}

TJsonValue TJsonValue::String(std::string utf8) {
  TJsonValue v;
  v.FKind = TKind::String;
  v.FText = std::move(utf8);
  return v;
}

TJsonValue TJsonValue::Array() {
  TJsonValue v;
  v.FKind = TKind::Array;
  return v;
}

TJsonValue TJsonValue::Object() {
  TJsonValue v;
  v.FKind = TKind::Object;
  return v;
}

std::optional<bool> TJsonValue::AsBoolean() const {
  if (!IsBoolean()) return std::nullopt;
  return FBoolean;
}

std::optional<std::string> TJsonValue::AsString() const {
  if (!IsString()) return std::nullopt;
  return FText;
}

std::optional<int64_t> TJsonValue::AsInt64() const {
  if (!IsNumber() || FText.find_first_of(".eE") != std::string::npos) return std::nullopt;
  return ParseInt64(FText);
}

std::optional<std::string> TJsonValue::NumberText() const {
  if (!IsNumber()) return std::nullopt;
  return FText;
}

const std::vector<TJsonValue>& TJsonValue::Items() const {
  static const std::vector<TJsonValue> kNone;
  return IsArray() ? FItems : kNone;
}

TJsonValue& TJsonValue::Push(TJsonValue value) {
  if (!IsArray()) throw EJsonError("JSON value is not an array");
  return FItems.emplace_back(std::move(value));
}

const std::vector<TJsonMember>& TJsonValue::Members() const {
  static const std::vector<TJsonMember> kNone;
  return IsObject() ? FMembers : kNone;
}

TJsonValue& TJsonValue::Add(std::string name, TJsonValue value) {
  if (!IsObject()) throw EJsonError("JSON value is not an object");
  return FMembers.emplace_back(TJsonMember{std::move(name), std::move(value)}).Value;
}

TJsonValue& TJsonValue::Set(std::string name, TJsonValue value) {
  if (TJsonValue* existing = Find(name)) return *existing = std::move(value);
  return Add(std::move(name), std::move(value));
}

bool TJsonValue::Remove(std::string_view name) {
  if (!IsObject()) throw EJsonError("JSON value is not an object");
  return std::erase_if(FMembers, [&](const TJsonMember& m) { return m.Name == name; }) > 0;
}

const TJsonValue* TJsonValue::Find(std::string_view name) const {
  for (const TJsonMember& m : Members())
    if (m.Name == name) return &m.Value;
  return nullptr;
}

TJsonValue* TJsonValue::Find(std::string_view name) { return const_cast<TJsonValue*>(std::as_const(*this).Find(name)); }

bool TJsonValue::HasDuplicateMembers() const {
  std::unordered_set<std::string_view> seen;
  for (const TJsonMember& m : Members())
    if (!seen.insert(m.Name).second) return true;
  return false;
}

std::optional<std::string> TJsonValue::GetString(std::string_view name) const {
  const TJsonValue* v = Find(name);
  return v ? v->AsString() : std::nullopt;
}

std::optional<int64_t> TJsonValue::GetInt64(std::string_view name) const {
  const TJsonValue* v = Find(name);
  return v ? v->AsInt64() : std::nullopt;
}

std::optional<bool> TJsonValue::GetBoolean(std::string_view name) const {
  const TJsonValue* v = Find(name);
  return v ? v->AsBoolean() : std::nullopt;
}

const TJsonValue* TJsonValue::GetObject(std::string_view name) const {
  const TJsonValue* v = Find(name);
  return v && v->IsObject() ? v : nullptr;
}

const TJsonValue* TJsonValue::GetArray(std::string_view name) const {
  const TJsonValue* v = Find(name);
  return v && v->IsArray() ? v : nullptr;
}

// ---------------------------------------------------------------------------------------
// Reading: RapidJSON's SAX reader checks the grammar and the encoding; the handler below
// builds the ordered values and adds our own limits (depth, duplicates, strict UTF-8).
//
// The reader runs in place over a private copy of the text. Its copying mode pushes onto
// an internal stack that starts as a null pointer, and the first push computes null plus
// an offset (undefined behaviour the fuzzer's sanitizer reports); in place it needs no stack.

namespace {

// A read-write view of the private copy, in the shape the in-place reader expects. It
// reports a NUL byte and the end alike as '\0', so the caller checks where reading stopped.
class TInsituStream {
 public:
  using Ch = char;

  TInsituStream(char* begin, size_t size) : FBegin(begin), FSize(size) {}

  Ch Peek() const { return FRead == FSize ? '\0' : FBegin[FRead]; }
  Ch Take() { return FRead == FSize ? '\0' : FBegin[FRead++]; }
  size_t Tell() const { return FRead; }
  const char* Begin() const { return FBegin; }

  // Decoded text is never longer than its source, so writes land on bytes already read.
  // Past the end of a truncated text the reader keeps copying what Take returns; those
  // writes would pass the read position and are dropped (the reader then fails anyway).
  Ch* PutBegin() {
    FWrite = FRead;
    return FBegin + FWrite;
  }
  void Put(Ch c) {
    if (FWrite < FRead) FBegin[FWrite] = c;
    ++FWrite;
  }
  size_t PutEnd(Ch* begin) { return FWrite - static_cast<size_t>(begin - FBegin); }
  void Flush() {}

 private:
  char* FBegin;
  size_t FSize;
  size_t FRead = 0;
  size_t FWrite = 0;
};

}  // namespace

class TJsonDomHandler {
 public:
  TJsonDomHandler(const TJsonParseOptions& options, const TInsituStream& stream) : FOptions(options), FStream(stream) {}

  const std::string& Failure() const { return FFailure; }
  TJsonValue TakeRoot() { return std::move(FRoot); }

  bool Null() { return Attach(TJsonValue::Null()); }
  bool Bool(bool b) { return Attach(TJsonValue::Boolean(b)); }
  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    // The number's text is the `length` bytes just read; taken from the stream because the
    // pointer this reader version passes for in-place numbers is not the number's start.
    const char* end = FStream.Begin() + FStream.Tell();
    return Attach(TJsonValue::CheckedNumber(std::string(end - length, length)));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (!CheckUtf8(text, length)) return false;
    return Attach(TJsonValue::String(std::string(text, length)));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (!CheckUtf8(text, length)) return false;
    FOpen.back().Key.assign(text, length);
    return true;
  }
  bool StartObject() { return Open(TJsonValue::Object()); }
  bool StartArray() { return Open(TJsonValue::Array()); }
  bool EndObject(rapidjson::SizeType) {
    TJsonValue done = Close();
    if (FOptions.RefuseDuplicates && done.HasDuplicateMembers()) return Fail("Duplicate JSON member");
    return Attach(std::move(done));
  }
  bool EndArray(rapidjson::SizeType) { return Attach(Close()); }

  // Numbers arrive as text (kParseNumbersAsStringsFlag), never as these.
  bool Int(int) { return Fail("Unexpected JSON number event"); }
  bool Uint(unsigned) { return Fail("Unexpected JSON number event"); }
  bool Int64(int64_t) { return Fail("Unexpected JSON number event"); }
  bool Uint64(uint64_t) { return Fail("Unexpected JSON number event"); }
  bool Double(double) { return Fail("Unexpected JSON number event"); }

 private:
  struct TOpen {
    TJsonValue Container;
    std::string Key;  // name of the member whose value comes next
  };

  const TJsonParseOptions& FOptions;
  const TInsituStream& FStream;
  std::vector<TOpen> FOpen;
  TJsonValue FRoot;
  std::string FFailure;

  bool Fail(std::string reason) {
    FFailure = std::move(reason);
    return false;
  }

  bool CheckUtf8(const char* text, rapidjson::SizeType length) {
    // The reader checks raw bytes; this also catches escaped lone surrogates ("\udc00").
    return IsValidUtf8(std::string_view(text, length)) || Fail("JSON text is not valid UTF-8");
  }

  bool Open(TJsonValue container) {
    if (FOpen.size() >= FOptions.MaxDepth) return Fail("JSON nesting too deep");
    FOpen.push_back({std::move(container), {}});
    return true;
  }

  TJsonValue Close() {
    TJsonValue done = std::move(FOpen.back().Container);
    FOpen.pop_back();
    return done;
  }

  bool Attach(TJsonValue value) {
    if (FOpen.empty()) {
      FRoot = std::move(value);
    } else if (TOpen& top = FOpen.back(); top.Container.IsArray()) {
      top.Container.Push(std::move(value));
    } else {
      top.Container.Add(std::move(top.Key), std::move(value));
    }
    return true;
  }
};

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Reads `text` into `out`; on failure returns the reason.
std::optional<std::string> ReadJson(std::string_view text, const TJsonParseOptions& options, TJsonValue& out) {
  if (options.AllowByteOrderMark && text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::string buffer(text);
  TInsituStream stream(buffer.data(), buffer.size());
  TJsonDomHandler handler(options, stream);
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (result.IsError()) {
    const std::string reason =
        handler.Failure().empty() ? rapidjson::GetParseError_En(result.Code()) : handler.Failure();
    return reason + " (at byte " + std::to_string(result.Offset()) + ")";
  }
  // A NUL byte reads as the end, so anything after one is caught only here.
  if (stream.Tell() != buffer.size())
    return "Unexpected data after the JSON value (at byte " + std::to_string(stream.Tell()) + ")";
  out = handler.TakeRoot();
  return std::nullopt;
}

}  // namespace

TJsonValue ParseJson(std::string_view text, const TJsonParseOptions& options) {
  TJsonValue value;
  if (auto failure = ReadJson(text, options, value)) throw EJsonError(*failure);
  return value;
}

std::optional<TJsonValue> TryParseJson(std::string_view text, const TJsonParseOptions& options) {
  TJsonValue value;
  if (ReadJson(text, options, value)) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

void AppendCodeUnitEscape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void AppendEscaped(std::string& out, char32_t cp) {
  switch (cp) {
    case U'"':
      out += "\\\"";
      return;
    case U'\\':
      out += "\\\\";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\r':
      out += "\\r";
      return;
    default:
      break;
  }
  if (cp >= 0x20 && cp <= 0x7F) {
    out += static_cast<char>(cp);
  } else if (cp < 0x10000) {
    AppendCodeUnitEscape(out, cp);
  } else {
    const char32_t offset = cp - 0x10000;
    AppendCodeUnitEscape(out, 0xD800 + (offset >> 10));
    AppendCodeUnitEscape(out, 0xDC00 + (offset & 0x3FF));
  }
}

// ASCII written as it is: U+0020-U+007F except the quote and the backslash.
bool IsPlainJsonChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

void AppendQuoted(std::string& out, std::string_view utf8) {
  const size_t start = out.size();
  out += '"';
  for (size_t pos = 0; pos < utf8.size();) {
    size_t plain = pos;
    while (plain < utf8.size() && IsPlainJsonChar(utf8[plain])) ++plain;
    out.append(utf8.substr(pos, plain - pos));
    if (plain == utf8.size()) break;
    char32_t cp;
    const size_t length = DecodeUtf8At(utf8, plain, cp);
    if (length == 0) {
      out.resize(start);
      throw EJsonError("JSON string is not valid UTF-8");
    }
    AppendEscaped(out, cp);
    pos = plain + length;
  }
  out += '"';
}

void AppendValue(std::string& out, const TJsonValue& value) {
  switch (value.Kind()) {
    case TJsonValue::TKind::Null:
      out += "null";
      return;
    case TJsonValue::TKind::Boolean:
      out += *value.AsBoolean() ? "true" : "false";
      return;
    case TJsonValue::TKind::Number:
      out += *value.NumberText();
      return;
    case TJsonValue::TKind::String:
      AppendQuoted(out, *value.AsString());
      return;
    case TJsonValue::TKind::Array: {
      out += '[';
      const char* separator = "";
      for (const TJsonValue& item : value.Items()) {
        out += separator;
        AppendValue(out, item);
        separator = ",";
      }
      out += ']';
      return;
    }
    case TJsonValue::TKind::Object: {
      out += '{';
      const char* separator = "";
      for (const TJsonMember& member : value.Members()) {
        out += separator;
        AppendQuoted(out, member.Name);
        out += ':';
        AppendValue(out, member.Value);
        separator = ",";
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string WriteJson(const TJsonValue& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

std::string JsonQuote(std::string_view utf8) {
  std::string out;
  AppendQuoted(out, utf8);
  return out;
}
