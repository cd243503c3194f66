/*
 * Runs an external program with arguments and stdin bytes, and collects its stdout, stderr and
 * exit code within a deadline. RunCommand makes three close-on-exec pipes (TPipe), and
 * posix_spawnp duplicates their child ends onto the child's standard descriptors. The parent then
 * closes those ends and polls the rest, feeding input through a non-blocking write end and reading
 * both outputs until they reach end of file. On timeout the child is killed and reaped before the
 * exception is raised.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/uCommand.h"

extern char** environ;

namespace {

std::string SystemMessage(int error) { return std::strerror(error); }

// O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies on 0, 1 and 2 do not
// carry the flag. Close sets the end to -1, so closing twice does nothing, and -1 marks a closed
// end for the caller.
class TPipe {
 public:
  TPipe() {
    if (::pipe2(FEnds, O_CLOEXEC) != 0) throw EOSError("pipe: " + SystemMessage(errno));
  }
  ~TPipe() {
    CloseRead();
    CloseWrite();
  }
  int Read() const { return FEnds[0]; }
  int Write() const { return FEnds[1]; }
  void CloseRead() { Close(FEnds[0]); }
  void CloseWrite() { Close(FEnds[1]); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int FEnds[2] = {-1, -1};
};

// A write to a pipe whose reader has gone fails with EPIPE instead of killing the process.
ssize_t WriteWithoutSigpipe(int fd, std::string_view bytes) {
  // SIGPIPE is blocked only for this thread during the write. A pending SIGPIPE raised by the
  // failed write is drained with a zero-timeout sigtimedwait before the old mask returns;
  // otherwise it would be delivered on unblocking.
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  // errno is saved before the signal calls can change it and restored for the caller.
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &none) > 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

}  // namespace

TCommandResult RunCommand(const std::string& program, const std::vector<std::string>& args, std::string_view input,
                          uint32_t timeoutMs) {
  TPipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.Read(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.Write(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.Write(), STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw EOSError("cannot start " + program + ": " + SystemMessage(spawned));
  // The parent must drop its copies of the child's ends. With a write end of out or err still open
  // here, read would never see end of file.
  in.CloseRead();
  ::fcntl(in.Write(), F_SETFL, ::fcntl(in.Write(), F_GETFL) | O_NONBLOCK);
  out.CloseWrite();
  err.CloseWrite();

  TCommandResult result;
  size_t written = 0;
  // With no input, stdin is closed at once so the child sees end of file.
  if (input.empty()) in.CloseWrite();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[3];
    nfds_t count = 0;
    if (outOpen) fds[count++] = {out.Read(), POLLIN, 0};
    if (errOpen) fds[count++] = {err.Read(), POLLIN, 0};
    if (in.Write() >= 0) fds[count++] = {in.Write(), POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline is checked every pass, so timeoutMs 0 kills the child on the first pass.
    if (left.count() <= 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      throw EOSError(program + " did not finish in time");
    }
    if (::poll(fds, count, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count; ++i) {
      // revents also reports POLLHUP, so a pipe closed by the child is read and returns 0 there.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.Write()) {
        const ssize_t n = WriteWithoutSigpipe(in.Write(), input.substr(written));
        if (n > 0) written += static_cast<size_t>(n);
        // stdin is closed once everything is written or after a hard error such as EPIPE when the
        // child stops reading.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.CloseWrite();
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      const bool isOut = fds[i].fd == out.Read();
      if (n > 0) {
        (isOut ? result.Output : result.Errors).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (isOut ? outOpen : errOpen) = false;
      }
    }
  }
  // Closes stdin if the outputs ended while input was still pending.
  in.CloseWrite();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports -1.
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}
