#pragma once
// A file system for fault tests: forwards every call to the real one, records each call it
// saw, and fails the n-th call of one kind with EOSError("injected ...") when armed.
//
//   TFaultFileSystem fs;
//   fs.FailAt(TFileCall::Rename);          // the next rename fails
//   EXPECT_THROW(PublishFileAtomic(target, "new", false, fs), EOSError);
//
// Safe for concurrent use.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/uFileSystem.h"

enum class TFileCall {
  Open,
  Write,
  Sync,
  Close,
  Rename,
  Remove,
  SyncFolder,
  Read,
  CreateFolder,
  SetPermissions,
  RemoveFolder
};

// "open", "write", ...: the names used in recorded calls and failure rows.
const char* FileCallName(TFileCall call);

class TFaultFileSystem : public TFileSystemWrapper {
 public:
  TFaultFileSystem() : TFileSystemWrapper(DefaultFileSystem()) {}

  // Arms a failure of the call of kind `call` that comes after `skip` further calls of
  // that kind; it fails once, then the file system works again.
  void FailAt(TFileCall call, int skip = 0);
  // Every call seen so far as "<kind> <path>", in order (failed ones too).
  std::vector<std::string> Calls() const;
  // How many calls of one kind were seen.
  int Count(TFileCall call) const;

  std::optional<TFile> OpenForWrite(const std::filesystem::path& path, TOpenMode mode, bool ownerOnly) override;
  void Write(const TFile& file, std::string_view bytes) override;
  void Sync(const TFile& file) override;
  void Close(const TFile& file) override;
  void Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  bool Remove(const std::filesystem::path& path) override;
  void SyncFolder(const std::filesystem::path& folder) override;
  std::optional<std::string> ReadFile(const std::filesystem::path& path) override;
  void CreateFolder(const std::filesystem::path& folder, bool ownerOnly) override;
  bool RemoveFolder(const std::filesystem::path& folder) override;
  void SetPermissions(const std::filesystem::path& path, bool ownerOnly) override;

 private:
  // Records the call and raises when it is the armed one.
  void Enter(TFileCall call, const std::filesystem::path& path);

  mutable std::mutex FLock;
  std::vector<std::string> FCalls;
  std::map<TFileCall, int> FCounts;
  std::map<TFileCall, int> FArmed;  // kind -> calls of that kind still to pass before failing
};
