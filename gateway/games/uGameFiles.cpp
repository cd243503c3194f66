/*
 * Implements the file envelope shared by the game relay's two folders and the two stores built on
 * it. GameStoredFileText and ParseGameStoredFile define the byte-order-mark JSON envelope. The
 * record queue publishes files named by a zero-padded local time stamp and trims the oldest ones.
 * The observation store names each file by record id, keeps a cached file count under its lock,
 * and replaces an existing file only with an observation that ended later. Both stores write
 * through TFileSystem with PublishFileAtomic, and both clear interrupted publications when
 * constructed.
 */
#include "gateway/games/uGameFiles.h"

#include <algorithm>
#include <cstdio>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kJsonSuffix = ".json";
constexpr std::string_view kPublicationMark = ".json.tmp-";
constexpr size_t kQueueNameIdChars = 8;

// The name must be longer than ".json", so a file called exactly ".json" is not listed.
bool IsJsonFileName(const std::string& name) { return name.size() > kJsonSuffix.size() && name.ends_with(kJsonSuffix); }

// The ".json" files of a folder, sorted by name.
std::vector<std::string> JsonFileNames(TFileSystem& fs, const fs::path& folder) {
  std::vector<std::string> names = fs.ListFolder(folder);
  std::erase_if(names, [](const std::string& name) { return !IsJsonFileName(name); });
  // The queue lists oldest first because its names begin with a fixed-width time stamp, so byte
  // order follows time order.
  std::sort(names.begin(), names.end());
  return names;
}

// Removes what publications of "<name>.json" interrupted by a crash left in the folder.
void RemoveLeftovers(TFileSystem& fs, const fs::path& folder) {
  // Errors are swallowed so that cleanup never stops construction. The observation store does not
  // create its folder first, so a missing folder lands here.
  try {
    for (const std::string& name : fs.ListFolder(folder)) {
      const size_t mark = name.find(kPublicationMark);
      // The cut keeps everything up to and including ".json", so "abc.json.tmp-7f" (mark at 3)
      // becomes "abc.json", the file whose publication was interrupted.
      if (mark != std::string::npos) RemovePublicationLeftovers(folder / name.substr(0, mark + kJsonSuffix.size()), fs);
    }
  } catch (...) {
  }
}

// "yyyymmddhhnnsszzz-" + 8 hex digits + ".json", by the local time now.
std::string NewQueueFileName() {
  const TLocalDateTime t = LocalNow();
  char stamp[32];
  // Every field is zero-padded (hour 9 becomes "09"), so string order matches time order. The 8
  // GUID hex digits keep apart files queued in the same millisecond.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%03d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second,
                t.Millisecond);
  return std::string(stamp) + "-" + NewGuidHex().substr(0, kQueueNameIdChars) + std::string(kJsonSuffix);
}

// The folder counts as present whenever FileSize reports any value for it.
bool FolderExists(TFileSystem& fs, const fs::path& folder) { return fs.FileSize(folder).has_value(); }

}  // namespace

std::string GameStoredFileText(const TGameSeat& seat, int64_t queuedAt, const TJsonValue& record) {
  TJsonValue document = TJsonValue::Object();
  document.Add("computer", TJsonValue::String(seat.Computer));
  document.Add("ip", TJsonValue::String(seat.IP));
  document.Add("mac", TJsonValue::String(seat.Mac));
  document.Add("queued_at", TJsonValue::Int(queuedAt));
  document.Add("record", record);
  // ParseGameStoredFile sets AllowByteOrderMark, so it can read back this prefix.
  return std::string(kUtf8Bom) + WriteJson(document);
}

std::optional<TGameStoredRecord> ParseGameStoredFile(const std::string& text) {
  TJsonParseOptions options;
  options.AllowByteOrderMark = true;
  std::optional<TJsonValue> document = TryParseJson(text, options);
  // Only a "record" object is required. A missing or mistyped "computer", "ip" or "mac" reads as
  // empty, and "queued_at" reads as 0.
  if (!document || !document->IsObject()) return std::nullopt;
  const TJsonValue* record = document->GetObject("record");
  if (!record) return std::nullopt;
  TGameStoredRecord stored;
  stored.Seat.Computer = document->GetString("computer").value_or("");
  stored.Seat.IP = document->GetString("ip").value_or("");
  stored.Seat.Mac = document->GetString("mac").value_or("");
  stored.QueuedAt = document->GetInt64("queued_at").value_or(0);
  stored.Record = *record;
  return stored;
}

// ---- record queue ----

TGameRecordQueue::TGameRecordQueue(fs::path folder, TFileSystem& fs) : FFolder(std::move(folder)), FFs(fs) {
  // The folder is created before the leftover cleanup, so the listing inside it finds a folder to
  // read.
  FFs.CreateFolder(FFolder, /*ownerOnly=*/true);
  RemoveLeftovers(FFs, FFolder);
}

