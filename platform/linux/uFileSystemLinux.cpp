/*
 * Implements TFileSystem on Linux with direct system calls, turning each failure into an EOSError
 * that names the operation, the path and the system's message. Writing goes through OpenForWrite,
 * Write, Sync and Close on a TFile holding a raw descriptor, with Rename and SyncFolder to flush
 * folder entries. The other methods read, list, classify and remove entries and set permissions.
 * Not-found cases give nullopt, false, Missing or an empty list instead of throwing.
 * DefaultFileSystem shares one instance that is never destroyed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/uFileSystem.h"

namespace fs = std::filesystem;

namespace {

// Never returns. The message reads e.g. "rename /a/b: No such file or directory".
[[noreturn]] void RaiseOS(const std::string& what, const fs::path& path, int error) {
  throw EOSError(what + " " + path.string() + ": " + std::strerror(error));
}

// Magic numbers (statfs f_type) of the network file systems.
bool IsNetworkFileSystemType(long type) {
  // Masking to the low 32 bits lets a magic number that arrives sign-extended in the long still
  // match its case.
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case 0x6969ul:      // NFS
    case 0x517Bul:      // SMB
    case 0xFF534D42ul:  // CIFS
    case 0xFE534D42ul:  // SMB2
    case 0x5346414Ful:  // AFS
    case 0x73757245ul:  // Coda
    case 0x564Cul:      // NCP
    case 0x01021997ul:  // 9P
    case 0x00C36400ul:  // Ceph
      return true;
    default:
      return false;
  }
}

int OpenFlags(TFileSystem::TOpenMode mode) {
  switch (mode) {
    case TFileSystem::TOpenMode::Exclusive:
      return O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    case TFileSystem::TOpenMode::Truncate:
      return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    case TFileSystem::TOpenMode::Append:
      return O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  }
  // Reached only for a value outside the enum: the file is opened write-only and is not created.
  return O_WRONLY | O_CLOEXEC;
}

class TLinuxFileSystem final : public TFileSystem {
 public:
  std::optional<TFile> OpenForWrite(const fs::path& path, TOpenMode mode, bool ownerOnly) override {
    // The 0600 or 0644 mode applies only when the file is created, and the process umask can
    // narrow it.
    const int fd = ::open(path.c_str(), OpenFlags(mode), ownerOnly ? 0600 : 0644);
    if (fd < 0) {
      // Only an existing file under Exclusive counts as a normal outcome; every other failure
      // throws.
      if (errno == EEXIST && mode == TOpenMode::Exclusive) return std::nullopt;
      RaiseOS("create", path, errno);
    }
    return TFile{fd, path};
  }

  void Write(const TFile& file, std::string_view bytes) override {
    while (!bytes.empty()) {
      // Short writes loop on the remaining bytes and EINTR retries, so either all bytes are
      // written or an exception is thrown.
      const ssize_t written = ::write(static_cast<int>(file.Handle), bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        RaiseOS("write", file.Path, errno);
      }
      bytes.remove_prefix(static_cast<size_t>(written));
    }
  }

  void Sync(const TFile& file) override {
    if (::fsync(static_cast<int>(file.Handle)) != 0) RaiseOS("fsync", file.Path, errno);
  }

  void Close(const TFile& file) override {
    // An EINTR from close is not raised.
    if (::close(static_cast<int>(file.Handle)) != 0 && errno != EINTR) RaiseOS("close", file.Path, errno);
  }

  void Rename(const fs::path& from, const fs::path& to) override {
    // The error message names the destination path.
    if (::rename(from.c_str(), to.c_str()) != 0) RaiseOS("rename", to, errno);
  }

  bool Remove(const fs::path& path) override {
    // Returns true when the file was removed and false when nothing was there; other errors throw.
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    RaiseOS("remove", path, errno);
  }

  void SyncFolder(const fs::path& folder) override {
    // An empty folder means the current one.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) RaiseOS("open folder", folder, errno);
    const int rc = ::fsync(fd);
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    ::close(fd);
    if (rc != 0) RaiseOS("fsync folder", folder, error);
  }

  std::optional<std::string> ReadFile(const fs::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A missing file gives nullopt, while an empty one gives an empty string.
      if (errno == ENOENT) return std::nullopt;
      RaiseOS("open", path, errno);
    }
    std::string content;
    char buffer[65536];
    for (;;) {
      // Reads 64 KiB at a time until read returns 0, retrying on EINTR.
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        RaiseOS("read", path, error);
      }
      if (got == 0) break;
      content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return content;
  }

  std::optional<uint64_t> FileSize(const fs::path& path) override {
    struct stat info {};
    // stat follows links, so a link reports its target's size.
    if (::stat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return std::nullopt;
      RaiseOS("stat", path, errno);
    }
    return static_cast<uint64_t>(info.st_size);
  }

  std::vector<std::string> ListFolder(const fs::path& folder) override {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
      // A missing path or a path that is not a folder yields an empty list.
      if (errno == ENOENT || errno == ENOTDIR) return names;
      RaiseOS("list", folder, errno);
    }
    // Names come in readdir order, unsorted, with "." and ".." left out.
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
  }

  TEntryKind EntryKind(const fs::path& path) override {
    struct stat info {};
    // lstat does not follow links, so a link is reported as Link whatever it points to.
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return TEntryKind::Missing;
      RaiseOS("stat", path, errno);
    }
    if (S_ISLNK(info.st_mode)) return TEntryKind::Link;
    if (S_ISDIR(info.st_mode)) return TEntryKind::Folder;
    if (S_ISREG(info.st_mode)) return TEntryKind::File;
    return TEntryKind::Other;
  }

  bool RemoveFolder(const fs::path& folder) override {
    // rmdir only removes an empty folder; a non-empty one throws.
    if (::rmdir(folder.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    RaiseOS("remove folder", folder, errno);
  }

  bool IsOnLocalDisk(const fs::path& path) override {
    // Walks up from the path to its nearest existing ancestor. For /mnt/share/new/file.txt with
    // new absent, statfs fails with ENOENT twice, and /mnt/share is then tested; if that is NFS,
    // the answer is false.
    fs::path probe = fs::absolute(path).lexically_normal();
    for (;;) {
      struct statfs info {};
      if (::statfs(probe.c_str(), &info) == 0) return !IsNetworkFileSystemType(info.f_type);
      if (errno != ENOENT && errno != ENOTDIR) RaiseOS("statfs", probe, errno);
      // Once the root is reached with nothing left to strip, the path is treated as local.
      if (!probe.has_relative_path()) return true;
      probe = probe.parent_path();
    }
  }

  void CreateFolder(const fs::path& folder, bool ownerOnly) override {
    std::error_code ec;
    // Succeeds when the folder already exists. Only the last folder gets owner-only permissions,
    // not the parents created along the way.
    fs::create_directories(folder, ec);
    if (ec) throw EOSError("create folder " + folder.string() + ": " + ec.message());
    if (ownerOnly) SetPermissions(folder, /*ownerOnly=*/true);
  }

  void SetPermissions(const fs::path& path, bool ownerOnly) override {
    struct stat info {};
    // stat follows links, so the target's kind picks the mode: 0700 or 0600 when owner-only,
    // otherwise 0755 or 0644.
    if (::stat(path.c_str(), &info) != 0) RaiseOS("stat", path, errno);
    const bool folder = S_ISDIR(info.st_mode);
    const mode_t mode = ownerOnly ? (folder ? 0700 : 0600) : (folder ? 0755 : 0644);
    if (::chmod(path.c_str(), mode) != 0) RaiseOS("chmod", path, errno);
  }
};

}  // namespace

TFileSystem& DefaultFileSystem() {
  // Leaking the instance keeps it valid during static destruction. The local static is initialized
  // once, even when the first calls are concurrent.
  static TLinuxFileSystem* const system = new TLinuxFileSystem();  // never destroyed: used until exit
  return *system;
}
