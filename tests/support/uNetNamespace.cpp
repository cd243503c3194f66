/*
 * Sets up namespaces and veth links by running the "ip" tool in child processes through
 * RunProgram. Code is run inside a namespace by forking: the child joins the namespace in
 * EnterNamespace, runs the body and writes the returned text to a pipe. The parent keeps the
 * child's pid and two pipe read ends in a TNamespaceProcess: one pipe carries a single ready byte,
 * and the other carries the result, which ends when the child exits. The lab records every
 * namespace and hosts file it makes so its destructor can remove them. Available probes once per
 * process by adding and deleting a throwaway namespace.
 */
#include "tests/support/uNetNamespace.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

#include "core/uCrypto.h"
#include "core/uText.h"

namespace fs = std::filesystem;

namespace {

// Runs `argv` (no shell) and returns its exit code, -1 when it could not be run.
// Its output is kept in `output`.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr) {
  // O_CLOEXEC keeps the pipe ends out of the executed program. The copies dup2 makes as stdout and
  // stderr do not carry the flag, so they survive execvp.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return -1;
  }
  // In the child, stdout and stderr both go to the pipe. If execvp fails the child exits with 127,
  // which the caller sees as a nonzero code.
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  // Reading stops at EOF, which comes only once every holder of the write end has closed it. That
  // is why the parent closed its own write end first.
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = text;
  // Death by a signal is reported as -1, the same as a failure to run.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RunOrThrow(const std::vector<std::string>& argv) {
  std::string output;
  if (RunProgram(argv, &output) == 0) return;
  std::string command;
  for (const std::string& arg : argv) command += arg + " ";
  throw std::runtime_error("failed: " + command + ": " + output);
}

std::string RandomHex(size_t length) { return NewGuidHex().substr(0, length); }

// A locally administered unicast MAC address.
std::string RandomMac() {
  // Each of the five octets after "02" is the low byte of one draw, printed as upper-case hex,
  // e.g. "02:3A:07:C1:9E:44".
  std::random_device random;
  std::string mac = "02";
  for (int i = 0; i < 5; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, ":%.2X", static_cast<unsigned>(random() & 0xFF));
    mac += pair;
  }
  return mac;
}

// In the forked child: join `ns` the way "ip netns exec" does, so that /sys shows the
// namespace's interfaces. Returns false when a step fails.
bool EnterNamespace(const std::string& ns, const std::string& hostsFile) {
  // Opens the file that "ip netns add" creates under /var/run/netns and joins that network
  // namespace with setns.
  const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return false;
  ::close(fd);
  // A private mount namespace, made a recursive slave, keeps the /sys and /etc/hosts mounts below
  // from reaching the parent. A fresh sysfs shows the network namespace of the process that mounts
  // it. The old /sys is detached first, and the result of that detach is ignored.
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) return false;
  ::umount2("/sys", MNT_DETACH);
  if (::mount(ns.c_str(), "/sys", "sysfs", 0, nullptr) != 0) return false;
  if (!hostsFile.empty() && ::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return false;
  return true;
}

// Retries on EINTR, and stops silently on any other error or a zero-byte write.
void WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

// Waits up to `timeoutMs` for `fd` to be readable (or closed). False on time-out.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  // The remaining milliseconds are recomputed on each pass, so a retry after EINTR keeps the
  // original deadline. A closed write end also wakes poll, and the read that follows then returns
  // 0.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Setting -1 makes a second call a no-op, since Kill and Wait both close the same descriptors.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Written only inside Available's call_once; Unavailable reads it afterwards.
std::string& AvailabilityProblem() {
  static std::string problem;
  return problem;
}

}  // namespace

// ---- TNamespaceProcess ----

TNamespaceProcess::TNamespaceProcess(int pid, int readyFd, int resultFd)
    : FPid(pid), FReadyFd(readyFd), FResultFd(resultFd) {}

TNamespaceProcess::~TNamespaceProcess() { Kill(); }

// The members start at -1, so the assignment's Kill does nothing here, and the swap leaves `other`
// holding -1 values.
TNamespaceProcess::TNamespaceProcess(TNamespaceProcess&& other) noexcept { *this = std::move(other); }

