// The cache's bookkeeping: outcome counters, the memory of recent failures with its log
// line budget, the hourly statistics line and pruning to the size limit.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/uClock.h"
#include "core/uJson.h"
#include "gateway/webcache/uWebCache.h"
#include "platform/uFileTimes.h"

namespace {

// Both failure maps and the logged-path map are emptied whole once they pass kMaxRemembered. A
// path gets at most one log line per 30 minutes, all paths together at most 30 lines per hour, the
// statistics line at most one per hour, and pruning starts at most every 10 minutes.
constexpr size_t kMaxRemembered = 5000;
constexpr uint64_t kHourMs = 3600000;
constexpr uint64_t kPathLineGapMs = 1800000;
constexpr int32_t kLinesPerHour = 30;
constexpr uint64_t kStatsGapMs = 3600000;
constexpr uint64_t kPruneGapMs = 600000;
constexpr int kMaxFolderDepth = 8;
constexpr double kMiB = 1048576.0;

// Gives 0 when the clock reads earlier than `then`, so the unsigned subtraction cannot wrap.
uint64_t Since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// Seconds a failed fetch is remembered: 600 for 3xx and 401/403/404/410, 1800 for status 200, 30
// for 500 and above, and 20 for anything else, including 0. Catalog paths are capped at 10, so a
// catalog 404 gives 10.
int64_t BackoffSeconds(int32_t status, bool catalog) {
  int64_t seconds = 20;
  if ((status >= 300 && status <= 399) || status == 401 || status == 403 || status == 404 || status == 410)
    seconds = 600;
  else if (status == 200)
    seconds = 1800;
  else if (status >= 500)
    seconds = 30;
  return catalog ? std::min<int64_t>(seconds, 10) : seconds;
}

struct TCacheFile {
  std::filesystem::path Name;
  int64_t Size = 0;
  // Last access time; the epoch when unknown, so such files sort first and are removed first.
  std::chrono::system_clock::time_point Used;
};

// Every "*.bin" file under `folder`.
void ListDataFiles(TFileSystem& fs, const std::filesystem::path& folder, int depth, std::vector<TCacheFile>& files) {
  // Folders deeper than kMaxFolderDepth below the root are not searched.
  if (depth > kMaxFolderDepth) return;
  for (const std::string& name : fs.ListFolder(folder)) {
    const std::filesystem::path path = folder / name;
    if (!name.ends_with(".bin")) {
      ListDataFiles(fs, path, depth + 1, files);  // a plain file lists as an empty folder
      continue;
    }
    const std::optional<uint64_t> size = fs.FileSize(path);
    // A ".bin" entry whose size cannot be read is left out of the total and never removed.
    if (!size) continue;
    files.push_back(
        {path, static_cast<int64_t>(*size), FileLastAccess(path).value_or(std::chrono::system_clock::time_point{})});
  }
}

}  // namespace

void TWebCache::Count(TOutcome outcome, int64_t size) {
  TMutexLock lock(FStatsLock);
  // Every outcome adds to bytes served, but only a miss adds to bytes fetched; their difference is
  // the saving that StatsLineLocked reports.
  FBytesServed += size;
  switch (outcome) {
    case TOutcome::Hit:
      ++FHits;
      break;
    case TOutcome::Miss:
      ++FMisses;
      FBytesFetched += size;
      break;
    case TOutcome::Revalidated:
      ++FRevalidated;
      break;
    case TOutcome::Stale:
      ++FStale;
      break;
  }
}

void TWebCache::CountError() {
  TMutexLock lock(FStatsLock);
  ++FErrors;
}

int64_t TWebCache::MissCount() const {
  TMutexLock lock(FStatsLock);
  return FMisses;
}

// True while the backoff from RecordFailure lasts, returning the recorded status in `status` and
// counting the lookup; an entry found expired is erased on the spot.
bool TWebCache::KnownFailure(const std::string& key, int32_t& status) {
  const uint64_t now = TickMs();
  TMutexLock lock(FStatsLock);
  const auto found = FFailUntil.find(key);
  if (found == FFailUntil.end()) return false;
  if (found->second > now) {
    // RecordFailure writes and clears both maps together, so the key is present here.
    status = FFailStatus[key];
    ++FKnownFail;
    return true;
  }
  FFailUntil.erase(found);
  FFailStatus.erase(key);
  return false;
}

