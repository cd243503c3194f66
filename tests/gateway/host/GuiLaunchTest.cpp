// Putting the control centre into desktop sessions: the one-shot launch and the service's
// launcher thread against a scripted session list and a recording starter.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gateway/host/uGuiLaunch.h"
#include "tests/support/uTempDir.h"

namespace fs = std::filesystem;

namespace {

// Waits up to 10 s for `path` to appear.
bool WaitForFile(const fs::path& path) {
  // Polls because the launched program runs on its own and writes its file some time after the
  // launch call has returned.
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// UserName is derived from uid. StartedUs defaults to 1000, so only tests that model a new logon
// in the same session id need to set it.
TDesktopSession Session(std::string id, uint32_t uid, std::string cls, std::string type, bool active,
                        uint64_t startedUs = 1000) {
  TDesktopSession s;
  s.Id = std::move(id);
  s.Uid = uid;
  s.UserName = "user" + std::to_string(uid);
  s.Class = std::move(cls);
  s.Type = std::move(type);
  s.Active = active;
  s.StartedUs = startedUs;
  return s;
}

// A session list the test changes between rounds, recording every start it is asked for.
class TFakeSessions final : public TDesktopSessions {
 public:
  // StartedUs is kept so a test can tell a second logon under the same session id from the first.
  struct TStart {
    std::string SessionId;
    uint64_t StartedUs;
    fs::path Program;
    std::vector<std::string> Args;
    fs::path WorkDir;
  };

  void SetSessions(std::vector<TDesktopSession> sessions) {
    std::lock_guard lock(FMutex);
    FSessions = std::move(sessions);
  }
  void SetStartsFail(bool fail) {
    std::lock_guard lock(FMutex);
    FFail = fail;
  }
  // Each call counts as one launcher round and wakes WaitRounds. The list is returned as a copy
  // taken under the mutex, so the test thread may replace it between rounds.
  std::vector<TDesktopSession> List() override {
    std::lock_guard lock(FMutex);
    ++FRounds;
    FChanged.notify_all();
    return FSessions;
  }
  // While FFail is set, a start reports failure and records nothing, so Starts holds only
  // successful starts.
  bool StartInSession(const TDesktopSession& session, const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& workDir) override {
    std::lock_guard lock(FMutex);
    if (FFail) return false;
    FStarts.push_back({session.Id, session.StartedUs, program, args, workDir});
    return true;
  }
  // Waits until `more` further rounds have listed the sessions (10 s at most).
  bool WaitRounds(int more) {
    std::unique_lock lock(FMutex);
    // The target is taken from the count at call time, so rounds finished earlier do not satisfy
    // the wait. wait_for with a predicate rechecks after every wakeup and returns false on
    // timeout, which the tests turn into an assertion failure.
    const int target = FRounds + more;
    return FChanged.wait_for(lock, std::chrono::seconds(10), [&] { return FRounds >= target; });
  }
  // Waits until at least `total` rounds have listed the sessions since the start.
  bool WaitTotalRounds(int total) {
    std::unique_lock lock(FMutex);
    // Counts from construction rather than from the call, for a test that only needs the first
    // round to have happened.
    return FChanged.wait_for(lock, std::chrono::seconds(10), [&] { return FRounds >= total; });
  }
  int Rounds() {
    std::lock_guard lock(FMutex);
    return FRounds;
  }
  std::vector<TStart> Starts() {
    std::lock_guard lock(FMutex);
    return FStarts;
  }

 private:
  // Guards every field below; FChanged is notified only from List.
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TDesktopSession> FSessions;
  std::vector<TStart> FStarts;
  int FRounds = 0;
  bool FFail = false;
};

// Creates an executable script named Orvanedesk, the program the launcher is expected to start
// from its folder; owner_all adds the execute bits.
fs::path WriteControlCentre(const TTempDir& dir) {
  const fs::path desk = dir.Write("Orvanedesk", "#!/bin/sh\n");
  fs::permissions(desk, fs::perms::owner_all);
  return desk;
}

}  // namespace

TEST(GuiLaunchTest, OneShotStartsTheControlCentreWithTrayInTheProgramDirectory) {
  TTempDir dir;
  // A stand-in control centre that records its arguments and working folder.
  const fs::path desk = dir.Write("Orvanedesk",
                                  "#!/bin/sh\n"
                                  "printf '%s|%s' \"$*\" \"$(pwd)\" > launched.tmp && mv launched.tmp launched\n");
  // The script writes launched.tmp and then renames it, so WaitForFile sees launched only once its
  // content is complete.
  fs::permissions(desk, fs::perms::owner_all);
  LaunchControlCentreOnceFrom(dir.Path(), /*graphicalSession=*/true);
  ASSERT_TRUE(WaitForFile(dir / "launched"));
  EXPECT_EQ(dir.Read("launched"), "-tray|" + fs::canonical(dir.Path()).string());
}

TEST(GuiLaunchTest, OneShotDoesNothingWithoutDisplayOrProgram) {
  TTempDir dir;
  const fs::path desk = dir.Write("Orvanedesk", "#!/bin/sh\ntouch launched\n");
  fs::permissions(desk, fs::perms::owner_all);
  LaunchControlCentreOnceFrom(dir.Path(), /*graphicalSession=*/false);
  // The pause gives any process started despite the false flag time to create its file before the
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(dir / "launched"));

  TTempDir empty;
  EXPECT_NO_THROW(LaunchControlCentreOnceFrom(empty.Path(), true));
  EXPECT_NO_THROW(LaunchControlCentreOnceFrom(empty / "no-such-folder", true));
  // A folder without the program and a missing folder both return quietly, and nothing gets
  // created in the empty folder.
  EXPECT_TRUE(fs::is_empty(empty.Path()));
}

