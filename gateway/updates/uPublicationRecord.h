#pragma once
// The publication record of a component ("<component>.latest.json" in the package store):
// which verified package the gateway currently offers for it. The distribution updater
// replaces it atomically; the LAN update endpoints only read it, and re-check the package
// it names against the recorded SHA-256 before they offer or serve it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/uJson.h"
#include "platform/uFileSystem.h"

struct TPublicationRecord {
  std::string Component;
  std::string Version;
  int64_t VersionCode = 0;
  std::string Sha256;          // lower case
  std::filesystem::path File;  // full path of the package ZIP in the package store
};

// {"component","version","version_code","sha256","file"}, compact.
std::string PublicationRecordJson(const TPublicationRecord& record);

// The record of `component` as a JSON value: nullopt when there is none; raises
// EUpdateError "本地更新元数据损坏" when it is not a JSON object (an unreadable file raises
// EOSError).
std::optional<TJsonValue> LoadPublicationRecord(const std::filesystem::path& updatesDir, std::string_view component,
                                                TFileSystem& fs = DefaultFileSystem());

// Publishes the record (UTF-8 with a byte-order mark, replaced atomically and flushed;
// EOSError on failure), then deletes every other file of the package store whose name
// starts with component + "-" and ends in ".zip" or ".tmp", except the published package
// (failures ignored).
void PublishPublicationRecord(const std::filesystem::path& updatesDir, const TPublicationRecord& record,
                              TFileSystem& fs = DefaultFileSystem());

// True when `file` names an entry directly inside `folder` (no deeper, no "..").
bool IsDirectlyInFolder(const std::filesystem::path& file, const std::filesystem::path& folder);

// The SHA-256 of a file's content as 64 lower-case hex characters, read in 1 MiB chunks.
// Raises EUpdateError "更新包SHA-256计算失败" when the file cannot be opened or read.
std::string FileSha256(const std::filesystem::path& file);