void TGameRecordQueue::Append(const TGameSeat& seat, const TJsonValue& record) {
  // The text and its time stamp are built before the lock is taken, which keeps serialization out
  // of the critical section.
  const std::string text = GameStoredFileText(seat, UnixNow(), record);
  TMutexLock lock(FLock);
  // The folder is created again in case it was deleted while the gateway runs.
  FFs.CreateFolder(FFolder, /*ownerOnly=*/true);
  PublishFileAtomic(FFolder / NewQueueFileName(), text, /*ownerOnly=*/true, FFs);
  try {
    // The file is already published, so a failed trim still counts as a successful append. The
    // excess is removed by the next append.
    TrimLocked();
  } catch (const EOSError&) {
  }
}

void TGameRecordQueue::TrimLocked() {
  const std::vector<std::string> names = FileNamesLocked();
  // This removes the first names.size() − 2000 entries, which are the oldest. With 2003 files, i
  // runs over 0, 1 and 2, so three files are deleted.
  for (size_t i = 0; i + kGameQueueMaxFiles < names.size(); ++i) FFs.Remove(FFolder / names[i]);
}

std::vector<std::string> TGameRecordQueue::FileNamesLocked() const { return JsonFileNames(FFs, FFolder); }

std::vector<std::string> TGameRecordQueue::FileNames() const {
  TMutexLock lock(FLock);
  return FileNamesLocked();
}

std::optional<std::string> TGameRecordQueue::Read(const std::string& name) const {
  TMutexLock lock(FLock);
  return FFs.ReadFile(FFolder / name);
}

void TGameRecordQueue::Remove(const std::string& name) {
  TMutexLock lock(FLock);
  FFs.Remove(FFolder / name);
}

size_t TGameRecordQueue::Count() const {
  TMutexLock lock(FLock);
  return FileNamesLocked().size();
}

// ---- observation store ----

TGameObservationStore::TGameObservationStore(fs::path folder, TFileSystem& fs) : FFolder(std::move(folder)), FFs(fs) {
  RemoveLeftovers(FFs, FFolder);
  TMutexLock lock(FLock);
  FObservationCount = FileNamesLocked().size();
}

TGameObservationStore::TStoreResult TGameObservationStore::Store(const TGameSeat& seat, const std::string& recordId,
                                                                 const TJsonValue& observation) {
  const fs::path file = FFolder / (recordId + std::string(kJsonSuffix));
  const std::string text = GameStoredFileText(seat, UnixNow(), observation);
  TMutexLock lock(FLock);
  // A vanished folder resets the cached count. Without this, a deleted folder could keep the store
  // answering Full.
  if (!FolderExists(FFs, FFolder)) FObservationCount = 0;
  FFs.CreateFolder(FFolder, /*ownerOnly=*/true);
  const std::optional<std::string> existing = FFs.ReadFile(file);
  // The limit applies only to new ids. Rewriting an existing record id is allowed even at 2000
  // files.
  if (!existing && FObservationCount >= kGameObservationMaxFiles) return TStoreResult::Full;
  if (existing) {
    const std::optional<TGameStoredRecord> stored = ParseGameStoredFile(*existing);
    const std::optional<int64_t> storedEnd = stored ? stored->Record.GetInt64("local_ended_at") : std::nullopt;
    const std::optional<int64_t> newEnd = observation.GetInt64("local_ended_at");
    // The stored file wins only when both end times are known and the stored one is not earlier.
    // Stored 1000 against new 1000 gives Kept, and against new 1001 gives Stored. An unparsable
    // stored file is always overwritten.
    if (storedEnd && newEnd && *storedEnd >= *newEnd) return TStoreResult::Kept;
  }
  PublishFileAtomic(file, text, /*ownerOnly=*/true, FFs);
  // The count grows only for a file that did not exist before.
  if (!existing) ++FObservationCount;
  return TStoreResult::Stored;
}

std::vector<std::string> TGameObservationStore::FileNamesLocked() const { return JsonFileNames(FFs, FFolder); }

std::vector<std::string> TGameObservationStore::FileNames() {
  TMutexLock lock(FLock);
  std::vector<std::string> names = FileNamesLocked();
  // Listing resynchronizes the cached count with the files actually present, which corrects drift
  // from removals made outside the store.
  FObservationCount = names.size();
  return names;
}

std::optional<std::string> TGameObservationStore::Read(const std::string& name) const {
  TMutexLock lock(FLock);
  return FFs.ReadFile(FFolder / name);
}

bool TGameObservationStore::RemoveIfUnchanged(const std::string& name, const std::string& uploaded) {
  TMutexLock lock(FLock);
  const fs::path file = FFolder / name;
  const std::optional<std::string> current = FFs.ReadFile(file);
  // The whole text is compared, so a later version written during an upload is kept. A missing
  // file also returns false.
  if (!current || *current != uploaded) return false;
  if (!FFs.Remove(file)) return false;
  // The guard stops the count from wrapping below zero when it has drifted under the real number
  // of files.
  if (FObservationCount > 0) --FObservationCount;
  return true;
}

size_t TGameObservationStore::Count() const {
  TMutexLock lock(FLock);
  // This returns the cached count rather than a listing, so it can lag until the next Store or
  // FileNames.
  return FObservationCount;
}
