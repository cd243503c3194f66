// The machine's logon sessions and starting a program inside one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/uDesktopSessions.h"
#include "tests/support/uTempDir.h"

namespace fs = std::filesystem;

// List() must not throw on any machine. Every session it does return must have a non-empty Id.
TEST(DesktopSessionsTest, ListingNeverRaisesAndNamesEverySession) {
  auto sessions = SystemDesktopSessions();
  std::vector<TDesktopSession> list;
  ASSERT_NO_THROW(list = sessions->List());  // empty where no logind runs
  for (const auto& s : list) EXPECT_FALSE(s.Id.empty());
}

TEST(DesktopSessionsTest, StartsWithTheSessionsEnvironmentNotOurs) {
  TTempDir dir;
  // The script writes its environment to env.tmp and its arguments to args.tmp, then renames
  // env.tmp to env. The polling loop below therefore only sees a complete file. Relative paths
  // resolve in dir because dir is passed as the working folder.
  const fs::path script =
      dir.Write("desk", "#!/bin/sh\nenv > env.tmp; printf '%s' \"$*\" > args.tmp; mv env.tmp env\n");
  // owner_all gives the owner read, write and execute; without execute the program could not be
  // started.
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("ORVANE_SERVICE_ONLY", "leak", 1);
  // A session built by hand with the current user's uid. Its Id, Type and Display must show up in
  // the started program's environment.
  TDesktopSession session;
  session.Id = "7";
  session.Uid = ::getuid();
  session.Type = "x11";
  session.Class = "user";
  session.Active = true;
  session.Display = ":42";
  ASSERT_TRUE(SystemDesktopSessions()->StartInSession(session, script, {"-tray"}, dir.Path()));
  // Polls up to 200 * 25 ms = 5 s for the script to publish env.
  for (int i = 0; i < 200 && !fs::exists(dir / "env"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const std::string env = dir.Read("env");
  ::unsetenv("ORVANE_SERVICE_ONLY");
  EXPECT_NE(env.find("DISPLAY=:42\n"), std::string::npos) << env;
  EXPECT_NE(env.find("XDG_SESSION_ID=7\n"), std::string::npos) << env;
  EXPECT_NE(env.find("XDG_SESSION_TYPE=x11\n"), std::string::npos) << env;
  // The runtime folder is derived from the session's uid as /run/user/<uid>.
  EXPECT_NE(env.find("XDG_RUNTIME_DIR=/run/user/" + std::to_string(::getuid()) + "\n"), std::string::npos) << env;
  // ORVANE_SERVICE_ONLY was set in this process just before the start. It must not reach the
  // started program, so its environment is built from the session rather than copied from ours.
  EXPECT_EQ(env.find("ORVANE_SERVICE_ONLY"), std::string::npos) << "the service's own variables stay behind";
  EXPECT_EQ(dir.Read("args.tmp"), "-tray");

  // A path with no program behind it must make StartInSession return false.
  EXPECT_FALSE(SystemDesktopSessions()->StartInSession(session, dir / "missing", {}, dir.Path()))
      << "a program that cannot be started is reported";
}
