/*
 * Gives processes a named exclusive lock through flock on a file in a shared folder. The
 * constructor opens or creates the file. Acquire polls a non-blocking flock every 10 ms until the
 * timeout, Release unlocks, and the destructor releases and closes the file. Each object opens its
 * own file, so two objects with the same name exclude each other even within one process.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/uNamedLock.h"

namespace {

// Mutex names carry backslashes and dots; the file name keeps letters, digits, "." and "-".
std::string LockFileName(const std::string& name) {
  // Example: "Global\\App.Main" becomes "Global_App.Main.lock".
  std::string out;
  for (char c : name) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    out += keep ? c : '_';
  }
  return out + ".lock";
}

}  // namespace

std::string TNamedLock::LockDirectory() {
  for (const char* folder : {"/run/lock/orvane", "/tmp/orvane-lock"}) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec && ::access(folder, W_OK) == 0) {
      ::chmod(folder, 01777);  // every user's control centre must reach the same locks
      return folder;
    }
  }
  throw EOSError("no writable lock folder");
}

TNamedLock::TNamedLock(const std::string& name) {
  const std::string path = LockDirectory() + "/" + LockFileName(name);
  // fchmod then forces 0666, since the umask may narrow this mode and other accounts must open the
  // same file.
  FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (FFd < 0) throw EOSError("open lock " + path + ": " + std::strerror(errno));
  ::fchmod(FFd, 0666);
}

TNamedLock::~TNamedLock() {
  Release();
  if (FFd >= 0) ::close(FFd);
}

// A timeout of 0 still makes one attempt. A call while the lock is held returns true at once, and
// a single Release frees it.
bool TNamedLock::Acquire(uint32_t timeoutMs) {
  if (FHeld) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (::flock(FFd, LOCK_EX | LOCK_NB) == 0) {
      FHeld = true;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TNamedLock::Release() {
  if (!FHeld) return;
  ::flock(FFd, LOCK_UN);
  FHeld = false;
}
