// Replacement of a distribution folder: the whole-folder swap, and the file-by-file
// fallback while a seat holds the folder open.
#include <gtest/gtest.h>

#include <set>

#include "gateway/updates/uDirectoryReplace.h"
#include "gateway/updates/uUpdateErrors.h"
#include "tests/support/uTempDir.h"

namespace fs = std::filesystem;

namespace {

// The distribution folder is held open by a seat: it cannot be renamed, and the files in
// `locked` cannot be deleted.
class TLockedFolderFileSystem : public TFileSystemWrapper {
 public:
  // Wraps the default file system and fails only two operations: renaming the given folder, and
  // removing a path in the locked set. Everything else passes through, so the replacement runs on
  // real files in the temp folder.
  TLockedFolderFileSystem(fs::path folder, std::set<fs::path> locked)
      : TFileSystemWrapper(DefaultFileSystem()), FFolder(std::move(folder)), FLocked(std::move(locked)) {}
  void Rename(const fs::path& from, const fs::path& to) override {
    // The text of this error reappears inside the in-use log line that the tests below check.
    if (from == FFolder) throw EOSError("rename " + from.string() + ": Device or resource busy");
    TFileSystemWrapper::Rename(from, to);
  }
  bool Remove(const fs::path& path) override {
    if (FLocked.count(path)) throw EOSError("remove " + path.string() + ": Text file busy");
    return TFileSystemWrapper::Remove(path);
  }

