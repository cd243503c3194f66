#pragma once
// The store's brand texts shown on the seats' lock screen, as the cloud hands them out
// with the seat-lock list, and their file (state/seat-brand.json, UTF-8 with a byte-order
// mark) so that a restarted gateway still knows them.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/uJson.h"
#include "platform/uFileSystem.h"

// {"product","company","beian","police","logo"}: each text trimmed and kept when printable
// and short enough (40, 80, 160, 160 characters), else empty; "logo" kept when it has at
// most 512 strict characters and starts "https://" or "http://" (any case), else empty.
// Members of another kind count as missing.
TJsonValue SanitiseSeatBrand(const TJsonValue& brand);

// The brand file holds five texts of at most 512 characters, each escaped to at most 12
// bytes a character: under 8 KiB. A larger file was not written by the gateway.
inline constexpr uint64_t kMaxSeatBrandFileBytes = 64 * 1024;

// The sanitised brand of the file as compact JSON; empty when the file is missing,
// unreadable, not JSON or not an object. A file over kMaxSeatBrandFileBytes is set aside
// unread (ReadBoundedFile) and `setAside` receives the note for the log. Never raises.
std::string LoadSeatBrandFile(const std::filesystem::path& file, std::string* setAside = nullptr);

// Publishes the brand JSON atomically, creating the folder when missing. Never raises.
void SaveSeatBrandFile(const std::filesystem::path& file, const std::string& brandJson,
                       TFileSystem& files = DefaultFileSystem());
