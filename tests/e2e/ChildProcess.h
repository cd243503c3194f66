#pragma once
// Real programs started by the end-to-end tests: a child process with a pipe on its
// standard input and its output in a file, the environment it gets, polling waits, and a
// program directory holding the test build of the gateway.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/uCrypto.h"
#include "core/uText.h"
#include "tests/support/uTempDir.h"

extern char** environ;

// Polls `done` every 50 ms until it holds or `limit` passed; its last answer.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A child process with a pipe on its standard input and its output in a file.
class TChild {
 public:
  TChild(const std::filesystem::path& program, const std::vector<std::string>& args,
         const std::vector<std::string>& env, const std::filesystem::path& outputFile) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argvText{program.string()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText(env);
    for (auto& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Its own process group: the destructor ends whatever the child started as well (the
    // processes a script runs in the background would otherwise outlive a failed test).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (::posix_spawn(&FPid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) FPid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    FStdin = pipeFds[1];
  }
  ~TChild() {
    CloseStdin();
    if (FPid > 0 && !FExit) {
      ::kill(-FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  bool Started() const { return FPid > 0; }
  void Signal(int signal) { ::kill(FPid, signal); }
  void CloseStdin() {
    if (FStdin >= 0) ::close(FStdin), FStdin = -1;
  }
  // The exit code once the process ended (-1 for a death by signal); none while it runs.
  std::optional<int> Exit() {
    if (FExit) return FExit;
    int status = 0;
    if (::waitpid(FPid, &status, WNOHANG) == FPid) FExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return FExit;
  }
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    WaitUntil([this] { return Exit().has_value(); }, limit);
    return Exit();
  }

 private:
  pid_t FPid = -1;
  int FStdin = -1;
  std::optional<int> FExit;
};

// The process environment without anything that would make the gateway believe it runs
// under systemd or in a desktop session, plus `extra`.
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (name == "NOTIFY_SOCKET" || name == "INVOCATION_ID" || name == "DISPLAY" || name == "WAYLAND_DISPLAY") continue;
    env.push_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

inline constexpr const char* kServiceLog = "logs/orvane-service.log";

// A program directory holding a copy of the test build of the gateway and an Orvane.ini.
class TProgramDir {
 public:
  explicit TProgramDir(uint16_t port) {
    namespace fs = std::filesystem;
    // Laid out as the package lays it out: the version files the build wrote beside it too.
    const fs::path binary = ORVANE_TEST_GATEWAY_BINARY;
    fs::copy_file(binary, FDir / "Orvane");
    for (const char* name : {"Orvane.version", "Orvane.version-code"})
      fs::copy_file(binary.parent_path() / name, FDir / name);
    fs::permissions(FDir / "Orvane", fs::perms::owner_all);
    FDir.Write("Orvane.ini",
               "[Orvane]\r\nNetBarId=E2E_STORE\r\nWebPort=" + std::to_string(port) +
                   "\r\nListenAddress=127.0.0.1\r\n[Security]\r\nBackendClientSecret=" + GenerateLanKey() + "\r\n");
  }
  std::unique_ptr<TChild> Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    return std::make_unique<TChild>(FDir / "Orvane", args, env, FDir / "console.txt");
  }
  std::string ServiceLog() const { return FDir.Read(kServiceLog); }
  bool ServiceLogHas(const std::string& text) const { return ServiceLog().find(text) != std::string::npos; }
  std::string Console() const { return FDir.Read("console.txt"); }
  std::string Read(const std::string& name) const { return FDir.Read(name); }
  const TTempDir& Dir() const { return FDir; }

 private:
  TTempDir FDir;
};

// The trimmed value of `key` in an INI text, whatever its section.
inline std::optional<std::string> IniValue(const std::string& ini, const std::string& key) {
  const size_t at = ini.find("\n" + key + "=");
  if (at == std::string::npos) return std::nullopt;
  const size_t begin = at + key.size() + 2;
  return Trim(ini.substr(begin, ini.find('\n', begin) - begin));
}
