#pragma once
// Replacement of a component's distribution folder by a freshly unpacked stage. The whole
// folder is swapped by renames when it can be (the old one moved to a backup name first);
// when the folder stays in use (a seat holds it open), the stage's files are moved in one
// by one, and a file that cannot be deleted is renamed to "<name>.old-<8 hex>" so the new
// one can take its place; such leftovers are removed by the next file-by-file replacement.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/uFileSystem.h"

struct TDirectoryReplaceHooks {
  // Waits `ms` between rename tries; false when the service is stopping.
  std::function<bool(uint32_t ms)> Wait;
  // True once the service is stopping.
  std::function<bool()> Stopping;
  // One service-log line (UPDATE_BACKUP_IN_USE, UPDATE_DIR_IN_USE).
  std::function<void(const std::string&)> Log;
};

// Removes `path` with everything in it through `fs`: a file or link is removed (a link is
// never followed), a folder is emptied depth first and removed. False when nothing was
// there. Raises EOSError at the first entry that cannot be removed.
bool RemoveTree(const std::filesystem::path& path, TFileSystem& fs = DefaultFileSystem());

// Replaces `target` by `stage`, using `backup` (or backup + "-" + 8 hex characters while an
// older backup cannot be removed) for the old folder. Raises EUpdateError
// component + " 分发目录替换已中断：服务正在停止" when stopped before the file-by-file
// fallback, EOSError for a failed rename or move (the old folder is put back when the whole
// swap fails half-way).
void ReplaceDirectory(const std::string& component, const std::filesystem::path& stage,
                      const std::filesystem::path& target, std::filesystem::path backup,
                      const TDirectoryReplaceHooks& hooks, TFileSystem& fs = DefaultFileSystem());
