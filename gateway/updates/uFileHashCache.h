#pragma once
// The SHA-256 of update packages as the LAN update endpoints re-check them on every check
// and download. A package is hashed once per version of the file: the cache is keyed by
// the path, the size and the last-write time, so a package replaced or rewritten on disk
// is hashed again. At most 64 entries are kept; a cache over that is emptied before the
// next insert.
//
// Thread safety: safe for concurrent use. Files are hashed outside the lock.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

#include "core/uMutex.h"

class TFileHashCache {
 public:
  static constexpr size_t kMaxEntries = 64;

  TFileHashCache() = default;
  TFileHashCache(const TFileHashCache&) = delete;
  TFileHashCache& operator=(const TFileHashCache&) = delete;

  // The file's SHA-256 as 64 lower-case hex characters (FileSha256), from the cache when
  // the file's path, size and last-write time are unchanged. Raises EUpdateError
  // "更新包SHA-256计算失败" when the file cannot be examined or read.
  std::string Sha256(const std::filesystem::path& file);

  size_t Size() const;

 private:
  mutable TMutex FHashLock;
  std::map<std::string, std::string> FHashCache GUARDED_BY(FHashLock);  // key → lower-case hex
};