// Stores the backoff end and status under `key`, counts the reason (under a fixed default label
// when empty) and builds at most one log line, which is written after the lock is released.
void TWebCache::RecordFailure(const std::string& key, const std::string& pathQuery, const std::string& detail,
                              const std::string& reason, int32_t status, bool prefetch) {
  const int64_t backoff = BackoffSeconds(status, !CatalogCode(pathQuery).empty());
  const uint64_t now = TickMs();
  std::string line;
  {
    TMutexLock lock(FStatsLock);
    // No single entry is evicted: past kMaxRemembered every key is forgotten at once, including
    // those still in backoff.
    if (FFailUntil.size() > kMaxRemembered) {
      FFailUntil.clear();
      FFailStatus.clear();
    }
    // Example: a non-catalog 404 gives 600 seconds, so the key fails fast until now + 600000 ms.
    FFailUntil[key] = now + static_cast<uint64_t>(backoff) * 1000;
    FFailStatus[key] = status;
    ++FFailReasons[reason.empty() ? "其它" : reason];

    // The hourly line budget restarts when more than an hour has passed since its window began;
    // the window is fixed, not sliding.
    if (Since(now, FFailHour) > kHourMs) {
      FFailHour = now;
      FFailLines = 0;
    }
    if (FFailLogged.size() > kMaxRemembered) FFailLogged.clear();
    const auto logged = FFailLogged.find(pathQuery);
    // Throttled by pathQuery, not by key. A path suppressed by the 30-minute gap is not counted in
    // FFailUnlogged; only a path stopped by the hourly budget is.
    if (logged == FFailLogged.end() || Since(now, logged->second) >= kPathLineGapMs) {
      if (FFailLines >= kLinesPerHour) {
        ++FFailUnlogged;
      } else {
        ++FFailLines;
        FFailLogged[pathQuery] = now;
        line = (prefetch ? "预热 " : "") + detail + "：" + pathQuery + "（" + std::to_string(backoff) +
               " 秒内别的电脑再要直接连云端）";
      }
    }
  }
  if (!line.empty()) Log("WEBCACHE_FAIL", line);
}

// A snapshot under FStatsLock, with one fail_reasons member per reason; FFailUnlogged is not
// included.
std::string TWebCache::StatsJson() const {
  TJsonValue stats = TJsonValue::Object();
  TMutexLock lock(FStatsLock);
  stats.Add("ok", TJsonValue::Boolean(true));
  stats.Add("hits", TJsonValue::Int(FHits));
  stats.Add("misses", TJsonValue::Int(FMisses));
  stats.Add("revalidated", TJsonValue::Int(FRevalidated));
  stats.Add("stale", TJsonValue::Int(FStale));
  stats.Add("errors", TJsonValue::Int(FErrors));
  stats.Add("bytes_served", TJsonValue::Int(FBytesServed));
  stats.Add("bytes_fetched", TJsonValue::Int(FBytesFetched));
  stats.Add("known_fail", TJsonValue::Int(FKnownFail));
  TJsonValue& reasons = stats.Add("fail_reasons", TJsonValue::Object());
  for (const auto& [reason, count] : FFailReasons) reasons.Add(reason, TJsonValue::Int(count));
  return WriteJson(stats);
}

// The caller holds FStatsLock. Sizes are shown in MiB; example: 3 MiB served and 1 MiB fetched
// prints 2.0 saved and 1.0 fetched.
std::string TWebCache::StatsLineLocked() const {
  std::string reasons;
  for (const auto& [reason, count] : FFailReasons)
    reasons += (reasons.empty() ? "" : "、") + reason + " ×" + std::to_string(count);
  if (!reasons.empty()) reasons = "（" + reasons + "）";
  char sizes[128];
  std::snprintf(sizes, sizeof sizes, "；替云端省下 %.1f MB，回源下载 %.1f MB",
                static_cast<double>(FBytesServed - FBytesFetched) / kMiB, static_cast<double>(FBytesFetched) / kMiB);
  std::string line = "命中 " + std::to_string(FHits) + " 次，回源 " + std::to_string(FMisses) + " 次，核对未变 " +
                     std::to_string(FRevalidated) + " 次，用旧副本 " + std::to_string(FStale) + " 次，失败 " +
                     std::to_string(FErrors) + " 次" + reasons + sizes;
  if (FKnownFail > 0) line += "；刚取不到过的文件直接让电脑连云端 " + std::to_string(FKnownFail) + " 次";
  if (FFailUnlogged > 0)
    line += "；另有 " + std::to_string(FFailUnlogged) + " 次失败没有逐条记录（每小时最多记 " +
            std::to_string(kLinesPerHour) + " 条）";
  return line;
}

