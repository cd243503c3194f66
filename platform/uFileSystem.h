#pragma once
// The file system as the gateway sees it: every write, flush, rename and removal of a file
// that must survive a crash goes through one TFileSystem, so that a test can make exactly
// one of those calls fail (a full disk, a failed rename) and check that nothing is lost or
// half-written. DefaultFileSystem() is the real one; TFileSystemWrapper forwards every call
// to another file system, and a test subclasses it to override the call it wants to break.
//
// Thread safety: every implementation is safe for concurrent use; an open file handle is
// used by one thread at a time.
//
// Failures raise EOSError with the system's error text and the path, unless a function
// says otherwise.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uErrors.h"

class TFileSystem {
 public:
  // What a path names, without following a final symbolic link.
  enum class TEntryKind { Missing, File, Folder, Link, Other };
  // How OpenForWrite treats an existing file.
  enum class TOpenMode {
    Exclusive,  // create; fail (nullopt) when the file exists
    Truncate,   // create or empty it
    Append,     // create or write at its end
  };
  // An open file; only the file system that opened it may use it.
  struct TFile {
    intptr_t Handle = -1;
    std::filesystem::path Path;
  };

  TFileSystem() = default;
  TFileSystem(const TFileSystem&) = delete;
  TFileSystem& operator=(const TFileSystem&) = delete;
  virtual ~TFileSystem() = default;

  // Opens `path` for writing, creating it with mode 0600 when `ownerOnly`, else 0644.
  // Returns nullopt only for Exclusive when the file already exists.
  virtual std::optional<TFile> OpenForWrite(const std::filesystem::path& path, TOpenMode mode, bool ownerOnly) = 0;
  // Writes all of `bytes` (retrying short writes).
  virtual void Write(const TFile& file, std::string_view bytes) = 0;
  // Flushes the file's data and metadata to the disk.
  virtual void Sync(const TFile& file) = 0;
  // Closes the file; the handle is invalid afterwards even when this raises.
  virtual void Close(const TFile& file) = 0;
  // Renames `from` over `to` (replacing `to` atomically).
  virtual void Rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes a file; false when it did not exist.
  virtual bool Remove(const std::filesystem::path& path) = 0;
  // Flushes a folder's entries (after a create or rename in it) to the disk.
  virtual void SyncFolder(const std::filesystem::path& folder) = 0;
  // The whole file, or nullopt when it does not exist.
  virtual std::optional<std::string> ReadFile(const std::filesystem::path& path) = 0;
  // The file's size in bytes, or nullopt when it does not exist.
  virtual std::optional<uint64_t> FileSize(const std::filesystem::path& path) = 0;
  // Names (not paths) of the entries of a folder; empty when the folder does not exist.
  virtual std::vector<std::string> ListFolder(const std::filesystem::path& folder) = 0;
  // What `path` is; a symbolic link is Link whatever it points to.
  virtual TEntryKind EntryKind(const std::filesystem::path& path) = 0;
  // Removes an empty folder; false when it did not exist.
  virtual bool RemoveFolder(const std::filesystem::path& folder) = 0;
  // False when `path` (or, while it does not exist yet, its nearest existing parent) lies
  // on a network file system (NFS, SMB/CIFS, AFS, 9P ...).
  virtual bool IsOnLocalDisk(const std::filesystem::path& path) = 0;
  // Creates the folder and its parents when missing; new and existing `folder` itself
  // becomes owner-only (0700) when `ownerOnly`.
  virtual void CreateFolder(const std::filesystem::path& folder, bool ownerOnly) = 0;
  // Restricts a file (0600) or folder (0700) to its owner when `ownerOnly`, else lets
  // everyone read it (0644 / 0755).
  virtual void SetPermissions(const std::filesystem::path& path, bool ownerOnly) = 0;
};

// The real file system of this machine. Lives for the whole process.
TFileSystem& DefaultFileSystem();

// Forwards every call to `target`; subclass it in a test and override what should fail.
class TFileSystemWrapper : public TFileSystem {
 public:
  explicit TFileSystemWrapper(TFileSystem& target) : FTarget(target) {}

  std::optional<TFile> OpenForWrite(const std::filesystem::path& path, TOpenMode mode, bool ownerOnly) override {
    return FTarget.OpenForWrite(path, mode, ownerOnly);
  }
  void Write(const TFile& file, std::string_view bytes) override { FTarget.Write(file, bytes); }
  void Sync(const TFile& file) override { FTarget.Sync(file); }
  void Close(const TFile& file) override { FTarget.Close(file); }
  void Rename(const std::filesystem::path& from, const std::filesystem::path& to) override { FTarget.Rename(from, to); }
  bool Remove(const std::filesystem::path& path) override { return FTarget.Remove(path); }
  void SyncFolder(const std::filesystem::path& folder) override { FTarget.SyncFolder(folder); }
  std::optional<std::string> ReadFile(const std::filesystem::path& path) override { return FTarget.ReadFile(path); }
  std::optional<uint64_t> FileSize(const std::filesystem::path& path) override { return FTarget.FileSize(path); }
  std::vector<std::string> ListFolder(const std::filesystem::path& folder) override {
    return FTarget.ListFolder(folder);
  }
  TEntryKind EntryKind(const std::filesystem::path& path) override { return FTarget.EntryKind(path); }
  bool RemoveFolder(const std::filesystem::path& folder) override { return FTarget.RemoveFolder(folder); }
  bool IsOnLocalDisk(const std::filesystem::path& path) override { return FTarget.IsOnLocalDisk(path); }
  void CreateFolder(const std::filesystem::path& folder, bool ownerOnly) override {
    FTarget.CreateFolder(folder, ownerOnly);
  }
  void SetPermissions(const std::filesystem::path& path, bool ownerOnly) override {
    FTarget.SetPermissions(path, ownerOnly);
  }

 protected:
  TFileSystem& Target() { return FTarget; }

 private:
  TFileSystem& FTarget;
};
