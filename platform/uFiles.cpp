/*
 * Builds crash-safe file operations from TFileSystem calls. Publication writes a uniquely named
 * owner-only temporary beside the target, flushes and closes it, renames it over the target and
 * then flushes the folder. RemovePublicationLeftovers later deletes the temporaries an interrupted
 * publication left behind. Exclusive creation and appending close the file on failure before
 * re-raising, and an oversized state file is renamed aside instead of read.
 */
#include "platform/uFiles.h"

#include <cctype>

#include "core/uClock.h"
#include "core/uCrypto.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";
// Must equal the length IsPublicationLeftover accepts, or leftovers of interrupted publications
// are never recognised.
constexpr size_t kTemporaryDigits = 12;

// Writes, flushes and closes an open file; closes it on failure too, then re-raises.
void WriteSyncClose(TFileSystem& fs, const TFileSystem::TFile& file, std::string_view bytes) {
  try {
    fs.Write(file, bytes);
    fs.Sync(file);
  } catch (...) {
    // A failure of Close is swallowed so that the exception from Write or Sync is the one
    // re-raised.
    try {
      fs.Close(file);
    } catch (...) {
    }
    throw;
  }
  fs.Close(file);
}

void RemoveQuietly(TFileSystem& fs, const fs::path& path) {
  try {
    fs.Remove(path);
  } catch (...) {
  }
}

bool IsPublicationLeftover(const std::string& name, const std::string& targetName) {
  // For example, target "a.json" (6 characters) needs exactly 6 + 5 + 12 = 23 characters, so
  // "a.json.tmp-0123456789ab" passes this check and any other length is rejected before comparing.
  if (name.size() != targetName.size() + kTemporaryMark.size() + kTemporaryDigits) return false;
  if (name.compare(0, targetName.size(), targetName) != 0) return false;
  if (name.compare(targetName.size(), kTemporaryMark.size(), kTemporaryMark) != 0) return false;
  for (size_t i = targetName.size() + kTemporaryMark.size(); i < name.size(); ++i) {
    const char c = name[i];
    // Upper-case hex letters are rejected, so only lower-case hex suffixes count as leftovers.
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

}  // namespace

void PublishFileAtomic(const fs::path& target, std::string_view bytes, bool ownerOnly, TFileSystem& fs) {
  const fs::path temporary = target.string() + std::string(kTemporaryMark) + NewGuidHex().substr(0, kTemporaryDigits);
  // The exclusive open makes a name clash fail instead of writing into another publication's
  // temporary file.
  const auto file = fs.OpenForWrite(temporary, TFileSystem::TOpenMode::Exclusive, /*ownerOnly=*/true);
  if (!file) throw EOSError("create " + temporary.string() + ": File exists");
  try {
    WriteSyncClose(fs, *file, bytes);
    // Permissions are widened only after the data is flushed and before the rename, so the target
    // never appears with the wrong mode.
    if (!ownerOnly) fs.SetPermissions(temporary, /*ownerOnly=*/false);
    fs.Rename(temporary, target);
  } catch (...) {
    RemoveQuietly(fs, temporary);
    throw;
  }
  // The folder is flushed after the rename so that the new directory entry survives power loss; if
  // this raises, the target has already been replaced.
  fs.SyncFolder(target.parent_path());
}

int RemovePublicationLeftovers(const fs::path& target, TFileSystem& fs) {
  int removed = 0;
  try {
    const std::string targetName = target.filename().string();
    for (const std::string& name : fs.ListFolder(target.parent_path())) {
      // Remove returns false when the file was already gone, so it is not counted; an exception
      // ends the scan and keeps the count so far.
      if (IsPublicationLeftover(name, targetName) && fs.Remove(target.parent_path() / name)) ++removed;
    }
  } catch (...) {
  }
  return removed;
}

TBoundedRead ReadBoundedFile(const fs::path& file, uint64_t maxBytes, TFileSystem& fs) {
  TBoundedRead read;
  const std::optional<uint64_t> size = fs.FileSize(file);
  if (!size) return read;
  // A size equal to maxBytes is still read.
  if (*size <= maxBytes) {
    read.Text = fs.ReadFile(file);
    return read;
  }
  read.OversizedBytes = *size;
  const fs::path aside = file.string() + ".bad-" + FormatLocalStamp14(LocalNow());
  try {
    fs.Rename(file, aside);
    read.SetAsideAs = aside;
  } catch (...) {
    // The file stays where it is and is ignored again at the next start.
  }
  read.Note = file.filename().string() + " bytes=" + std::to_string(*size) + " limit=" + std::to_string(maxBytes) +
              " set_aside=" + (read.SetAsideAs.empty() ? std::string("(failed)") : aside.filename().string());
  return read;
}

bool CreateFileExclusive(const fs::path& target, std::string_view bytes, bool ownerOnly, TFileSystem& fs) {
  const auto file = fs.OpenForWrite(target, TFileSystem::TOpenMode::Exclusive, ownerOnly);
  if (!file) return false;
  try {
    WriteSyncClose(fs, *file, bytes);
  } catch (...) {
    // The exclusive open proved that this call created the file, so removing it deletes nobody
    // else's file.
    RemoveQuietly(fs, target);
    throw;
  }
  fs.SyncFolder(target.parent_path());
  return true;
}

void AppendToFile(const fs::path& path, std::string_view bytes, TFileSystem& fs) {
  const auto file = fs.OpenForWrite(path, TFileSystem::TOpenMode::Append, /*ownerOnly=*/false);
  try {
    fs.Write(*file, bytes);
  } catch (...) {
    try {
      fs.Close(*file);
    } catch (...) {
    }
    throw;
  }
  fs.Close(*file);
}

std::optional<std::string> ReadWholeFile(const fs::path& path, TFileSystem& fs) { return fs.ReadFile(path); }

void SetOwnerOnly(const fs::path& path, TFileSystem& fs) { fs.SetPermissions(path, /*ownerOnly=*/true); }

void CreateOwnerOnlyDirectory(const fs::path& path, TFileSystem& fs) { fs.CreateFolder(path, /*ownerOnly=*/true); }
