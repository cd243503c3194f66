#pragma once
// Unpacking of a verified update package into a staging folder.
#include <filesystem>
#include <vector>

#include "gateway/updates/uPackageVerify.h"
#include "gateway/updates/uUpdateErrors.h"
#include "platform/uFileSystem.h"

// Writes the files named by the verified file list `files` from the ZIP at `zipPath` into
// the folder `stage` (created when missing), creating sub-folders as the names ask. Nothing
// else is written: no directory entries, no unlisted entries, and every file is a new
// regular file with ordinary permissions whatever the archive's attributes claim (a
// symbolic-link entry becomes a file holding its text). Each file's size and SHA-256 are
// checked again while it is written, so a ZIP replaced after verification cannot slip
// other content in. Files are flushed to disk before they are closed.
// Raises EUpdateError "更新包解压失败：" + name (a name that is not safe, a content that
// differs from the list, an unreadable entry) or EOSError (from `fs`); what was written
// stays in `stage` for the caller to remove.
void ExtractPackage(const std::filesystem::path& zipPath, const std::vector<TPackageFile>& files,
                    const std::filesystem::path& stage, TFileSystem& fs = DefaultFileSystem());
