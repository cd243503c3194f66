/*
 * Lists login sessions and starts a program inside one of them, using what loginctl reports. List
 * runs loginctl once for the session ids, then once per id for its properties, and turns each
 * key=value answer into a TDesktopSession. StartInSession takes such a session and rebuilds its
 * user's environment: home, runtime folder, D-Bus, X or Wayland display. It then double-forks a
 * detached process that switches to the session's user before exec. A close-on-exec pipe carries a
 * one-byte failure report from that process back to the caller, so the caller learns whether exec
 * was reached.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/uCommand.h"
#include "platform/uDesktopSessions.h"

namespace fs = std::filesystem;

namespace {

// What loginctl printed for `args`; empty when it is missing, fails or takes too long.
std::string Loginctl(const std::vector<std::string>& args) {
  // Any exception from RunCommand and any nonzero exit both become empty text. Callers then see an
  // empty session list or an empty property map rather than an error.
  try {
    const TCommandResult result = RunCommand("loginctl", args, {}, 5000);
    return result.ExitCode == 0 ? result.Output : std::string();
  } catch (const std::exception&) {
    return "";
  }
}

// Splits each line at its first '=', so "Display=:0" gives key "Display" and value ":0", and any
// later '=' stays in the value. Lines without '=' are dropped, and a repeated key keeps its last
// value.
std::map<std::string, std::string> ParseProperties(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Empty or unparsable text, and values beyond 64 bits, give 0. stoull reads only the leading
// digits, so "12abc" gives 12.
uint64_t ToNumber(const std::string& text) {
  try {
    return text.empty() ? 0 : std::stoull(text);
  } catch (...) {
    return 0;
  }
}

// The first Wayland socket in the user's runtime folder ("wayland-0").
std::string WaylandSocket(const fs::path& runtimeDir) {
  // A missing or unreadable folder sets ec and leaves the loop empty, which gives an empty name.
  // Which socket matches depends on directory order, not on the socket's number.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(runtimeDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("wayland-", 0) == 0 && entry.path().extension() != ".lock") return name;
  }
  return "";
}

// The X authority file the display manager left for the user, when one of the usual
// places holds it.
std::string XAuthority(const fs::path& runtimeDir, const std::string& home) {
  // The display manager's copy in the runtime folder is tried before the one in the home folder. A
  // failing exists check counts as absent.
  std::error_code ec;
  for (const fs::path& candidate : {runtimeDir / "gdm/Xauthority", fs::path(home) / ".Xauthority"})
    if (fs::exists(candidate, ec)) return candidate.string();
  return "";
}

class TLogindSessions final : public TDesktopSessions {
 public:
  std::vector<TDesktopSession> List() override {
    std::vector<TDesktopSession> sessions;
    // Each line starts with the session id; the other fields on the line are ignored.
    std::istringstream ids(Loginctl({"list-sessions", "--no-legend", "--no-pager"}));
    for (std::string line; std::getline(ids, line);) {
      std::istringstream fields(line);
      std::string id;
      if (!(fields >> id)) continue;
      const auto values =
          ParseProperties(Loginctl({"show-session", id,      "--no-pager", "-p",     "Id",
                                    "-p",           "User",  "-p",         "Name",   "-p",
                                    "Class",        "-p",    "Type",       "-p",     "Active",
                                    "-p",           "State", "-p",         "Remote", "-p",
                                    "Display",      "-p",    "Timestamp",  "-p",     "TimestampMonotonic"}));
      // A session whose properties cannot be read is skipped rather than listed half-filled.
      if (values.empty()) continue;
      TDesktopSession session;
      session.Id = id;
      // A missing or unparsable User becomes uid 0.
      session.Uid = static_cast<uint32_t>(ToNumber(values.count("User") ? values.at("User") : ""));
      session.UserName = values.count("Name") ? values.at("Name") : "";
      session.Class = values.count("Class") ? values.at("Class") : "";
      session.Type = values.count("Type") ? values.at("Type") : "";
      // Active needs Active=yes and, when State is reported, State=active. So Active=yes with
      // State=online is not active.
      session.Active = values.count("Active") && values.at("Active") == "yes" &&
                       (!values.count("State") || values.at("State") == "active");
      session.Remote = values.count("Remote") && values.at("Remote") == "yes";
      session.Display = values.count("Display") ? values.at("Display") : "";
      // The start time comes from the monotonic microsecond stamp and is 0 when that stamp is
      // absent.
      session.StartedUs = ToNumber(values.count("TimestampMonotonic") ? values.at("TimestampMonotonic") : "");
      sessions.push_back(session);
    }
    return sessions;
  }

  bool StartInSession(const TDesktopSession& session, const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& workDir) override {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The user's passwd entry is read into a local 16 KiB buffer. An error or an unknown uid
    // returns false before anything is forked.
    if (::getpwuid_r(session.Uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    const std::string home = entry.pw_dir ? entry.pw_dir : "/";
    const std::string shell = entry.pw_shell ? entry.pw_shell : "/bin/sh";
    const std::string user = entry.pw_name ? entry.pw_name : session.UserName;
    const gid_t gid = entry.pw_gid;
    // The runtime folder is taken as /run/user/<uid>, e.g. /run/user/1000.
    const fs::path runtimeDir = "/run/user/" + std::to_string(session.Uid);

    // The session's own environment, built afresh: nothing of the service's leaks in.
    std::vector<std::string> environment = {"HOME=" + home,
                                            "USER=" + user,
                                            "LOGNAME=" + user,
                                            "SHELL=" + shell,
                                            "PATH=/usr/local/bin:/usr/bin:/bin",
                                            "XDG_SESSION_ID=" + session.Id,
                                            "XDG_SESSION_TYPE=" + session.Type,
                                            "XDG_RUNTIME_DIR=" + runtimeDir.string()};
    std::error_code ec;
    // The bus address is only set when the session's bus socket exists.
    if (fs::exists(runtimeDir / "bus", ec))
      environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtimeDir / "bus").string());
    if (!session.Display.empty()) environment.push_back("DISPLAY=" + session.Display);
    // WAYLAND_DISPLAY is only looked up for Wayland sessions, while DISPLAY and XAUTHORITY are set
    // whenever they are found.
    if (session.Type == "wayland") {
      const std::string socket = WaylandSocket(runtimeDir);
      if (!socket.empty()) environment.push_back("WAYLAND_DISPLAY=" + socket);
    }
    if (const std::string xauth = XAuthority(runtimeDir, home); !xauth.empty())
      environment.push_back("XAUTHORITY=" + xauth);

    // Credentials are only changed when the service does not already run as the session's user.
    const bool switchUser = ::geteuid() != session.Uid;
    std::string programText = program.string();
    // argv[0] is the program path itself, followed by args. The string copies give execve the
    // writable char pointers it takes.
    std::vector<std::string> argCopies{programText};
    argCopies.insert(argCopies.end(), args.begin(), args.end());

    int statusPipe[2];
    // O_CLOEXEC makes a successful exec close the grandchild's write end, which the parent then
    // sees as end of file.
    if (::pipe2(statusPipe, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
      ::close(statusPipe[0]);
      ::close(statusPipe[1]);
      return false;
    }
    if (child == 0) {
      ::close(statusPipe[0]);
      ::setsid();
      if (::fork() != 0) ::_exit(0);
      // The standard streams point at /dev/null, so the program does not share the service's
      // streams.
      const int devNull = ::open("/dev/null", O_RDWR);
      if (devNull >= 0) {
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
      }
      // fail writes one byte to the pipe and exits with 127. The byte, not the exit code, is what
      // tells the parent, since only the intermediate child is waited for.
      auto fail = [&] {
        const char failed = 1;
        (void)!::write(statusPipe[1], &failed, 1);
        ::_exit(127);
      };
      // Groups must change before the uid, because once setuid drops root, initgroups and setgid
      // are no longer permitted.
      if (switchUser && (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(session.Uid) != 0))
        fail();
      // An empty workDir keeps the current folder.
      if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) fail();
      std::vector<char*> argv, envp;
      for (auto& arg : argCopies) argv.push_back(arg.data());
      argv.push_back(nullptr);
      for (auto& var : environment) envp.push_back(var.data());
      envp.push_back(nullptr);
      ::execve(programText.c_str(), argv.data(), envp.data());
      fail();
    }
    ::close(statusPipe[1]);
    int status = 0;
    // Only the intermediate child is reaped here, and waitpid is retried when a signal interrupts
    // it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The grandchild reports a failure before exec; a successful exec closes the pipe empty.
    char failed = 0;
    ssize_t n;
    // This read blocks until a failure byte arrives or every write end is closed. One byte read
    // means the grandchild failed before exec.
    while ((n = ::read(statusPipe[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    ::close(statusPipe[0]);
    // Success needs a clean exit of the intermediate child and an empty pipe.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
  }
};

}  // namespace

// Each call returns a new instance, which holds no state.
std::unique_ptr<TDesktopSessions> SystemDesktopSessions() { return std::make_unique<TLogindSessions>(); }
