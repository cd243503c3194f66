/*
 * Lets a process run as a systemd notify service and stop cleanly on signals. The signal handlers
 * only write a byte to a pipe; a detached watcher thread reads it and calls RequestStop, which
 * sets gStopRequested under gStopLock and wakes WaitForStopSignal. Until InstallStopSignalHandlers
 * has run, signals keep their default action. The notify functions send datagrams to the socket
 * named by NOTIFY_SOCKET and do nothing without it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/uServiceHost.h"

namespace {

std::atomic<bool> gStopRequested{false};
int gSignalPipe[2] = {-1, -1};
std::mutex gStopLock;
std::condition_variable gStopChanged;

void SendToServiceManager(const char* state) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr || socketPath[0] == '\0') return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(socketPath);
  // A socket path too long for sun_path is dropped silently, and nothing is sent.
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketPath, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The length is counted from the path itself, not up to a NUL, because an abstract name begins
  // with a NUL byte.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), size);
  ::close(fd);
}

// Only async-signal-safe work here: the byte wakes the watcher thread.
void OnStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(gSignalPipe[1], &byte, 1);
}

}  // namespace

bool RunningUnderServiceManager() {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  const char* invocation = std::getenv("INVOCATION_ID");
  return (notify != nullptr && *notify != '\0') || (invocation != nullptr && *invocation != '\0');
}

void NotifyServiceReady() { SendToServiceManager("READY=1"); }
void NotifyServiceStopping() { SendToServiceManager("STOPPING=1"); }

// Notified under the lock: the waiter may return, and the process end and destroy these
// globals, as soon as it can take the lock again.
void RequestStop() {
  std::lock_guard lock(gStopLock);
  gStopRequested = true;
  gStopChanged.notify_all();
}

void InstallStopSignalHandlers() {
  // A second call returns at once. If the pipe cannot be made, no handlers are installed.
  if (gSignalPipe[0] >= 0) return;
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    char byte;
    // This blocks for the first byte and retries on EINTR. Any other outcome, including EOF or an
    // error, leads to one RequestStop, after which the thread ends.
    while (::read(gSignalPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    RequestStop();
  }).detach();
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

// A timeout of 0 waits without limit. The result tells whether a stop was requested, and a stop
// requested earlier returns at once.
bool WaitForStopSignal(uint32_t timeoutMs) {
  std::unique_lock lock(gStopLock);
  if (timeoutMs == 0) {
    gStopChanged.wait(lock, [] { return gStopRequested.load(); });
    return true;
  }
  return gStopChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return gStopRequested.load(); });
}
