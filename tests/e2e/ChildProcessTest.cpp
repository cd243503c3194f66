#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>

#include "tests/e2e/ChildProcess.h"
#include "tests/support/uTempDir.h"

// A test that fails while a script still runs must not leave the script's background
// processes behind: a development cloud left so would keep its port and answer the next
// run's gateway.
TEST(ChildProcess, EndingARunningChildEndsWhatItStartedInTheBackground) {
  TTempDir dir;
  const std::string pidFile = (dir / "background.pid").string();
  pid_t background = 0;
  {
    TChild script("/bin/bash", {"-c", "sleep 300 & echo $! > " + pidFile + "; wait"}, ChildEnvironment(),
                  dir / "out.txt");
    ASSERT_TRUE(script.Started());
    ASSERT_TRUE(WaitUntil([&] { return dir.Read("background.pid").find('\n') != std::string::npos; }));
    background = static_cast<pid_t>(std::stol(dir.Read("background.pid")));
    ASSERT_EQ(::kill(background, 0), 0) << "the background process runs";
  }
  EXPECT_TRUE(WaitUntil([&] { return ::kill(background, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(5)))
      << "left running: " << background;
}
