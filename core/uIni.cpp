/*
 * Parses INI text into an ordered list of sections, each holding an ordered list of key entries,
 * and renders that list back to text. Section and key lookups are linear searches that ignore
 * ASCII case, and reads take the first match, converting text to integers or booleans when asked.
 * Every write passes CheckWritable before anything changes, so nothing stored can alter the file's
 * structure when it is rendered and loaded again. LoadFromText replaces all content, so earlier
 * writes are lost.
 */
#include "core/uIni.h"

#include <charconv>
#include <limits>
#include <optional>

#include "core/uText.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// CR and LF each end a line, so a CR LF pair leaves an empty line between them, which is later
// dropped as empty. The last piece is pushed at pos == size: "a\n" gives "a" and "", and empty
// text gives one empty line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t pos = 0; pos <= text.size(); ++pos) {
    if (pos == text.size() || text[pos] == '\r' || text[pos] == '\n') {
      lines.push_back(text.substr(start, pos - start));
      start = pos + 1;
    }
  }
  return lines;
}

bool IsSectionLine(std::string_view line) { return line.size() >= 2 && line.front() == '[' && line.back() == ']'; }

std::optional<int64_t> ParseHex(std::string_view digits) {
  // Only text accepted by IsHexText reaches from_chars, which must then consume every digit. A
  // value beyond the int64 range makes from_chars report an error, and the result is nullopt.
  if (digits.empty() || !IsHexText(digits)) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Decimal, "0x…" or "$…", each with an optional sign in front.
std::optional<int64_t> ParseIniInteger(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  // One sign is removed for the hex forms: "-$1F" gives -31 and "+0x10" gives 16. "0X10" also
  // counts because the prefix test ignores case.
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  std::optional<int64_t> magnitude;
  // Decimal text goes to ParseInt64 whole, sign included, not the stripped rest.
  if (StartsWithIgnoreCase(rest, "0x"))
    magnitude = ParseHex(rest.substr(2));
  else if (!rest.empty() && rest.front() == '$')
    magnitude = ParseHex(rest.substr(1));
  else
    return ParseInt64(text);
  if (!magnitude) return std::nullopt;
  return negative ? -*magnitude : *magnitude;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

void CheckWritable(std::string_view section, std::string_view key, std::string_view value) {
  // key.front() is read only after key.empty() has ruled out an empty key. Each test matches a
  // loading rule: an untrimmed name would come back trimmed, an '=' would split the key, and a
  // leading '[' or ';' could read as a section line or a comment.
  const bool badKey = key.empty() || Trim(key) != key || key.find('=') != std::string_view::npos ||
                      key.front() == '[' || key.front() == ';';
  const bool badSection = Trim(section) != section;
  if (badKey || badSection || HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value))
    throw EIniError("INI name or value would break the file format");
}

}  // namespace

void TIniFile::LoadFromText(std::string_view text) {
  FSections.clear();
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  TSection* current = nullptr;  // null before the first section and under a repeated one
  for (std::string_view raw : SplitLines(text)) {
    const std::string line = Trim(raw);
    if (line.empty() || line.front() == ';') continue;
    if (IsSectionLine(line)) {
      const std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
      // Names compare without regard to case, so "[Main]" after "[main]" counts as a repetition
      // and its lines are dropped.
      if (FindSection(name)) {
        current = nullptr;
      } else {
        FSections.push_back(TSection{name, {}});
        current = &FSections.back();
      }
      continue;
    }
    if (!current) continue;
    // Only the first '=' splits the line, so "a=b=c" gives key "a" and value "b=c"; a line without
    // '=' keeps the whole line as its key.
    const size_t equals = line.find('=');
    if (equals == std::string::npos)
      current->Entries.push_back(TEntry{line, "", false});
    else
      current->Entries.push_back(TEntry{Trim(std::string_view(line).substr(0, equals)),
                                        Trim(std::string_view(line).substr(equals + 1)), true});
  }
}

std::string TIniFile::Render() const {
  // The byte-order mark is written even when there are no sections. Sections after the first are
  // set off by a blank line, which loading drops again.
  std::string out(kByteOrderMark);
  for (size_t i = 0; i < FSections.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += "[" + FSections[i].Name + "]\r\n";
    for (const TEntry& entry : FSections[i].Entries) {
      out += entry.Key;
      if (entry.HasValue) out += "=" + entry.Value;
      out += "\r\n";
    }
  }
  return out;
}

const TIniFile::TSection* TIniFile::FindSection(std::string_view name) const {
  for (const TSection& section : FSections)
    if (EqualsIgnoreCase(section.Name, name)) return &section;
  return nullptr;
}

TIniFile::TSection* TIniFile::FindSection(std::string_view name) {
  // Shares the const search. The returned pointer points into FSections, so a later push_back
  // there can invalidate it.
  return const_cast<TSection*>(static_cast<const TIniFile*>(this)->FindSection(name));
}

const TIniFile::TEntry* TIniFile::FindEntry(const TSection& section, std::string_view key) {
  for (const TEntry& entry : section.Entries)
    if (EqualsIgnoreCase(entry.Key, key)) return &entry;
  return nullptr;
}

TIniFile::TEntry* TIniFile::FindEntry(TSection& section, std::string_view key) {
  return const_cast<TEntry*>(FindEntry(static_cast<const TSection&>(section), key));
}

bool TIniFile::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  const TSection* found = FindSection(section);
  return found && FindEntry(*found, key);
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const {
  const TSection* found = FindSection(section);
  const TEntry* entry = found ? FindEntry(*found, key) : nullptr;
  // WriteString stores values untrimmed, so trimming here makes them read like loaded values: " 5
  // " reads as "5".
  return entry ? Trim(entry->Value) : std::string(defaultValue);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const {
  // An absent key returns the default before any parsing. A present value outside int32, such as
  // 3000000000, also gives the default.
  if (!ValueExists(section, key)) return defaultValue;
  const std::optional<int64_t> value = ParseIniInteger(ReadString(section, key, ""));
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max())
    return defaultValue;
  return static_cast<int32_t>(*value);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  // The default becomes 1 or 0, so a missing or unparsable value returns it unchanged; "2" and
  // "-1" both read as true.
  return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // Validation comes before any change, so a rejected write leaves the file as it was and does not
  // create the section either.
  CheckWritable(section, key, value);
  TSection* found = FindSection(section);
  if (!found) {
    FSections.push_back(TSection{std::string(section), {}});
    found = &FSections.back();
  }
  // Only the first case-insensitive match is updated, and it keeps its original spelling. A bare
  // key from a line without '=' gains a value here.
  if (TEntry* entry = FindEntry(*found, key)) {
    entry->Value = std::string(value);
    entry->HasValue = true;
  } else {
    found->Entries.push_back(TEntry{std::string(key), std::string(value), true});
  }
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
  TSection* found = FindSection(section);
  if (!found) return;
  // Removes every case-insensitive match, including duplicates that LoadFromText kept, while
  // writes change only the first one.
  std::erase_if(found->Entries, [&](const TEntry& entry) { return EqualsIgnoreCase(entry.Key, key); });
}
