/*
 * Unpacks only the files named in a verified file list into a stage folder. Each file's bytes are
 * counted and hashed while streaming, and a file that overruns its size or ends with a different
 * length or hash raises EUpdateError. Zip-reader errors are turned into the same error, carrying
 * the entry's name.
 */
#include "gateway/updates/uPackageExtract.h"

#include <map>

#include "core/uCrypto.h"
#include "gateway/updates/uPackageZip.h"

namespace {

constexpr size_t kChunk = 1024 * 1024;

void ExtractOne(const TPackageZip& zip, uint64_t index, const TPackageFile& file, const std::filesystem::path& target,
                TFileSystem& fs) {
  // Creates intermediate folders for entries with nested names.
  fs.CreateFolder(target.parent_path(), false);
  // The target is opened in Exclusive mode; a null handle raises the extraction error.
  auto handle = fs.OpenForWrite(target, TFileSystem::TOpenMode::Exclusive, false);
  if (!handle) throw EUpdateError("更新包解压失败：" + file.Name);
  TSha256 hash;
  uint64_t written = 0;
  try {
    written = zip.Stream(index, kChunk, [&](std::string_view piece) {
      // Aborts as soon as an entry grows past its listed size, before the extra bytes are written.
      if (written + piece.size() > file.Size) throw EUpdateError("更新包解压失败：" + file.Name);
      hash.Update(piece);
      fs.Write(*handle, piece);
      written += piece.size();
    });
    // Both the byte count and the hash must match the verified list; the data is synced only then.
    if (written != file.Size || hash.FinalHex() != file.Sha256) throw EUpdateError("更新包解压失败：" + file.Name);
    fs.Sync(*handle);
  } catch (const EPackageZipError&) {
    fs.Close(*handle);
    throw EUpdateError("更新包解压失败：" + file.Name);
  } catch (...) {
    fs.Close(*handle);
    throw;
  }
  fs.Close(*handle);
}

}  // namespace

void ExtractPackage(const std::filesystem::path& zipPath, const std::vector<TPackageFile>& files,
                    const std::filesystem::path& stage, TFileSystem& fs) {
  std::optional<TPackageZip> zip;
  try {
    zip.emplace(zipPath);
  } catch (const EPackageZipError& e) {
    throw EUpdateError(std::string("更新包解压失败：") + e.what());
  }
  std::map<std::string, uint64_t, std::less<>> indexByName;
  // emplace keeps the first index for a duplicate name in the zip.
  for (uint64_t i = 0; i < zip->Count(); ++i) indexByName.emplace(zip->Name(i), i);
  fs.CreateFolder(stage, false);
  for (const auto& file : files) {
    auto found = indexByName.find(file.Name);
    // The name is checked before it is joined to the stage path. An unsafe or missing name fails
    // the whole extraction.
    if (!IsSafePackageEntryName(file.Name) || found == indexByName.end())
      throw EUpdateError("更新包解压失败：" + file.Name);
    ExtractOne(*zip, found->second, file, stage / std::filesystem::path(file.Name), fs);
  }
}
