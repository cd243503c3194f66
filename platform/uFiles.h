#pragma once
// File publication that survives power loss, for every file another process (or the next
// start) reads. All functions are safe to call from any thread; concurrent writers of the
// same target must serialise among themselves.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/uErrors.h"

// Writes `bytes` to a temporary file beside `target`, flushes it to disk, renames it over
// `target` and flushes the folder. The target is either the old or the new content, never
// a mix. `ownerOnly` creates the file with mode 0600. Raises EOSError on failure (the
// temporary file is removed).
void PublishFileAtomic(const std::filesystem::path& target, std::string_view bytes, bool ownerOnly = false);

// Creates `target` only if it does not exist yet, writes `bytes` and flushes file and
// folder (write-through). Returns false when the file already existed; raises EOSError on
// any other failure.
bool CreateFileExclusive(const std::filesystem::path& target, std::string_view bytes, bool ownerOnly = false);

// Appends `bytes` to `path`, creating it when missing. Raises EOSError on failure.
void AppendToFile(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or nullopt when it does not exist. Raises EOSError on other failures.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// Restricts a file to its owner (0600) or a folder to its owner (0700).
void SetOwnerOnly(const std::filesystem::path& path);
// Creates the folder (and parents) with owner-only permissions when missing.
void CreateOwnerOnlyDirectory(const std::filesystem::path& path);
