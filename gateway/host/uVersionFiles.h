#pragma once
// The optional version files beside the program: "Orvane.version" (the version text) and
// "Orvane.version-code" (the integer version code), plain text, trimmed when read.
#include <filesystem>
#include <optional>
#include <string>

struct TVersionFiles {
  std::optional<std::string> Version;  // none when the file is absent or unreadable
  std::optional<std::string> Code;
};

TVersionFiles ReadVersionFiles(const std::filesystem::path& programDir);
