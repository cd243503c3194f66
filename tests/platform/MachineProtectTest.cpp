// Machine-bound sealing with a machine key kept in a temporary folder per "machine".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/uFiles.h"
#include "platform/uMachineProtect.h"
#include "tests/support/uTempDir.h"

namespace {

// Protect and Unprotect must be given the same label; another label fails to open.
const std::string kLabel = "Test.MachineProtect.0001";
const std::string kPlain = "{\"id\":\"secret-material\"}";

// Each "machine" is a name: its key folder is "<name>-keys" and its machine id file
// "<name>-machine-id" inside `dir`, so different names act as separate machines.
TMachineProtectPaths Machine(const TTempDir& dir, const std::string& name) {
  return {dir / (name + "-keys"), dir / (name + "-machine-id")};
}

// Returns only the permission bits; a failed stat is reported through EXPECT and gives 0.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

}  // namespace

// The first Protect creates the key. A new instance with the same paths can open the seal, so the
// key is read back from disk. The folder must be 0700 and the 32-byte key file 0600.
TEST(MachineProtect, SealsOwnerOnlyKeyOnFirstUseAndOpensOnSameMachine) {
  TTempDir dir;
  const TMachineProtect protect(Machine(dir, "a"));
  const std::string sealed = protect.Protect(kPlain, kLabel);

  EXPECT_EQ(sealed.find("secret-material"), std::string::npos);
  EXPECT_NE(sealed, protect.Protect(kPlain, kLabel)) << "every seal draws a fresh nonce";
  EXPECT_EQ(TMachineProtect(Machine(dir, "a")).Unprotect(sealed, kLabel), kPlain);
  EXPECT_EQ(ModeOf(dir / "a-keys"), 0700u);
  EXPECT_EQ(ModeOf(protect.KeyFile()), 0600u);
  EXPECT_EQ(ReadWholeFile(protect.KeyFile())->size(), 32u);
}

// "b" creates its own key first, so this tests a wrong key rather than a missing one. "never-used"
// has no key at all, and both must fail.
TEST(MachineProtect, RefusesAnotherMachineAnotherLabelAndChangedBytes) {
  TTempDir dir;
  const TMachineProtect here(Machine(dir, "a"));
  const TMachineProtect elsewhere(Machine(dir, "b"));
  const std::string sealed = here.Protect(kPlain, kLabel);
  elsewhere.Protect("x", kLabel);  // the other machine has a key of its own

  EXPECT_THROW(elsewhere.Unprotect(sealed, kLabel), EMachineProtectError);
  EXPECT_THROW(TMachineProtect(Machine(dir, "never-used")).Unprotect(sealed, kLabel), EMachineProtectError);
  EXPECT_THROW(here.Unprotect(sealed, "Test.MachineProtect.0002"), EMachineProtectError);
  // Flips the lowest bit at the first byte, byte 5, the middle and the last byte; each change must
  // be detected.
  for (size_t at : {size_t{0}, size_t{5}, sealed.size() / 2, sealed.size() - 1}) {
    std::string changed = sealed;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    EXPECT_THROW(here.Unprotect(changed, kLabel), EMachineProtectError) << "byte " << at;
  }
  // A blob cut to 20 bytes and an empty blob must both fail rather than open.
  EXPECT_THROW(here.Unprotect(sealed.substr(0, 20), kLabel), EMachineProtectError);
  EXPECT_THROW(here.Unprotect("", kLabel), EMachineProtectError);
}

// A key file of 5 bytes instead of 32 makes Protect throw, and the damaged file is left exactly as
// it was rather than replaced.
TEST(MachineProtect, DamagedKeyIsReportedAndKeptAsItIs) {
  TTempDir dir;
  const TMachineProtect protect(Machine(dir, "a"));
  dir.Write("a-keys/machine-key", "short");
  EXPECT_THROW(protect.Protect(kPlain, kLabel), EMachineProtectError);
  EXPECT_EQ(ReadWholeFile(protect.KeyFile()), "short");
}

// Eight instances race to create the same key. Every blob must open with one later instance, so
// all eight ended up with the same key, and the folder must hold only the key file.
TEST(MachineProtect, ProcessesCreatingTheKeyAtOnceShareOneKey) {
  TTempDir dir;
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sealed.size(); ++i)
    threads.emplace_back([&, i] { sealed[i] = TMachineProtect(Machine(dir, "a")).Protect(kPlain, kLabel); });
  for (std::thread& thread : threads) thread.join();

  const TMachineProtect protect(Machine(dir, "a"));
  for (const std::string& blob : sealed) EXPECT_EQ(protect.Unprotect(blob, kLabel), kPlain);
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "a-keys")) ++files;
  EXPECT_EQ(files, 1u) << "no temporary key files are left behind";
}

// Surrounding spaces and the newline are trimmed and letters are lower-cased. A missing machine id
// file gives "".
TEST(MachineProtect, MachineGuidIsTheTrimmedLowerCaseMachineId) {
  TTempDir dir;
  dir.Write("a-machine-id", "  3D1219C7C4C5404AAA1F6D2A48ADFDA4\n");
  EXPECT_EQ(TMachineProtect(Machine(dir, "a")).MachineGuid(), "3d1219c7c4c5404aaa1f6d2a48adfda4");
  EXPECT_EQ(TMachineProtect(Machine(dir, "missing")).MachineGuid(), "");
}
