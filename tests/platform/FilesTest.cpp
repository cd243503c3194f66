/*
 * Tests the file helpers on real temporary folders. PublishFileAtomic writes a temporary copy and
 * renames it over the target; an optional owner-only mode and an injectable TFaultFileSystem let
 * one chosen step fail. Other tests cover exclusive creation, appending, reading a missing file as
 * no value, cleanup of temporaries left behind by failed publications, and reading with a size
 * bound that sets oversized files aside. Most tests count the folder's entries to prove no
 * temporary remains.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/uFiles.h"
#include "tests/support/uFaultFileSystem.h"
#include "tests/support/uTempDir.h"

// The second publish replaces the content entirely and, with ownerOnly, leaves mode 0600. Exactly
// one entry shows the temporary copy was renamed away.
TEST(Files, PublishReplacesWholeFileAndLeavesNoTemporary) {
  TTempDir dir;
  const auto target = dir / "state.json";
  PublishFileAtomic(target, "first");
  PublishFileAtomic(target, "second", /*ownerOnly=*/true);
  EXPECT_EQ(ReadWholeFile(target), "second");
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// Publishing needs its parent folder to exist already; it throws EOSError instead of creating it.
TEST(Files, PublishIntoMissingFolderFails) {
  TTempDir dir;
  EXPECT_THROW(PublishFileAtomic(dir / "missing" / "x", "y"), EOSError);
}

// The second create returns false and keeps the first content "a".
TEST(Files, ExclusiveCreateNeverOverwrites) {
  TTempDir dir;
  EXPECT_TRUE(CreateFileExclusive(dir / "once", "a"));
  EXPECT_FALSE(CreateFileExclusive(dir / "once", "b"));
  EXPECT_EQ(ReadWholeFile(dir / "once"), "a");
}

// A missing file reads as no value, and each append adds to the end.
TEST(Files, AppendAndReadMissing) {
  TTempDir dir;
  EXPECT_FALSE(ReadWholeFile(dir / "none").has_value());
  AppendToFile(dir / "log", "a");
  AppendToFile(dir / "log", "b");
  EXPECT_EQ(ReadWholeFile(dir / "log"), "ab");
}

// A failure at any step before the rename leaves the old file whole and no temporary
// behind; a failure after it (the folder flush) has already published the new content.
TEST(Files, PublishSurvivesAFailureAtEachStep) {
  // One failure step, the owner-only flag to publish with, and the content the target must hold
  // afterwards.
  struct TRow {
    TFileCall Call;
    bool ownerOnly;
    const char* Expected;
  };
  // The SetPermissions row publishes with ownerOnly false and still expects a throw, so the
  // permission step runs in both modes. Only SyncFolder, which comes after the rename, leaves
  // "new".
  const TRow rows[] = {
      {TFileCall::Open, true, "old"},       {TFileCall::Write, true, "old"},           {TFileCall::Sync, true, "old"},
      {TFileCall::Close, true, "old"},      {TFileCall::SetPermissions, false, "old"}, {TFileCall::Rename, true, "old"},
      {TFileCall::SyncFolder, true, "new"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(FileCallName(row.Call));
    TTempDir dir;
    const auto target = dir / "state.json";
    PublishFileAtomic(target, "old");
    // The old content is published with the real file system first; only the second publish goes
    // through the failing one.
    TFaultFileSystem fs;
    fs.FailAt(row.Call);
    EXPECT_THROW(PublishFileAtomic(target, "new", row.ownerOnly, fs), EOSError);
    EXPECT_EQ(ReadWholeFile(target), row.Expected);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";
  }
}

// With both the rename and the removal after it failing, exactly one temporary copy stays behind,
// and it is found by listing the folder.
TEST(Files, TemporaryFilesAreOwnerOnlyAndLeftoversRemovedByExactPattern) {
  TTempDir dir;
  const auto target = dir / "state.json";
  TFaultFileSystem fs;
  fs.FailAt(TFileCall::Rename);
  fs.FailAt(TFileCall::Remove);  // the clean-up after the failed rename fails too: a leftover stays
  EXPECT_THROW(PublishFileAtomic(target, "secret", /*ownerOnly=*/true, fs), EOSError);
  std::filesystem::path leftover;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) leftover = entry.path();
  ASSERT_FALSE(leftover.empty());
  struct stat info {};
  ASSERT_EQ(stat(leftover.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "a temporary copy may hold secrets";

  // Names close to the temporary pattern that must survive: 11 and 13 digits, upper-case hex
  // letters, another base name, and a plain .bak.
  const char* keep[] = {"state.json.tmp-12345678901", "state.json.tmp-1234567890123", "state.json.tmp-ABCDEF123456",
                        "other.json.tmp-123456789012", "state.json.bak"};
  for (const char* name : keep) PublishFileAtomic(dir / name, "x");
  // The cleanup returns how many files it removed. Here that is 1, the leftover alone.
  EXPECT_EQ(RemovePublicationLeftovers(target), 1);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  for (const char* name : keep) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}

// A state file over its bound is never read: it moves aside, or stays ignored when even
// the move fails; the note says which.
TEST(Files, BoundedReadSetsAsideWhatIsTooLargeWithoutReadingIt) {
  // A missing file gives no text and an empty note.
  TTempDir dir;
  const auto target = dir / "state.json";
  EXPECT_EQ(ReadBoundedFile(target, 4).Text, std::nullopt);
  EXPECT_EQ(ReadBoundedFile(target, 4).Note, "");

  // Four bytes against a bound of 4 are read normally, so the bound is inclusive.
  dir.Write("state.json", "1234");
  const TBoundedRead fits = ReadBoundedFile(target, 4);
  EXPECT_EQ(fits.Text, "1234");
  EXPECT_EQ(fits.Note, "");

  // Five bytes are over the bound of 4 and the rename aside fails. The note reports "(failed)", no
  // Read call happened, and the file stays in place unchanged.
  dir.Write("state.json", "12345");
  TFaultFileSystem failing;
  failing.FailAt(TFileCall::Rename);
  const TBoundedRead stuck = ReadBoundedFile(target, 4, failing);
  EXPECT_EQ(stuck.Text, std::nullopt);
  EXPECT_EQ(stuck.Note, "state.json bytes=5 limit=4 set_aside=(failed)");
  EXPECT_EQ(failing.Count(TFileCall::Read), 0);
  EXPECT_EQ(dir.Read("state.json"), "12345");

  // A fault file system with no failures set only counts calls, proving the oversized file is
  // moved without being read.
  TFaultFileSystem recording;
  const TBoundedRead moved = ReadBoundedFile(target, 4, recording);
  EXPECT_EQ(moved.Text, std::nullopt);
  EXPECT_EQ(recording.Count(TFileCall::Read), 0);
  EXPECT_EQ(moved.OversizedBytes, 5u);
  const std::string asideName = moved.SetAsideAs.filename().string();
  // The aside name is "state.json.bad-" (15 characters) followed by exactly 14 more.
  EXPECT_TRUE(asideName.starts_with("state.json.bad-") && asideName.size() == 15 + 14) << asideName;
  EXPECT_EQ(moved.Note, "state.json bytes=5 limit=4 set_aside=" + asideName);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(dir.Read(asideName), "12345");
}