void TWebCache::MaybeMaintain() {
  const uint64_t now = TickMs();
  std::string line;
  {
    TMutexLock lock(FStatsLock);
    // The hour restarts even when the line equals the last one logged and nothing is written.
    if (Since(now, FLastStatsLog) > kStatsGapMs) {
      FLastStatsLog = now;
      std::string text = StatsLineLocked();
      if (text != FLastStatsLine) line = FLastStatsLine = std::move(text);
    }
  }
  if (!line.empty()) Log("WEBCACHE_STATS", line);

  // Pruning is skipped while stopping and until 10 minutes have passed since the last prune
  // started.
  if (FStopping.load() != 0 || Since(now, FLastPrune.load()) <= kPruneGapMs) return;
  int32_t idle = 0;
  // Only the caller that moves FPruning from 0 to 1 starts a prune; the prune thread sets it back
  // to 0 when it ends, or StartPrune does if the thread cannot be created.
  if (!FPruning.compare_exchange_strong(idle, 1)) return;
  FLastPrune.store(now);
  StartPrune();
}

void TWebCache::StartPrune() {
  TMutexLock lock(FPruneLock);
  FPruneThread.Join();  // the previous prune has ended (it cleared FPruning)
  try {
    // The prune runs on its own thread with a 256 KiB stack; any exception it throws is logged,
    // and FPruning is still cleared.
    FPruneThread = TThread(
        [this] {
          try {
            Prune();
          } catch (const std::exception& e) {
            Log("WEBCACHE_PRUNE_FAILED", e.what());
          }
          FPruning.store(0);
        },
        256 * 1024);
  } catch (const EOSError& e) {
    // FLastPrune is already set, so the next attempt waits another 10 minutes.
    FPruning.store(0);
    Log("WEBCACHE_PRUNE_FAILED", e.what());
  }
}

void TWebCache::WaitForPrune() {
  // Shares FPruneLock with StartPrune, so it never joins while FPruneThread is being replaced.
  TMutexLock lock(FPruneLock);
  FPruneThread.Join();
}

// Sums the ".bin" files and, only when the total exceeds FMaxBytes, removes the least recently
// accessed until the total is at most 85% of the limit. Example: a 1000 MiB limit with 1100 MiB
// stored removes files until 850 MiB or less remains. Files that cannot be removed still count in
// the total.
void TWebCache::Prune() {
  std::vector<TCacheFile> files;
  ListDataFiles(FFs, FRoot, 0, files);
  int64_t total = 0;
  for (const TCacheFile& file : files) total += file.Size;
  if (total <= FMaxBytes) return;
  std::sort(files.begin(), files.end(), [](const TCacheFile& a, const TCacheFile& b) { return a.Used < b.Used; });
  const int64_t target = FMaxBytes * 85 / 100;
  int removed = 0;
  for (const TCacheFile& file : files) {
    if (total <= target) break;
    try {
      if (!FFs.Remove(file.Name)) continue;
    } catch (const EOSError&) {
      continue;  // in use or refused: skipped
    }
    try {
      // The data file's ".json" companion with the same stem.
      FFs.Remove(std::filesystem::path(file.Name).replace_extension(".json"));
    } catch (const EOSError&) {
      // A description without its data file is never used; the next fetch replaces it.
    }
    total -= file.Size;
    ++removed;
  }
  char line[160];
  std::snprintf(line, sizeof line, "缓存超过上限，删掉最久没用的 %d 个文件，现占用 %.0f MB", removed,
                static_cast<double>(total) / kMiB);
  // Whenever the limit was exceeded a line is logged, even if no file could be removed.
  Log("WEBCACHE_PRUNED", line);
}
