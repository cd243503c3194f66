#pragma once
// The two folders of the game relay, each a small file store guarded by its own lock:
//
//   TGameRecordQueue        game records the cloud could not take yet, one file each,
//                           named "yyyymmddhhnnsszzz-xxxxxxxx.json" by the local time of
//                           queuing, so that names sort oldest first; at most 2000 files
//                           (the oldest go first).
//   TGameObservationStore   local observations waiting for upload, one file per observed
//                           session ("<record id>.json"), at most 2000 files.
//
// Both hold UTF-8 JSON with a byte-order mark, {"computer", "ip", "mac", "queued_at",
// "record"}, written through the file-system seam by atomic publication, so a file is
// either complete or absent after a crash. Leftovers of interrupted publications are
// removed when a store is created. Reading and listing never hold the lock across
// anything but the file operation itself; no lock is held during uploads.
//
// Thread safety: every method may be called from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/uJson.h"
#include "core/uMutex.h"
#include "gateway/games/uGameUpload.h"
#include "platform/uFileSystem.h"

inline constexpr size_t kGameQueueMaxFiles = 2000;
inline constexpr size_t kGameObservationMaxFiles = 2000;
inline constexpr const char* kGameObservationFolder = "observations";

// A stored file's content: where the payload came from, when it was stored, the payload.
struct TGameStoredRecord {
  TGameSeat Seat;
  int64_t QueuedAt = 0;
  TJsonValue Record;  // an object
};

// The text of a stored file: byte-order mark and compact JSON.
std::string GameStoredFileText(const TGameSeat& seat, int64_t queuedAt, const TJsonValue& record);
// Parses a stored file's text; nullopt unless it is an object with a "record" object.
// A missing or non-integer "queued_at" reads as 0.
std::optional<TGameStoredRecord> ParseGameStoredFile(const std::string& text);

class TGameRecordQueue {
 public:
  // Creates the folder (owner-only) when missing. Raises EOSError when it cannot.
  TGameRecordQueue(std::filesystem::path folder, TFileSystem& fs);
  TGameRecordQueue(const TGameRecordQueue&) = delete;
  TGameRecordQueue& operator=(const TGameRecordQueue&) = delete;

  // Writes one queue file stamped now (write-through), then deletes the oldest files
  // beyond 2000. Raises EOSError when the file cannot be written (nothing is queued
  // then); a failed trim is left for the next append.
  void Append(const TGameSeat& seat, const TJsonValue& record) EXCLUDES(FLock);
  // The queue's file names, oldest first.
  std::vector<std::string> FileNames() const EXCLUDES(FLock);
  // A queue file's text; nullopt when it vanished.
  std::optional<std::string> Read(const std::string& name) const EXCLUDES(FLock);
  // Deletes a queue file; raises EOSError when it cannot.
  void Remove(const std::string& name) EXCLUDES(FLock);
  // Number of queue files (0 when the folder is missing).
  size_t Count() const EXCLUDES(FLock);

 private:
  std::vector<std::string> FileNamesLocked() const REQUIRES(FLock);
  void TrimLocked() REQUIRES(FLock);

  const std::filesystem::path FFolder;
  TFileSystem& FFs;
  mutable TMutex FLock;  // every file operation in the folder
};

class TGameObservationStore {
 public:
  enum class TStoreResult {
    Stored,  // written (new, or later than the stored one)
    Kept,    // the stored file ended at least as late; left as it is
    Full,    // 2000 files are stored and this one is new
  };

  // Counts the files of `folder` (which may be missing).
  TGameObservationStore(std::filesystem::path folder, TFileSystem& fs);
  TGameObservationStore(const TGameObservationStore&) = delete;
  TGameObservationStore& operator=(const TGameObservationStore&) = delete;

  // Stores `observation` (valid, see uGameObservation.h) of `seat` under `recordId`.
  // Raises EOSError when the folder or the file cannot be written.
  TStoreResult Store(const TGameSeat& seat, const std::string& recordId, const TJsonValue& observation) EXCLUDES(FLock);
  // The stored file names (recounting them); empty when the folder is missing.
  std::vector<std::string> FileNames() EXCLUDES(FLock);
  // A stored file's text; nullopt when it vanished.
  std::optional<std::string> Read(const std::string& name) const EXCLUDES(FLock);
  // Deletes the file only while its text still equals `uploaded` (a version written
  // during the upload stays). True when it was deleted. Raises EOSError when it cannot.
  bool RemoveIfUnchanged(const std::string& name, const std::string& uploaded) EXCLUDES(FLock);
  size_t Count() const EXCLUDES(FLock);

 private:
  std::vector<std::string> FileNamesLocked() const REQUIRES(FLock);

  const std::filesystem::path FFolder;
  TFileSystem& FFs;
  mutable TMutex FLock;
  size_t FObservationCount GUARDED_BY(FLock) = 0;
};
