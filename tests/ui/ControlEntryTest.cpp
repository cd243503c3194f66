// The control centre program: switches, the startup log, and one instance per machine with
// the show signal of a second start, in-process and with the real program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <csignal>
#include <thread>

#include "control/uControlEntry.h"
#include "tests/e2e/ChildProcess.h"
#include "tests/support/uTempDir.h"

namespace fs = std::filesystem;

// Each row gives arguments and expected results. Either "-" or "/" works in any case. Bare,
// double-dash and suffixed names are ignored. The render folder comes from the next argument or
// after a colon, spaces kept.
TEST(ControlSwitchesTest, ParsesSwitchesIgnoringCaseWithEitherPrefix) {
  const struct {
    std::vector<std::string> Args;
    bool Tray, Demo, Wait, Render;
    std::string Directory;
  } rows[] = {
      {{"-tray"}, true, false, false, false, ""},
      {{"/TRAY", "-Demo"}, true, true, false, false, ""},
      {{"-wait-instance"}, false, false, true, false, ""},
      {{"-demo", "-render-demo", "/tmp/out"}, false, true, false, true, "/tmp/out"},
      {{"-demo", "/render-demo:/tmp/x y"}, false, true, false, true, "/tmp/x y"},
      {{"tray", "--tray", "-trayx"}, false, false, false, false, ""},
  };
  for (const auto& row : rows) {
    const TControlSwitches s = ParseControlSwitches(row.Args);
    // The first argument labels a failing row.
    const std::string label = row.Args.front();
    EXPECT_EQ(s.Tray, row.Tray) << label;
    EXPECT_EQ(s.Demo, row.Demo) << label;
    EXPECT_EQ(s.WaitInstance, row.Wait) << label;
    EXPECT_EQ(s.RenderDemo, row.Render) << label;
    EXPECT_EQ(s.RenderDirectory, row.Directory) << label;
  }
  // The two modes get distinct mutex names and show-signal paths, which lets a demonstration
  // instance run beside a normal one.
  EXPECT_NE(InstanceMutexName(true), InstanceMutexName(false));
  EXPECT_EQ(InstanceMutexName(false), "Global\\VXNA.Orvanedesk.v1");
  EXPECT_NE(ShowSignalPath(true), ShowSignalPath(false));
}

TEST(ControlStartupLogTest, OversizedLogIsTrimmedBeforeTheNextLine) {
  TTempDir dir;
  const std::string path = (dir / "VXNA/Orvanedesk/startup.log").string();
  WriteStartupLog(path, "START tray=False");
  std::string first = dir.Read("VXNA/Orvanedesk/startup.log");
  // 23-character timestamp, a space, the 16-character message and CRLF: 42 bytes.
  ASSERT_EQ(first.size(), 23 + 1 + 16 + 2u) << first;  // "yyyy-mm-dd hh:nn:ss.zzz START tray=False\r\n"
  EXPECT_EQ(first.substr(23), " START tray=False\r\n");

  // A 300 KiB log is over the limit, so the next write replaces the old records with one marker
  // line. The marker plus this line stay under 100 bytes.
  dir.Write("VXNA/Orvanedesk/startup.log", std::string(300 * 1024, 'x'));
  WriteStartupLog(path, "FORM_BUILT");
  const std::string trimmed = dir.Read("VXNA/Orvanedesk/startup.log");
  EXPECT_EQ(trimmed.rfind("[previous startup records trimmed]\r\n", 0), 0u);
  // The last 12 bytes are the 10-character message plus CRLF.
  EXPECT_EQ(trimmed.substr(trimmed.size() - 12), "FORM_BUILT\r\n");
  EXPECT_LT(trimmed.size(), 100u);

  // The 64-character value after "key" must be replaced by the redaction marker.
  WriteStartupLog(path, "STARTUP_ERROR EOrvane: key " + std::string(64, 'a'));
  EXPECT_NE(dir.Read("VXNA/Orvanedesk/startup.log").find("STARTUP_ERROR EOrvane: key [已隐藏凭据]\r\n"),
            std::string::npos)
      << "lines are redacted";

  // A folder cannot be created beneath a regular file, and an empty path names nothing; both
  // writes must be swallowed.
  dir.Write("file-not-folder", "x");
  EXPECT_NO_THROW(WriteStartupLog((dir / "file-not-folder" / "x" / "startup.log").string(), "lost"));
  EXPECT_NO_THROW(WriteStartupLog("", "nowhere"));
}

