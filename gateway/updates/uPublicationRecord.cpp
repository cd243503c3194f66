/*
 * Stores and reads the per-component publication record, and provides two helpers that the LAN
 * endpoints use to recheck a package before offering it. PublishPublicationRecord first replaces
 * the record atomically and only then deletes the component's other package and temporary files.
 * The record therefore always names a file that still exists. LoadPublicationRecord accepts a
 * leading byte-order mark, matching what publishing writes.
 */
#include "gateway/updates/uPublicationRecord.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "core/uCrypto.h"
#include "gateway/updates/uUpdateErrors.h"
#include "gateway/updates/uUpdateLayout.h"
#include "platform/uFiles.h"

namespace {
constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";
}

std::string PublicationRecordJson(const TPublicationRecord& record) {
  TJsonValue json = TJsonValue::Object();
  json.Add("component", TJsonValue::String(record.Component));
  json.Add("version", TJsonValue::String(record.Version));
  json.Add("version_code", TJsonValue::Int(record.VersionCode));
  json.Add("sha256", TJsonValue::String(record.Sha256));
  json.Add("file", TJsonValue::String(record.File.string()));
  return WriteJson(json);
}

std::optional<TJsonValue> LoadPublicationRecord(const std::filesystem::path& updatesDir, std::string_view component,
                                                TFileSystem& fs) {
  const auto text = fs.ReadFile(PublicationRecordPath(updatesDir, component));
  // No content from the file system means no record, which callers treat as nothing published, not
  // as an error.
  if (!text) return std::nullopt;
  TJsonParseOptions options;
  options.AllowByteOrderMark = true;
  auto record = TryParseJson(*text, options);
  if (!record || !record->IsObject()) throw EUpdateError("本地更新元数据损坏");
  return record;
}

void PublishPublicationRecord(const std::filesystem::path& updatesDir, const TPublicationRecord& record,
                              TFileSystem& fs) {
  PublishFileAtomic(PublicationRecordPath(updatesDir, record.Component),
                    std::string(kByteOrderMark) + PublicationRecordJson(record), false, fs);
  // Example: for component "seat" publishing "seat-1.3.zip", a leftover "seat-1.2.zip" or
  // "seat-1.3.tmp" is removed, while the record file itself is kept because it ends in neither
  // suffix.
  const std::string prefix = record.Component + "-";
  const std::string published = record.File.filename().string();
  try {
    for (const auto& name : fs.ListFolder(updatesDir)) {
      const bool ours = name.rfind(prefix, 0) == 0 && (name.ends_with(".zip") || name.ends_with(".tmp"));
      if (!ours || name == published) continue;
      try {
        fs.Remove(updatesDir / name);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
}

// Both paths are normalized lexically, without touching the disk. Example: "/store/../store/x.zip"
// becomes "/store/x.zip", whose parent "/store" equals the folder "/store/" once its trailing
// slash is dropped.
bool IsDirectlyInFolder(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const auto normalFile = file.lexically_normal();
  const auto normalFolder = folder.lexically_normal();
  // A path ending in ".." or "/" has no usable file name and is refused.
  if (normalFile.filename().empty() || normalFile.filename() == "..") return false;
  auto withoutSlash = [](std::filesystem::path p) {
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  return withoutSlash(normalFile.parent_path()) == withoutSlash(normalFolder);
}

std::string FileSha256(const std::filesystem::path& file) {
  std::unique_ptr<FILE, decltype(&fclose)> in(fopen(file.c_str(), "rb"), &fclose);
  if (!in) throw EUpdateError("更新包SHA-256计算失败");
  TSha256 hash;
  std::vector<char> buffer(1024 * 1024);
  for (;;) {
    const size_t got = fread(buffer.data(), 1, buffer.size(), in.get());
    if (got > 0) hash.Update(buffer.data(), got);
    // A short read means end of file or an error; ferror tells them apart, so a read failure is
    // never mistaken for the end.
    if (got < buffer.size()) {
      if (ferror(in.get())) throw EUpdateError("更新包SHA-256计算失败");
      break;
    }
  }
  return hash.FinalHex();
}