// Only an active session of class "user" with type x11 or wayland is served. Each other row
// changes one of these from the first row.
TEST(GuiLaunchTest, ServesOnlyActiveGraphicalUserSessions) {
  const struct {
    const char* Label;
    TDesktopSession Session;
    bool Served;
  } rows[] = {
      {"x11 user", Session("2", 1000, "user", "x11", true), true},
      {"wayland user", Session("3", 1000, "user", "wayland", true), true},
      {"greeter", Session("c1", 120, "greeter", "wayland", true), false},
      {"lock screen", Session("4", 1000, "lock-screen", "x11", true), false},
      {"background of its seat", Session("5", 1000, "user", "x11", false), false},
      {"text console", Session("6", 1000, "user", "tty", true), false},
      {"ssh login", Session("7", 1000, "user", "unspecified", true), false},
      {"systemd user manager", Session("8", 1000, "manager", "unspecified", true), false},
  };
  for (const auto& row : rows) EXPECT_EQ(IsServedDesktopSession(row.Session), row.Served) << row.Label;
}

TEST(GuiLaunchTest, ThreadStartsOncePerLogonAndAgainAfterANewLogon) {
  TTempDir dir;
  WriteControlCentre(dir);
  auto owned = std::make_unique<TFakeSessions>();
  TFakeSessions& sessions = *owned;
  // Of these four sessions only "2" and "3" are served. The last constructor argument sets the
  // length of a round: short here, and 60000 in StopIsPromptWithALongRound.
  sessions.SetSessions({Session("2", 1000, "user", "x11", true, 111), Session("3", 1001, "user", "wayland", true, 5),
                        Session("c1", 120, "greeter", "x11", true), Session("4", 1002, "user", "x11", false)});
  TGatewayGuiLaunch launch(dir.Path(), std::move(owned), 5);
  // Three rounds show the same sessions repeatedly, so a lost once-per-logon memory would appear
  // as extra starts. Starts follow the order of the list.
  ASSERT_TRUE(sessions.WaitRounds(3));
  auto starts = sessions.Starts();
  ASSERT_EQ(starts.size(), 2u) << "each logged-on user once, however many rounds";
  EXPECT_EQ(starts[0].SessionId, "2");
  EXPECT_EQ(starts[1].SessionId, "3");
  EXPECT_EQ(starts[0].Program, dir / "Orvanedesk");
  EXPECT_EQ(starts[0].Args, std::vector<std::string>{"-tray"});
  EXPECT_EQ(starts[0].WorkDir, dir.Path());

  // User 1000 logs off and on again: logind hands out the same id after a reboot-free
  // restart only with a new start time, which counts as a new logon.
  sessions.SetSessions({Session("2", 1000, "user", "x11", true, 222), Session("3", 1001, "user", "wayland", true, 5)});
  // Session "3" keeps its start time and is not started again, so the total grows by exactly one.
  ASSERT_TRUE(sessions.WaitRounds(3));
  starts = sessions.Starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[2].SessionId, "2");
  EXPECT_EQ(starts[2].StartedUs, 222u);
}

TEST(GuiLaunchTest, FailedStartIsTriedAgainNextRound) {
  TTempDir dir;
  WriteControlCentre(dir);
  auto owned = std::make_unique<TFakeSessions>();
  TFakeSessions& sessions = *owned;
  sessions.SetSessions({Session("2", 1000, "user", "x11", true)});
  sessions.SetStartsFail(true);
  TGatewayGuiLaunch launch(dir.Path(), std::move(owned), 5);
  // Waits two rounds because a round already running when the flag changes may still see the old
  // value. Failed starts are not remembered, so the session is tried again and started once.
  ASSERT_TRUE(sessions.WaitRounds(2));
  EXPECT_TRUE(sessions.Starts().empty());
  sessions.SetStartsFail(false);
  ASSERT_TRUE(sessions.WaitRounds(2));
  EXPECT_EQ(sessions.Starts().size(), 1u);
}

TEST(GuiLaunchTest, MissingControlCentreSkipsSilentlyUntilItAppears) {
  TTempDir dir;
  auto owned = std::make_unique<TFakeSessions>();
  TFakeSessions& sessions = *owned;
  sessions.SetSessions({Session("2", 1000, "user", "x11", true)});
  TGatewayGuiLaunch launch(dir.Path(), std::move(owned), 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The program is looked for before sessions are listed, so no round is counted while it is
  // missing. It is picked up once written, without rebuilding the launcher.
  EXPECT_EQ(sessions.Rounds(), 0) << "without the program the sessions are not even listed";
  EXPECT_TRUE(sessions.Starts().empty());
  WriteControlCentre(dir);
  ASSERT_TRUE(sessions.WaitRounds(2));
  EXPECT_EQ(sessions.Starts().size(), 1u);
}

TEST(GuiLaunchTest, StopIsPromptWithALongRound) {
  TTempDir dir;
  WriteControlCentre(dir);
  auto owned = std::make_unique<TFakeSessions>();
  TFakeSessions& sessions = *owned;
  // With 60000 each round waits a long time. Destroying the launcher must still end its thread
  // well within 5 s, so the wait between rounds must be interruptible.
  auto launch = std::make_unique<TGatewayGuiLaunch>(dir.Path(), std::move(owned), 60000);
  ASSERT_TRUE(sessions.WaitTotalRounds(1));
  const auto before = std::chrono::steady_clock::now();
  launch.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}
