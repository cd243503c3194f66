/*
 * Linux answers to process and host questions: the executable path from /proc/self/exe, the
 * process id, the host name, a data folder, whether a graphical session is present, and starting a
 * detached program.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/uProcess.h"

extern char** environ;

namespace fs = std::filesystem;

fs::path ExecutablePath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

fs::path ProgramDirectory() { return ExecutablePath().parent_path(); }

int64_t CurrentProcessId() { return static_cast<int64_t>(::getpid()); }

std::string ComputerName() {
  // A non-empty COMPUTERNAME wins over gethostname. Passing size - 1 keeps a terminator in the
  // zeroed buffer even when the name is cut.
  if (const char* name = std::getenv("COMPUTERNAME"); name != nullptr && *name != '\0') return name;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

fs::path ProgramDataDirectory() {
  if (const char* data = std::getenv("ProgramData"); data != nullptr && *data != '\0') return data;
  return "/var/lib";
}

bool IsInteractiveDesktopSession() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
}

// The intermediate child starts a new session, forks and exits 0, so the program is reparented
// away from this process. The result reports only that child's exit, not whether execve in the
// grandchild succeeded.
bool StartDetached(const fs::path& program, const std::vector<std::string>& args, const fs::path& workDir, bool quiet) {
  // Double fork so the started program is not our child and never becomes a zombie here.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    if (quiet) {
      const int devNull = ::open("/dev/null", O_RDWR);
      if (devNull >= 0) {
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
      }
    }
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    std::string programText = program.string();
    argv.push_back(programText.data());
    std::vector<std::string> copies(args);
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execve(programText.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
