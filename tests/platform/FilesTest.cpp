#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/uFiles.h"
#include "tests/support/uTempDir.h"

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

TEST(Files, PublishIntoMissingFolderFails) {
  TTempDir dir;
  EXPECT_THROW(PublishFileAtomic(dir / "missing" / "x", "y"), EOSError);
}

TEST(Files, ExclusiveCreateNeverOverwrites) {
  TTempDir dir;
  EXPECT_TRUE(CreateFileExclusive(dir / "once", "a"));
  EXPECT_FALSE(CreateFileExclusive(dir / "once", "b"));
  EXPECT_EQ(ReadWholeFile(dir / "once"), "a");
}

TEST(Files, AppendAndReadMissing) {
  TTempDir dir;
  EXPECT_FALSE(ReadWholeFile(dir / "none").has_value());
  AppendToFile(dir / "log", "a");
  AppendToFile(dir / "log", "b");
  EXPECT_EQ(ReadWholeFile(dir / "log"), "ab");
}
