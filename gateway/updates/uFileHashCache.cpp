/*
 * Caches package SHA-256 values keyed by path, size and write time. Files are hashed outside the
 * lock, and the cache is cleared in one step when full.
 */
#include "gateway/updates/uFileHashCache.h"

#include <system_error>

#include "gateway/updates/uPublicationRecord.h"
#include "gateway/updates/uUpdateErrors.h"

namespace fs = std::filesystem;

namespace {

// path + "|" + size + "|" + last-write time. The path keeps its letter case: two names
// that differ only in case are two files here.
std::string CacheKey(const fs::path& file) {
  // The error_code overloads are used so that failing to examine the file becomes one
  // EUpdateError.
  std::error_code sizeError, timeError;
  const uintmax_t size = fs::file_size(file, sizeError);
  const fs::file_time_type written = fs::last_write_time(file, timeError);
  if (sizeError || timeError) throw EUpdateError("更新包SHA-256计算失败");
  // The write time is included as its raw clock-tick count, so any rewrite that changes it misses
  // the cache.
  return file.string() + "|" + std::to_string(size) + "|" + std::to_string(written.time_since_epoch().count());
}

}  // namespace

std::string TFileHashCache::Sha256(const fs::path& file) {
  const std::string key = CacheKey(file);
  {
    TMutexLock lock(FHashLock);
    if (auto found = FHashCache.find(key); found != FHashCache.end()) return found->second;
  }
  // Two threads missing on the same key may both hash the file; the later insert stores the same
  // value.
  std::string hash = FileSha256(file);
  TMutexLock lock(FHashLock);
  // The cache is cleared only once it holds more than kMaxEntries, so the whole map is dropped at
  // once instead of evicting single entries.
  if (FHashCache.size() > kMaxEntries) FHashCache.clear();
  FHashCache[key] = hash;
  return hash;
}

size_t TFileHashCache::Size() const {
  TMutexLock lock(FHashLock);
  return FHashCache.size();
}