TEST(ControlSingleInstanceTest, SecondAcquireFailsAndWakesTheFirst) {
  auto first = AcquireSingleInstance(false, false, /*demo=*/true);
  ASSERT_NE(first, nullptr);
  int shows = 0;
  first->ListenForShow([&] { ++shows; });

  // A tray start fails because the first instance holds the lock, and must send no show signal.
  EXPECT_EQ(AcquireSingleInstance(/*tray=*/true, false, true, 8000, 300), nullptr);
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 300) QApplication::processEvents();
  EXPECT_EQ(shows, 0) << "a tray start leaves the running instance alone";

  // A normal second start also fails, but signals the first; events are pumped until the callback
  // runs or 3 s pass.
  EXPECT_EQ(AcquireSingleInstance(false, false, true, 8000, 3000), nullptr);
  timer.restart();
  while (shows == 0 && timer.elapsed() < 3000) QApplication::processEvents();
  EXPECT_EQ(shows, 1);

  // Waiting for an instance that ends in time succeeds.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first->Release();
  });
  auto next = AcquireSingleInstance(false, /*wait=*/true, true, 8000, 300);
  release.join();
  EXPECT_NE(next, nullptr);
}

TEST(ControlSplashTest, StatusTextsFollowTheElapsedTime) {
  // Boundaries: 219 still gives the first text, 220 the second, 430 the third.
  EXPECT_EQ(SplashStatusText(0), QStringLiteral("正在启动…"));
  EXPECT_EQ(SplashStatusText(219), QStringLiteral("正在启动…"));
  EXPECT_EQ(SplashStatusText(220), QStringLiteral("正在准备本机服务查询…"));
  EXPECT_EQ(SplashStatusText(430), QStringLiteral("即将就绪"));
}

namespace {

// The real control centre in a temporary home: offscreen, its own runtime folder (where the
// demonstration events appear) and its own startup log folder.
class ControlProgramTest : public ::testing::Test {
 protected:
  // The child's HOME and XDG_RUNTIME_DIR point into the temporary folder and LOCALAPPDATA to its
  // "local" folder, keeping runtime events and the startup log out of the real home.
  std::vector<std::string> Environment() const {
    return {"QT_QPA_PLATFORM=offscreen", "HOME=" + Home.Path().string(), "XDG_RUNTIME_DIR=" + Home.Path().string(),
            "LOCALAPPDATA=" + (Home / "local").string(), "PATH=/usr/bin:/bin"};
  }
  std::unique_ptr<TChild> Start(const std::vector<std::string>& args, const std::string& output) {
    auto child = std::make_unique<TChild>(ORVANE_DESK_BINARY, args, Environment(), Home / output);
    EXPECT_TRUE(child->Started());
    return child;
  }
  bool EventSet(const std::string& name) const {
    ::setenv("XDG_RUNTIME_DIR", Home.Path().c_str(), 1);
    return fs::exists(DemoEventPath(name));
  }
  void ClearEvent(const std::string& name) const {
    ::setenv("XDG_RUNTIME_DIR", Home.Path().c_str(), 1);
    fs::remove(DemoEventPath(name));
  }
  TTempDir Home;
};

}  // namespace

TEST_F(ControlProgramTest, SecondStartShowsTheFirstInstanceAndExits) {
  auto first = Start({"-demo", "-tray"}, "first.out");
  // DemoTick shows the child is up; its output is printed if it never appears.
  ASSERT_TRUE(WaitUntil([&] { return EventSet("DemoTick"); })) << Home.Read("first.out");
  EXPECT_FALSE(EventSet("DemoVisible")) << "started in the tray: no window";

  // "-tray" while it runs: nothing visible, the second process just ends.
  auto tray = Start({"-demo", "-tray"}, "tray.out");
  EXPECT_EQ(tray->WaitExit(std::chrono::seconds(5)), 0);
  // Gives a wrongly sent show signal 600 ms to surface before DemoVisible is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(EventSet("DemoVisible"));

  const auto before = std::chrono::steady_clock::now();
  auto second = Start({"-demo"}, "second.out");
  EXPECT_EQ(second->WaitExit(std::chrono::seconds(10)), 0);
  // The second start must hand over and exit within 3.5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(3500));
  EXPECT_TRUE(WaitUntil([&] { return EventSet("DemoVisible"); }, std::chrono::seconds(3)))
      << "the first instance shows its window";
  // An empty Exit() means the process is still running.
  EXPECT_FALSE(first->Exit().has_value()) << "the first instance keeps running";
  EXPECT_FALSE(fs::exists(Home / "local" / "VXNA")) << "demonstration mode writes no startup log";
}

