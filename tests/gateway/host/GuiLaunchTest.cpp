// One-shot launch of the control centre from the program directory.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gateway/host/uGuiLaunch.h"
#include "tests/support/uTempDir.h"

namespace fs = std::filesystem;

namespace {

// Waits up to 10 s for `path` to appear.
bool WaitForFile(const fs::path& path) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

TEST(GuiLaunchTest, StartsTheControlCentreWithTrayInTheProgramDirectory) {
  TTempDir dir;
  // A stand-in control centre that records its arguments and working folder.
  const fs::path desk = dir.Write("Orvanedesk",
                                  "#!/bin/sh\n"
                                  "printf '%s|%s' \"$*\" \"$(pwd)\" > launched.tmp && mv launched.tmp launched\n");
  fs::permissions(desk, fs::perms::owner_all);
  LaunchControlCentreOnceFrom(dir.Path());
  ASSERT_TRUE(WaitForFile(dir / "launched"));
  EXPECT_EQ(dir.Read("launched"), "-tray|" + fs::canonical(dir.Path()).string());
}

TEST(GuiLaunchTest, DoesNothingWithoutTheControlCentre) {
  TTempDir dir;
  EXPECT_NO_THROW(LaunchControlCentreOnceFrom(dir.Path()));
  EXPECT_NO_THROW(LaunchControlCentreOnceFrom(dir / "no-such-folder"));
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}
