#pragma once
// The control centre's editor of Orvane.ini: the fixed table of 27 editable fields, and
// TControlSettings, which writes a changed file only through a private pending copy that
// the gateway's own loader accepted, and never over a file another program changed after
// it was read.
//
// A TControlSettings object is used from one thread at a time (the window's).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/uErrors.h"
#include "core/uIni.h"
#include "platform/uFileSystem.h"

struct TControlField {
  std::string Section;
  std::string Key;  // "Section.Key" names the field in Save's values
  std::string Title;
  std::string Hint;
  std::string DefaultValue;
  bool Secret = false;  // shown masked; its value is hidden in logs
  bool Toggle = false;  // an on/off switch, stored as "1" or "0"
  int32_t Group = 0;    // 0 basic, 1 LAN and directories, 2 caches, 3 limits
};

// The 27 fields in their fixed order. Every user of the table calls this.
const std::vector<TControlField>& ControlFields();

// The SHA-256 of the file's bytes in lower-case hexadecimal, or "missing".
std::string FileRevision(const std::filesystem::path& fileName, TFileSystem& files = DefaultFileSystem());

// Creates a new empty file only its owner may open (0600). Raises EOSError, also when the
// file exists.
void CreateRestrictedFile(const std::filesystem::path& fileName, TFileSystem& files = DefaultFileSystem());

class TControlSettings {
 public:
  // Reads the file (a missing file reads as empty, revision "missing"). Raises EOSError
  // when it exists but cannot be read.
  explicit TControlSettings(const std::filesystem::path& fileName, TFileSystem& files = DefaultFileSystem());

  const std::filesystem::path& FileName() const { return FPath; }
  const std::string& Revision() const { return FRevision; }

  // The value of a key with its default. [Orvane]/[Gateway] ServerUrl always read as the
  // built-in cloud root; a key absent from [Orvane] is looked up in the older [Gateway].
  std::string Value(std::string_view section, std::string_view key, std::string_view defaultValue) const;
  std::string Read(const TControlField& field) const;

  // Writes every field of the table from `values` ("Section.Key=value" lines; a field
  // missing from them is written empty). Raises EOrvane with the text to show on any
  // refusal; the file and this object are then as they were and no pending file is left.
  void Save(const std::vector<std::string>& values);

 private:
  void CheckNumbers(const std::vector<std::string>& values) const;

  std::filesystem::path FPath;
  std::string FRevision;
  TIniFile FIni;
  TFileSystem& FFiles;
};
