#pragma once
// The graphical logon sessions of this machine and a way to start a program inside one of
// them as that session's user. The gateway service uses it to put the control centre into
// every user's desktop. On Linux the sessions are logind's; the program is started as the
// session user with the session's display environment (not the service's).
//
// Implementations are safe for concurrent use. Tests pass their own implementation.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct TDesktopSession {
  std::string Id;    // logind session id ("2", "c1")
  uint32_t Uid = 0;  // the session user
  std::string UserName;
  std::string Class;    // "user", "greeter", "lock-screen", "background", "manager"
  std::string Type;     // "x11", "wayland", "mir", "tty", "unspecified"
  bool Active = false;  // the session is in the foreground of its seat
  bool Remote = false;
  std::string Display;  // the X11 display (":0") when known
  // The session's start (µs of the monotonic clock, as logind reports it): tells two logons
  // apart even if a session id came back.
  uint64_t StartedUs = 0;
};

class TDesktopSessions {
 public:
  virtual ~TDesktopSessions() = default;
  // The logon sessions of the machine right now. Returns an empty list when they cannot be
  // read (no logind, no session manager): never raises.
  virtual std::vector<TDesktopSession> List() = 0;
  // Starts `program` with `args` as the user of `session`, inside its display environment,
  // detached, stdin/stdout/stderr on /dev/null, `workDir` as working folder. Never through
  // a shell. False when it could not be started (missing rights, no such user).
  virtual bool StartInSession(const TDesktopSession& session, const std::filesystem::path& program,
                              const std::vector<std::string>& args, const std::filesystem::path& workDir) = 0;
};

// The machine's sessions (logind, read through loginctl).
std::unique_ptr<TDesktopSessions> SystemDesktopSessions();
