/*
 * Reads the two optional version files beside the program and trims each. A read that throws, or a
 * file ReadWholeFile reports absent, becomes nullopt.
 */
#include "gateway/host/uVersionFiles.h"

#include "core/uText.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {

std::optional<std::string> ReadTrimmed(const fs::path& file) {
  try {
    // A file holding only blanks yields an empty string, not nullopt.
    if (auto content = ReadWholeFile(file)) return Trim(*content);
  } catch (...) {
    // Unreadable counts as absent.
  }
  return std::nullopt;
}

}  // namespace

TVersionFiles ReadVersionFiles(const fs::path& programDir) {
  return {ReadTrimmed(programDir / "Orvane.version"), ReadTrimmed(programDir / "Orvane.version-code")};
}
