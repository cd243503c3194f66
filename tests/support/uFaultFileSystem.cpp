/*
 * Wraps the default file system so that fault tests can make one chosen call fail. Each override
 * first passes through Enter, which records the call as "<kind> <path>", counts it by kind, and
 * throws EOSError when an armed failure for that kind falls due. The throw comes before the real
 * call is forwarded. FailAt arms a kind with a countdown, and Calls and Count read back what was
 * seen; all of this state is guarded by FLock. An injected failure disarms itself, so later calls
 * of that kind go through.
 */
#include "tests/support/uFaultFileSystem.h"

// The returned texts appear in recorded calls and in injected failure messages; "?" covers any
// value outside the listed kinds.
const char* FileCallName(TFileCall call) {
  switch (call) {
    case TFileCall::Open:
      return "open";
    case TFileCall::Write:
      return "write";
    case TFileCall::Sync:
      return "sync";
    case TFileCall::Close:
      return "close";
    case TFileCall::Rename:
      return "rename";
    case TFileCall::Remove:
      return "remove";
    case TFileCall::SyncFolder:
      return "sync-folder";
    case TFileCall::Read:
      return "read";
    case TFileCall::CreateFolder:
      return "create-folder";
    case TFileCall::SetPermissions:
      return "set-permissions";
    case TFileCall::RemoveFolder:
      return "remove-folder";
  }
  return "?";
}

void TFaultFileSystem::FailAt(TFileCall call, int skip) {
  std::lock_guard lock(FLock);
  // Arming a kind again replaces its pending countdown rather than queueing a second failure.
  FArmed[call] = skip;
}

std::vector<std::string> TFaultFileSystem::Calls() const {
  std::lock_guard lock(FLock);
  return FCalls;
}

int TFaultFileSystem::Count(TFileCall call) const {
  std::lock_guard lock(FLock);
  const auto found = FCounts.find(call);
  return found == FCounts.end() ? 0 : found->second;
}

void TFaultFileSystem::Enter(TFileCall call, const std::filesystem::path& path) {
  std::lock_guard lock(FLock);
  FCalls.push_back(std::string(FileCallName(call)) + " " + path.string());
  ++FCounts[call];
  const auto armed = FArmed.find(call);
  if (armed == FArmed.end()) return;
  // Post-decrement: with skip 2, the first two calls pass (2 to 1, then 1 to 0), and the third
  // sees 0, is disarmed and throws. That failing call has already been recorded and counted.
  if (armed->second-- > 0) return;
  FArmed.erase(armed);
  throw EOSError(std::string("injected ") + FileCallName(call) + " failure " + path.string());
}

std::optional<TFileSystem::TFile> TFaultFileSystem::OpenForWrite(const std::filesystem::path& path, TOpenMode mode,
                                                                 bool ownerOnly) {
  Enter(TFileCall::Open, path);
  return TFileSystemWrapper::OpenForWrite(path, mode, ownerOnly);
}

void TFaultFileSystem::Write(const TFile& file, std::string_view bytes) {
  Enter(TFileCall::Write, file.Path);
  TFileSystemWrapper::Write(file, bytes);
}

void TFaultFileSystem::Sync(const TFile& file) {
  Enter(TFileCall::Sync, file.Path);
  TFileSystemWrapper::Sync(file);
}

void TFaultFileSystem::Close(const TFile& file) {
  try {
    Enter(TFileCall::Close, file.Path);
  } catch (...) {
    TFileSystemWrapper::Close(file);  // a failed close still releases the handle
    throw;
  }
  TFileSystemWrapper::Close(file);
}

void TFaultFileSystem::Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A rename is recorded and matched only under its destination path.
  Enter(TFileCall::Rename, to);
  TFileSystemWrapper::Rename(from, to);
}

bool TFaultFileSystem::Remove(const std::filesystem::path& path) {
  Enter(TFileCall::Remove, path);
  return TFileSystemWrapper::Remove(path);
}

void TFaultFileSystem::SyncFolder(const std::filesystem::path& folder) {
  Enter(TFileCall::SyncFolder, folder);
  TFileSystemWrapper::SyncFolder(folder);
}

std::optional<std::string> TFaultFileSystem::ReadFile(const std::filesystem::path& path) {
  Enter(TFileCall::Read, path);
  return TFileSystemWrapper::ReadFile(path);
}

void TFaultFileSystem::CreateFolder(const std::filesystem::path& folder, bool ownerOnly) {
  Enter(TFileCall::CreateFolder, folder);
  TFileSystemWrapper::CreateFolder(folder, ownerOnly);
}

void TFaultFileSystem::SetPermissions(const std::filesystem::path& path, bool ownerOnly) {
  Enter(TFileCall::SetPermissions, path);
  TFileSystemWrapper::SetPermissions(path, ownerOnly);
}

bool TFaultFileSystem::RemoveFolder(const std::filesystem::path& folder) {
  Enter(TFileCall::RemoveFolder, folder);
  return TFileSystemWrapper::RemoveFolder(folder);
}
