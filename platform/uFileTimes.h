#pragma once
// Last-access stamps of files, for caches that evict what was used longest ago. The stamp
// is the file system's own; MarkFileAccessed sets it explicitly, so the order holds also
// where reads do not update it (relatime, noatime mounts).
//
// Thread safety: safe from any thread.
#include <chrono>
#include <filesystem>
#include <optional>

// When the file was last read or marked; nullopt when it does not exist or cannot be read.
std::optional<std::chrono::system_clock::time_point> FileLastAccess(const std::filesystem::path& path);
// Sets the file's last-access time to `at` (its modification time stays). False when the
// file does not exist or the stamp cannot be set. Never raises.
bool MarkFileAccessed(const std::filesystem::path& path, std::chrono::system_clock::time_point at);
// When the file was created (its birth time where the file system keeps one, else its
// last modification); nullopt when it does not exist or cannot be read.
std::optional<std::chrono::system_clock::time_point> FileCreationTime(const std::filesystem::path& path);
