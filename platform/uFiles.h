#pragma once
// File publication that survives power loss, for every file another process (or the next
// start) reads, built from the calls of a TFileSystem (the real one unless a test passes
// its own). All functions are safe to call from any thread; concurrent writers of the same
// target must serialise among themselves.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/uErrors.h"
#include "platform/uFileSystem.h"

// Writes `bytes` to a temporary file beside `target` (named `target` + ".tmp-" + 12 hex
// digits, always owner-only), flushes it to disk, renames it over `target` and flushes the
// folder. The target is either the old or the new content, never a mix. `ownerOnly` keeps
// the published file at mode 0600, else it becomes 0644. Raises EOSError on failure (the
// temporary file is removed where the failure allows).
void PublishFileAtomic(const std::filesystem::path& target, std::string_view bytes, bool ownerOnly = false,
                       TFileSystem& fs = DefaultFileSystem());

// Removes what interrupted publications of `target` left beside it (files named exactly
// `target` + ".tmp-" + 12 lower-case hex digits); nothing else is touched. Returns how
// many were removed. Never raises.
int RemovePublicationLeftovers(const std::filesystem::path& target, TFileSystem& fs = DefaultFileSystem());

// A file whose owner keeps a bounded number of entries (a state file), read only when it
// is no larger than any file that owner writes: a larger one is damaged or planted, and
// parsing it would cost memory and time out of all proportion. Such a file is not read;
// it is renamed beside itself to its name + ".bad-" + local "yyyymmddhhnnss".
struct TBoundedRead {
  std::optional<std::string> Text;   // the content; nullopt when missing or too large
  uint64_t OversizedBytes = 0;       // the size of a file found too large, else 0
  std::filesystem::path SetAsideAs;  // where a too large file went; empty when it could not move
  // For the owner's log line when a file was too large, e.g. "receipt-shown.json
  // bytes=67108864 limit=1048576 set_aside=receipt-shown.json.bad-20240306043000";
  // empty otherwise.
  std::string Note;
};
// Reads `file` as above. Raises EOSError when a file within the bound cannot be read.
TBoundedRead ReadBoundedFile(const std::filesystem::path& file, uint64_t maxBytes,
                             TFileSystem& fs = DefaultFileSystem());

// Creates `target` only if it does not exist yet, writes `bytes` and flushes file and
// folder (write-through). Returns false when the file already existed; raises EOSError on
// any other failure (a partly written file is removed).
bool CreateFileExclusive(const std::filesystem::path& target, std::string_view bytes, bool ownerOnly = false,
                         TFileSystem& fs = DefaultFileSystem());

// Appends `bytes` to `path`, creating it when missing. Raises EOSError on failure.
void AppendToFile(const std::filesystem::path& path, std::string_view bytes, TFileSystem& fs = DefaultFileSystem());

// The whole file, or nullopt when it does not exist. Raises EOSError on other failures.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path, TFileSystem& fs = DefaultFileSystem());

// Restricts a file to its owner (0600) or a folder to its owner (0700).
void SetOwnerOnly(const std::filesystem::path& path, TFileSystem& fs = DefaultFileSystem());
// Creates the folder (and parents) with owner-only permissions when missing.
void CreateOwnerOnlyDirectory(const std::filesystem::path& path, TFileSystem& fs = DefaultFileSystem());
