/*
 * Swaps a staged component folder into its distribution target. ReplaceDirectory first clears the
 * backup path and its "-suffix" siblings. It then tries to rename the target to the backup,
 * retrying while the hooks allow, and moves the stage into place, restoring the backup if that
 * move fails. If the target cannot be moved away, it logs and falls back to ReplaceFileByFile,
 * which puts files aside as ".old-" names when they cannot be removed. RemoveTree deletes
 * depth-first through TFileSystem.
 */
#include "gateway/updates/uDirectoryReplace.h"

#include <system_error>
#include <vector>

#include "core/uCrypto.h"
#include "gateway/updates/uUpdateErrors.h"

namespace fs = std::filesystem;

namespace {

// At most 20 renames with 19 pauses between them, about 9.5 s of waiting before the fallback.
constexpr int kRenameTries = 20;
constexpr uint32_t kRenamePauseMs = 500;

// symlink_status makes a dangling link count as present. Any error from the check counts as
// absent.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The first 8 hex characters of a new GUID, used to make names unique.
std::string ShortGuid() { return NewGuidHex().substr(0, 8); }

// Failure is only logged. A backup that is still in use stays behind and is cleared on the next
// replace.
void RemoveBackup(const fs::path& backup, const TDirectoryReplaceHooks& hooks, TFileSystem& files) {
  try {
    RemoveTree(backup, files);
  } catch (const std::exception& e) {
    hooks.Log("UPDATE_BACKUP_IN_USE " + backup.string() + " " + e.what());
  }
}

// For example, backup "dir.bak" removes "dir.bak" and every "dir.bak-…". If "dir.bak" survives, it
// returns "dir.bak-" plus a short GUID, so the rename never lands on an occupied name.
fs::path ClearBackup(fs::path backup, const TDirectoryReplaceHooks& hooks, TFileSystem& files) {
  if (Exists(backup)) RemoveBackup(backup, hooks, files);
  const std::string siblingPrefix = backup.filename().string() + "-";
  for (const auto& name : files.ListFolder(backup.parent_path())) {
    if (name.rfind(siblingPrefix, 0) != 0) continue;
    try {
      RemoveTree(backup.parent_path() / name, files);
    } catch (const std::exception&) {
    }
  }
  if (Exists(backup)) {
    backup += "-";
    backup += ShortGuid();
  }
  return backup;
}

// Regular files of a tree, as paths relative to its root, never following links.
std::vector<fs::path> FilesOf(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) found.push_back(fs::relative(it->path(), root, ec));
  }
  return found;
}

// Removes files that an earlier file-by-file replace renamed aside. Ones that are still locked are
// skipped and tried again next time.
void RemoveOldLeftovers(const fs::path& target, TFileSystem& files) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) || it->path().filename().string().find(".old-") == std::string::npos) continue;
    try {
      files.Remove(it->path());
    } catch (const std::exception&) {
    }
  }
}

// Files present only in the target are left in place. Each staged file either replaces its
// destination or the call raises, leaving earlier files already swapped.
void ReplaceFileByFile(const fs::path& stage, const fs::path& target, TFileSystem& files) {
  RemoveOldLeftovers(target, files);
  for (const fs::path& relative : FilesOf(stage)) {
    const fs::path destination = target / relative;
    files.CreateFolder(destination.parent_path(), false);
    try {
      files.Remove(destination);
    } catch (const std::exception&) {
      try {
        files.Rename(destination, destination.string() + ".old-" + ShortGuid());
      } catch (const std::exception& e) {
        throw EOSError(std::string(e.what()) + " 文件正被占用：" + destination.string());
      }
    }
    try {
      files.Rename(stage / relative, destination);
    } catch (const std::exception& e) {
      throw EOSError(std::string(e.what()) + " " + destination.string());
    }
  }
  files.SyncFolder(target);
}

}  // namespace

// Depth-first. The result is that of the final remove, and a missing path gives false. The results
// for children are ignored, but an exception from any of them propagates.
bool RemoveTree(const fs::path& path, TFileSystem& files) {
  switch (files.EntryKind(path)) {
    case TFileSystem::TEntryKind::Missing:
      return false;
    case TFileSystem::TEntryKind::Folder:
      for (const std::string& name : files.ListFolder(path)) RemoveTree(path / name, files);
      return files.RemoveFolder(path);
    default:
      return files.Remove(path);
  }
}

void ReplaceDirectory(const std::string& component, const fs::path& stage, const fs::path& target, fs::path backup,
                      const TDirectoryReplaceHooks& hooks, TFileSystem& files) {
  backup = ClearBackup(std::move(backup), hooks, files);

  std::string lastError;
  if (Exists(target)) {
    // Ends early when the service is stopping or Wait returns false. lastError keeps the most
    // recent failure for the log line.
    for (int attempt = 0; attempt < kRenameTries; ++attempt) {
      try {
        files.Rename(target, backup);
        break;
      } catch (const std::exception& e) {
        lastError = e.what();
      }
      if (attempt + 1 == kRenameTries || hooks.Stopping() || !hooks.Wait(kRenamePauseMs)) break;
    }
  }

  // True both when the rename succeeded and when there was no target to begin with.
  if (!Exists(target)) {
    try {
      files.Rename(stage, target);
    } catch (const std::exception&) {
      // If moving the stage fails and the target is still absent, the previous folder is put back
      // before rethrowing.
      if (!Exists(target) && Exists(backup)) files.Rename(backup, target);
      throw;
    }
    // The parent is synced because the renames changed its entries.
    files.SyncFolder(target.parent_path());
    RemoveBackup(backup, hooks, files);
    return;
  }

  // No fallback while stopping. The target remains as it was, since the rename to the backup never
  // succeeded.
  if (hooks.Stopping()) throw EUpdateError(component + " 分发目录替换已中断：服务正在停止");
  hooks.Log("UPDATE_DIR_IN_USE component=" + component + " 整目录替换失败（" + lastError + "），改为逐个文件替换");
  ReplaceFileByFile(stage, target, files);
}