TEST_F(ControlProgramTest, DemoRunsBesideANormalInstanceWhichLogsItsStart) {
  auto normal = Start({"-tray"}, "normal.out");
  const fs::path log = Home / "local" / "VXNA" / "Orvanedesk" / "startup.log";
  // RUNNING is the last startup record awaited, so the earlier records must already be in the log.
  ASSERT_TRUE(WaitUntil([&] {
    return Home.Read("local/VXNA/Orvanedesk/startup.log").find("RUNNING visible=False") != std::string::npos;
  })) << Home.Read("normal.out")
      << Home.Read("local/VXNA/Orvanedesk/startup.log");
  const std::string lines = Home.Read("local/VXNA/Orvanedesk/startup.log");
  for (const char* expected : {" START tray=True\r\n", " FORM_BUILT\r\n", " FORM_CREATED\r\n", " MESSAGE_LOOP\r\n"})
    EXPECT_NE(lines.find(expected), std::string::npos) << expected;
  EXPECT_EQ(lines.find("SPLASH_READY"), std::string::npos) << "no splash in the tray";

  // A demonstration instance may start beside the running normal one, and neither exits.
  auto demo = Start({"-demo", "-tray"}, "demo.out");
  EXPECT_TRUE(WaitUntil([&] { return EventSet("DemoTick"); })) << Home.Read("demo.out");
  EXPECT_FALSE(demo->Exit().has_value());
  EXPECT_FALSE(normal->Exit().has_value());
}

TEST_F(ControlProgramTest, RenderDemoWritesThePicturesAndExits) {
  auto render = Start({"-demo", "-render-demo", (Home / "pictures").string()}, "render.out");
  ASSERT_EQ(render->WaitExit(std::chrono::seconds(60)), 0) << Home.Read("render.out");
  int pictures = 0;
  for (const auto& entry : fs::directory_iterator(Home / "pictures"))
    pictures += entry.path().extension() == ".png" ? 1 : 0;
  // The demonstration export writes 2 widths × 7 pages, 14 PNG files.
  EXPECT_EQ(pictures, 14);
  EXPECT_TRUE(fs::exists(Home / "pictures" / "control-tree.txt"));
  EXPECT_TRUE(fs::exists(Home / "pictures" / "demo-scope.txt"));
}

TEST(ControlSingleInstanceTest, ElevatedRestartAsksTheRunningInstanceToMakeWay) {
  auto first = AcquireSingleInstance(false, false, /*demo=*/true);
  ASSERT_NE(first, nullptr);
  int shows = 0, yields = 0;
  first->ListenForShow([&] { ++shows; },
                       [&] {
                         ++yields;
                         first->Release();
                       });
  std::unique_ptr<TSingleInstance> second;
  // The waiting acquire runs on another thread so the main thread can pump the events that deliver
  // the yield request.
  std::thread elevated([&] { second = AcquireSingleInstance(false, /*wait=*/true, true, 8000, 3000); });
  QElapsedTimer timer;
  timer.start();
  while (yields == 0 && timer.elapsed() < 5000) QApplication::processEvents();
  elevated.join();
  // Only a process running as root may make the holder yield, so the expectation depends on the
  // effective user.
  if (::geteuid() == 0) {
    EXPECT_EQ(yields, 1) << "root's request to make way is honoured";
    EXPECT_NE(second, nullptr);
  } else {
    EXPECT_EQ(yields, 0) << "an unprivileged process cannot end the running instance";
  }
}