 private:
  fs::path FFolder;
  std::set<fs::path> FLocked;
};

// Records what ReplaceDirectory does through its hooks: the milliseconds of each wait and each log
// line. Setting Stopping makes the wait callback return false and the stop query return true.
struct THookRecord {
  std::vector<uint32_t> Waits;
  std::vector<std::string> Lines;
  bool Stopping = false;
  TDirectoryReplaceHooks Hooks() {
    return {[this](uint32_t ms) {
              Waits.push_back(ms);
              return !Stopping;
            },
            [this] { return Stopping; }, [this](const std::string& line) { Lines.push_back(line); }};
  }
};

// Lists the regular files under a folder as sorted relative paths, so the checks do not depend on
// directory order. Upper case sorts before lower case, so "Tovrin.exe" and its renamed copy come
// before "keep.cfg".
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// With the default file system the first swap succeeds. So there are no waits and no log lines,
// the stage is consumed, and both the plain and the suffixed backup folders are removed.
TEST(ReplaceDirectory, SwapsTheWholeFolderAndRemovesBackups) {
  TTempDir dir;
  dir.Write("Tillmere/old.txt", "old");
  dir.Write(".stage/Tillmere.exe", "new");
  dir.Write(".backup-Tillmere/stale.txt", "stale");
  dir.Write(".backup-Tillmere-1234abcd/stale.txt", "stale");
  THookRecord record;
  ReplaceDirectory("Tillmere", dir / ".stage", dir / "Tillmere", dir / ".backup-Tillmere", record.Hooks());
  EXPECT_EQ(Names(dir / "Tillmere"), std::vector<std::string>{"Tillmere.exe"});
  EXPECT_FALSE(fs::exists(dir / ".stage"));
  EXPECT_FALSE(fs::exists(dir / ".backup-Tillmere"));
  EXPECT_FALSE(fs::exists(dir / ".backup-Tillmere-1234abcd"));
  EXPECT_TRUE(record.Waits.empty());
  EXPECT_TRUE(record.Lines.empty());
}

TEST(ReplaceDirectory, AFolderInUseIsReplacedFileByFileAndItsLeftoversGoNextTime) {
  TTempDir dir;
  const fs::path target = dir / "Tovrin";
  dir.Write("Tovrin/Tovrin.exe", "old program");
  dir.Write("Tovrin/keep.cfg", "seat setting");
  dir.Write(".stage/Tovrin.exe", "new program");
  dir.Write(".stage/lib/new.dll", "new library");
  // The folder rename always fails and Tovrin.exe cannot be removed. The whole-folder swap
  // therefore never succeeds, and the fallback has to set the locked file aside.
  TLockedFolderFileSystem held(target, {target / "Tovrin.exe"});
  THookRecord record;
  ReplaceDirectory("Tovrin", dir / ".stage", target, dir / ".backup-Tovrin", record.Hooks(), held);

  // 20 tries with a wait between each pair give 19 waits of 500 ms.
  EXPECT_EQ(record.Waits, std::vector<uint32_t>(19, 500)) << "20 tries, 500 ms apart";
  ASSERT_EQ(record.Lines.size(), 1u);
  EXPECT_EQ(record.Lines[0].rfind("UPDATE_DIR_IN_USE component=Tovrin 整目录替换失败（rename ", 0), 0u)
      << record.Lines[0];
  EXPECT_NE(record.Lines[0].find("），改为逐个文件替换"), std::string::npos);
  EXPECT_EQ(dir.Read("Tovrin/Tovrin.exe"), "new program");
  EXPECT_EQ(dir.Read("Tovrin/lib/new.dll"), "new library");
  EXPECT_EQ(dir.Read("Tovrin/keep.cfg"), "seat setting");
  const auto names = Names(target);
  // There are four files: the new Tovrin.exe, the old one renamed aside, keep.cfg (absent from the
  // stage and kept) and lib/new.dll from the stage.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[1].rfind("Tovrin.exe.old-", 0), 0u) << "the locked file was renamed aside";
  // The suffix after "Tovrin.exe.old-" is exactly 8 characters.
  EXPECT_EQ(names[1].size(), std::string("Tovrin.exe.old-").size() + 8);

  // The seat has let go of the old file; the folder itself is still held.
  dir.Write(".stage/Tovrin.exe", "newer program");
  // On the second pass the folder still cannot be renamed but nothing is locked. The file-by-file
  // path runs again and removes the ".old-" leftover.
  TLockedFolderFileSystem stillHeld(target, {});
  ReplaceDirectory("Tovrin", dir / ".stage", target, dir / ".backup-Tovrin", THookRecord().Hooks(), stillHeld);
  EXPECT_EQ(Names(target), (std::vector<std::string>{"Tovrin.exe", "keep.cfg", "lib/new.dll"}));
  EXPECT_EQ(dir.Read("Tovrin/Tovrin.exe"), "newer program");
}

// While stopping, the first wait returns false, so the tries end. The fallback is refused with
// EUpdateError and leaves the old file untouched.
TEST(ReplaceDirectory, StoppingEndsTheTriesAndRefusesTheFallback) {
  TTempDir dir;
  dir.Write("Tovrin/Tovrin.exe", "old");
  dir.Write(".stage/Tovrin.exe", "new");
  TLockedFolderFileSystem held(dir / "Tovrin", {});
  THookRecord record;
  record.Stopping = true;
  try {
    ReplaceDirectory("Tovrin", dir / ".stage", dir / "Tovrin", dir / ".backup-Tovrin", record.Hooks(), held);
    ADD_FAILURE() << "replaced while stopping";
  } catch (const EUpdateError& e) {
    EXPECT_STREQ(e.what(), "Tovrin 分发目录替换已中断：服务正在停止");
  }
  EXPECT_EQ(dir.Read("Tovrin/Tovrin.exe"), "old");
}

// Only renaming the stage fails. The EOSError reaches the caller, and the folder must still hold
// the old content afterwards.
TEST(ReplaceDirectory, AFailedSwapPutsTheOldFolderBack) {
  TTempDir dir;
  dir.Write("Chimeon/Chimeon.exe", "old");
  dir.Write(".stage/Chimeon.exe", "new");
  class TStageRenameFails : public TFileSystemWrapper {
   public:
    explicit TStageRenameFails(fs::path stage) : TFileSystemWrapper(DefaultFileSystem()), FStage(std::move(stage)) {}
    void Rename(const fs::path& from, const fs::path& to) override {
      if (from == FStage) throw EOSError("injected rename failure");
      TFileSystemWrapper::Rename(from, to);
    }
    fs::path FStage;
  } failing(dir / ".stage");
  EXPECT_THROW(ReplaceDirectory("Chimeon", dir / ".stage", dir / "Chimeon", dir / ".backup-Chimeon",
                                THookRecord().Hooks(), failing),
               EOSError);
  EXPECT_EQ(dir.Read("Chimeon/Chimeon.exe"), "old");
}

}  // namespace
