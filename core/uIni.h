#pragma once
// The classic INI format of Orvane.ini, parsed from and rendered to text (no file access;
// the caller reads and publishes the bytes).
//
// Reading: a leading UTF-8 byte-order mark is skipped; every line is trimmed; empty lines
// and lines starting with ";" are dropped; "[name]" starts a section, and a section name
// seen before starts nothing new (the lines under the repetition are dropped, as are lines
// before the first section); any other line splits at its first "=" into key and value, a
// line without "=" being a key without value. Section and key names match without regard
// to ASCII case. Values read back trimmed.
//
// Rendering writes UTF-8 with a byte-order mark and CR LF line ends, keeping the order of
// sections and keys; comments and dropped lines are gone.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/uErrors.h"

// A name or value that would change the structure of the file (a line break, or a
// bracket/"=" in a name).
ORVANE_DECLARE_EXCEPTION(EIniError, EOrvane);

class TIniFile {
 public:
  TIniFile() = default;
  explicit TIniFile(std::string_view text) { LoadFromText(text); }

  // Replaces the whole content with the parsed text.
  void LoadFromText(std::string_view text);
  // The whole file: byte-order mark, sections in order, CR LF line ends.
  std::string Render() const;

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;

  // The trimmed value, or `defaultValue` when the key is absent.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
  // Decimal, or hexadecimal after "0x" or "$" (an optional sign first). An absent key, a
  // value that is not a number or one outside the 32-bit range reads as `defaultValue`.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;
  // An integer: 0 is false, any other number true.
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

  // Changes the first matching key in place; a new key is appended to its section, a new
  // section to the end of the file. Raises EIniError for text that would break the format.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  // Written as 1 or 0.
  void WriteBool(std::string_view section, std::string_view key, bool value);
  // Removes every entry of the key from the section; the section itself stays.
  void DeleteKey(std::string_view section, std::string_view key);

 private:
  struct TEntry {
    std::string Key;
    std::string Value;
    bool HasValue = true;  // false for a line that had no "="
  };
  struct TSection {
    std::string Name;
    std::vector<TEntry> Entries;
  };

  const TSection* FindSection(std::string_view name) const;
  TSection* FindSection(std::string_view name);
  static const TEntry* FindEntry(const TSection& section, std::string_view key);
  static TEntry* FindEntry(TSection& section, std::string_view key);

  std::vector<TSection> FSections;
};