TNamespaceProcess& TNamespaceProcess::operator=(TNamespaceProcess&& other) noexcept {
  if (this != &other) {
    // Any child this object already owns is killed and reaped before it takes over the other's
    // child.
    Kill();
    std::swap(FPid, other.FPid);
    std::swap(FReadyFd, other.FReadyFd);
    std::swap(FResultFd, other.FResultFd);
  }
  return *this;
}

// SIGKILL and then waitpid, so the child is reaped and leaves no zombie.
void TNamespaceProcess::Kill() {
  if (FPid > 0) {
    ::kill(FPid, SIGKILL);
    while (::waitpid(FPid, nullptr, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
  }
  CloseFd(FReadyFd);
  CloseFd(FResultFd);
}

// On a time-out the descriptor stays open. After one read attempt it is closed, so later calls
// return false. If the body ends without calling ready, its exit closes the write end and the read
// returns 0.
bool TNamespaceProcess::WaitReady(int timeoutMs) {
  if (FReadyFd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!WaitReadable(FReadyFd, deadline)) return false;
  char mark = 0;
  const bool ready = ::read(FReadyFd, &mark, 1) == 1;
  CloseFd(FReadyFd);
  return ready;
}

// All reads share one deadline. After EOF the child is reaped: exit code 3 (namespace not joined),
// 2 (exception) or death by a signal gives nullopt.
std::optional<std::string> TNamespaceProcess::Wait(int timeoutMs) {
  if (FPid <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string text;
  char buffer[4096];
  for (;;) {
    if (!WaitReadable(FResultFd, deadline)) {
      Kill();
      return std::nullopt;
    }
    const ssize_t got = ::read(FResultFd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  int status = 0;
  while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
  }
  FPid = -1;
  CloseFd(FReadyFd);
  CloseFd(FResultFd);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// ---- TNetNamespaceLab ----

bool TNetNamespaceLab::Available() {
  // call_once makes concurrent first calls share a single probe.
  static std::once_flag checked;
  static bool available = false;
  std::call_once(checked, [] {
    if (::geteuid() != 0) {
      AvailabilityProblem() = "network namespaces need root";
      return;
    }
    // The probe is deleted right away, and the result of the delete is ignored.
    const std::string probe = "orvt-" + RandomHex(8) + "-check";
    std::string output;
    if (RunProgram({"ip", "netns", "add", probe}, &output) != 0) {
      AvailabilityProblem() = "ip netns add failed: " + Trim(output);
      return;
    }
    RunProgram({"ip", "netns", "del", probe});
    available = true;
  });
  return available;
}

std::string TNetNamespaceLab::Unavailable() {
  Available();
  return AvailabilityProblem();
}

TNetNamespaceLab::TNetNamespaceLab() : FPrefix("orvt-" + RandomHex(8) + "-") {}

TNetNamespaceLab::~TNetNamespaceLab() {
  // Errors are ignored here. Hosts files are removed with an error_code, so the destructor does
  // not throw.
  for (const std::string& ns : FNamespaces) RunProgram({"ip", "netns", "del", ns});
  for (const auto& [ns, file] : FHostsFiles) {
    std::error_code ec;
    fs::remove(file, ec);
  }
}

std::string TNetNamespaceLab::AddNamespace(const std::string& shortName) {
  const std::string ns = FPrefix + shortName;
  RunOrThrow({"ip", "netns", "add", ns});
  // The name is recorded before the loopback step, so the destructor deletes the namespace even if
  // that step throws.
  FNamespaces.push_back(ns);
  RunOrThrow({"ip", "-n", ns, "link", "set", "lo", "up"});
  return ns;
}

TVethLink TNetNamespaceLab::Connect(const std::string& nsA, const std::string& addressA, const std::string& nsB,
                                    const std::string& addressB, const std::string& interfaceA,
                                    const std::string& interfaceB) {
  // Default names come from a per-lab counter: the first Connect makes veth0a/veth0b and the
  // second veth1a/veth1b.
  const int number = FNextLink++;
  TVethLink link{nsA, interfaceA.empty() ? "veth" + std::to_string(number) + "a" : interfaceA, addressA, RandomMac(),
                 nsB, interfaceB.empty() ? "veth" + std::to_string(number) + "b" : interfaceB, addressB, RandomMac()};
  // Created inside namespace A with its peer placed straight into B: the machine's own
  // namespace never sees either end.
  RunOrThrow({"ip", "-n", nsA, "link", "add", link.InterfaceA, "address", link.MacA, "type", "veth", "peer", "name",
              link.InterfaceB, "address", link.MacB, "netns", nsB});
  RunOrThrow({"ip", "-n", nsA, "addr", "add", addressA, "dev", link.InterfaceA});
  RunOrThrow({"ip", "-n", nsB, "addr", "add", addressB, "dev", link.InterfaceB});
  RunOrThrow({"ip", "-n", nsA, "link", "set", link.InterfaceA, "up"});
  RunOrThrow({"ip", "-n", nsB, "link", "set", link.InterfaceB, "up"});
  return link;
}

bool TNetNamespaceLab::Exec(const std::string& ns, const std::vector<std::string>& argv) {
  return Output(ns, argv).has_value();
}

std::optional<std::string> TNetNamespaceLab::Output(const std::string& ns, const std::vector<std::string>& argv) {
  // The command becomes "ip netns exec <ns> argv...". RunProgram merges stderr into the output.
  std::vector<std::string> command{"ip", "netns", "exec", ns};
  command.insert(command.end(), argv.begin(), argv.end());
  std::string output;
  if (RunProgram(command, &output) != 0) return std::nullopt;
  return output;
}

bool TNetNamespaceLab::Sysctl(const std::string& ns, const std::string& key, const std::string& value) {
  // Network sysctls are per namespace: written from inside, they change only that one.
  const std::string path = "/proc/sys/" + ReplaceAll(key, ".", "/");
  const std::optional<std::string> result = Run(ns, [&] {
    std::ofstream file(path);
    file << value << "\n";
    file.close();
    return file ? std::string("ok") : std::string("failed");
  });
  // A nullopt from a time-out or crash compares unequal to "ok".
  return result == "ok";
}

void TNetNamespaceLab::SetHosts(const std::string& ns, const std::string& content) {
  // The first call for a namespace makes an empty map entry, which is then given a random temp
  // name. Later calls overwrite the same file. Start reads the map before it forks, so hosts must
  // be set before Start.
  std::string& file = FHostsFiles[ns];
  if (file.empty()) file = (fs::temp_directory_path() / ("orvane-hosts-" + RandomHex(16))).string();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::optional<std::string> TNetNamespaceLab::Run(const std::string& ns, const std::function<std::string()>& body,
                                                 int timeoutMs) {
  // The body is wrapped to ignore `ready`. Wait kills the child on a time-out, and the process's
  // destructor then has nothing left to do.
  TNamespaceProcess process = Start(ns, [&](const std::function<void()>&) { return body(); });
  return process.Wait(timeoutMs);
}

TNamespaceProcess TNetNamespaceLab::Start(const std::string& ns,
                                          const std::function<std::string(const std::function<void()>& ready)>& body) {
  const auto hosts = FHostsFiles.find(ns);
  const std::string hostsFile = hosts == FHostsFiles.end() ? "" : hosts->second;
  int readyFds[2], resultFds[2];
  if (::pipe2(readyFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(resultFds, O_CLOEXEC) != 0) {
    ::close(readyFds[0]);
    ::close(readyFds[1]);
    throw std::runtime_error("pipe failed");
  }
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(readyFds[0]);
    ::close(resultFds[0]);
    // In the child, exit codes are 3 when the namespace cannot be joined, 2 when the body throws
    // and 0 otherwise. _exit skips the atexit handlers and static destructors copied from the
    // parent.
    int code = 0;
    if (!EnterNamespace(ns, hostsFile)) ::_exit(3);
    try {
      // `ready` writes one "R" to the ready pipe, whose write end closes when the child exits.
      const std::string text = body([fd = readyFds[1]] { WriteAll(fd, "R"); });
      WriteAll(resultFds[1], text);
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  ::close(readyFds[1]);
  ::close(resultFds[1]);
  // The parent has closed both write ends, so the child's exit brings EOF. The returned object
  // owns the pid and both read ends.
  return TNamespaceProcess(pid, readyFds[0], resultFds[0]);
}
