/*
 * Writes whole files so that a failure leaves no half-written target. PublishFileAtomic writes a
 * uniquely named temporary file beside the target, flushes it, renames it over the target and
 * flushes the folder. CreateFileExclusive writes only when the target is absent. Both rely on
 * WriteFlushClose, which closes the descriptor on every path, and both remove their partial file
 * when a step throws. Appending, reading and owner-only permissions complete the set, with each
 * failure becoming an EOSError.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/uCrypto.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void RaiseOS(const std::string& what, const fs::path& path, int error) {
  throw EOSError(what + " " + path.string() + ": " + std::strerror(error));
}

void WriteAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      RaiseOS("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

void FlushFolder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) RaiseOS("open folder", folder, errno);
  const int rc = ::fsync(fd);
  // errno is kept before close, which could change it.
  const int error = errno;
  ::close(fd);
  if (rc != 0) RaiseOS("fsync folder", folder, error);
}

// Writes and flushes an already open file, closing it in every case.
void WriteFlushClose(int fd, std::string_view bytes, const fs::path& path) {
  try {
    WriteAll(fd, bytes, path);
    // fsync runs before close, so the data is flushed before the caller renames the file or
    // reports success.
    if (::fsync(fd) != 0) RaiseOS("fsync", path, errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // A failing close after a good fsync still throws, and the descriptor is not closed twice.
  if (::close(fd) != 0) RaiseOS("close", path, errno);
}

}  // namespace

void PublishFileAtomic(const fs::path& target, std::string_view bytes, bool ownerOnly) {
  // The suffix is the first 12 characters of a new GUID, so "a.json" becomes "a.json.tmp-"
  // followed by those characters. Staying in the target's folder keeps the rename within one file
  // system.
  const fs::path temporary = target.string() + ".tmp-" + NewGuidHex().substr(0, 12);
  // O_EXCL refuses to reuse an existing file of that name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0644);
  if (fd < 0) RaiseOS("create", temporary, errno);
  try {
    WriteFlushClose(fd, bytes, temporary);
    if (ownerOnly && ::chmod(temporary.c_str(), 0600) != 0) RaiseOS("chmod", temporary, errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) RaiseOS("rename", target, errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // Flushing the folder records the renamed entry. A failure here throws after the target has
  // already been replaced.
  FlushFolder(target.parent_path());
}

bool CreateFileExclusive(const fs::path& target, std::string_view bytes, bool ownerOnly) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0644);
  if (fd < 0) {
    // Returns false when the target exists, leaving its content as it was.
    if (errno == EEXIST) return false;
    RaiseOS("create", target, errno);
  }
  try {
    WriteFlushClose(fd, bytes, target);
  } catch (...) {
    ::unlink(target.c_str());
    throw;
  }
  FlushFolder(target.parent_path());
  return true;
}

void AppendToFile(const fs::path& path, std::string_view bytes) {
  // Nothing is flushed to disk here, unlike the create paths above.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) RaiseOS("open", path, errno);
  try {
    WriteAll(fd, bytes, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    RaiseOS("open", path, errno);
  }
  std::string content;
  char buffer[65536];
  for (;;) {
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

void SetOwnerOnly(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) RaiseOS("stat", path, errno);
  // Folders get 0700 and anything else 0600; stat follows links.
  const mode_t mode = S_ISDIR(info.st_mode) ? 0700 : 0600;
  if (::chmod(path.c_str(), mode) != 0) RaiseOS("chmod", path, errno);
}

void CreateOwnerOnlyDirectory(const fs::path& path) {
  std::error_code ec;
  // An existing folder is accepted, and only the last folder is made owner-only.
  fs::create_directories(path, ec);
  if (ec) throw EOSError("create folder " + path.string() + ": " + ec.message());
  SetOwnerOnly(path);
}
