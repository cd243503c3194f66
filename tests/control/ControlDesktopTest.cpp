// The logon autostart entry and the desktop icon, in a temporary home folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "control/uControlDesktop.h"
#include "platform/uCommand.h"
#include "platform/uDesktopEntry.h"
#include "tests/support/uTempDir.h"

namespace {

// Points HOME and XDG_CONFIG_HOME at folders inside Home and restores them afterwards, so every
// entry and icon the code writes lands in the temporary folder; Dir plays the program directory.
class ControlDesktopTest : public ::testing::Test {
 protected:
  ControlDesktopTest() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      FSaved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", (Home.Path() / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (Home.Path() / "config").c_str(), 1);
    // The desktop folder comes from this user-dirs file, with $HOME expanded, so icons are
    // expected under home/桌面 rather than under a fixed name; Desktop() builds the same path.
    Home.Write("config/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
    // The program file has to exist: once it is removed, creating the icon is refused.
    Dir.Write("Orvanedesk", "#!/bin/sh\n");
  }
  // A variable that was unset before the test is unset again rather than set to an empty value.
  ~ControlDesktopTest() override {
    for (const auto& [name, value] : FSaved)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  std::filesystem::path Desktop() const { return Home.Path() / "home" / "桌面"; }
  std::filesystem::path Autostart() const { return Home.Path() / "config/autostart/VXNAOrvanedesk.desktop"; }
  std::string Program() const { return (Dir.Path() / "Orvanedesk").string(); }
  template <typename F>
  std::string Refusal(F action) {
    try {
      action();
    } catch (const EOrvane& e) {
      return e.what();
    }
    return "(done)";
  }

  TTempDir Home;
  TTempDir Dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

}  // namespace

// The first-run call turns autostart on once and marks the ini with StartupConfigured=1; after the
// user switches it off, a later first-run call sees that mark and leaves it off.
TEST_F(ControlDesktopTest, AutostartIsSetOnceOnFirstRunAndFollowsTheUsersChoice) {
  EXPECT_FALSE(IsAutoStart(Dir.Path()));
  ApplyAutoStartFirstRun(Dir.Path());
  EXPECT_TRUE(IsAutoStart(Dir.Path()));
  // The entry starts the program by its quoted full path with the -tray argument.
  EXPECT_EQ(ReadAutostart("VXNAOrvanedesk"), "\"" + Program() + "\" -tray");
  EXPECT_NE(Home.Read("config/autostart/VXNAOrvanedesk.desktop").find("Exec=\"" + Program() + "\" -tray\n"),
            std::string::npos);

  ChooseAutoStart(Dir.Path(), false);
  EXPECT_FALSE(std::filesystem::exists(Autostart()));
  ApplyAutoStartFirstRun(Dir.Path());  // the user's "off" stays
  EXPECT_FALSE(IsAutoStart(Dir.Path()));
  EXPECT_NE(Home.Read("config/VXNA/Orvanedesk.ini").find("StartupConfigured=1"), std::string::npos);
}

// An entry of the same file name but another program path is someone else's: on, off and the
// first-run call all refuse with one message and leave the file byte for byte.
TEST_F(ControlDesktopTest, AnAutostartEntryOfAnotherDirectoryIsNeitherOverwrittenNorDeleted) {
  const std::string foreign = "[Desktop Entry]\nType=Application\nExec=\"/opt/other/Orvanedesk\" -tray\n";
  Home.Write("config/autostart/VXNAOrvanedesk.desktop", foreign);
  for (bool on : {true, false})
    EXPECT_EQ(Refusal([&] { SetAutoStart(Dir.Path(), on); }),
              "已有另一目录的控制中心登录启动项，请先使用原目录关闭它。");
  EXPECT_EQ(Refusal([&] { ApplyAutoStartFirstRun(Dir.Path()); }),
            "已有另一目录的控制中心登录启动项，请先使用原目录关闭它。");
  EXPECT_EQ(Home.Read("config/autostart/VXNAOrvanedesk.desktop"), foreign);
  EXPECT_FALSE(IsAutoStart(Dir.Path()));
}

// The icon is executable and points at the program itself, with no arguments and the program
// directory as working directory.
TEST_F(ControlDesktopTest, TheDesktopIconIsCreatedAndRemovedOnlyWhenOurs) {
  EXPECT_FALSE(IsDesktopShortcut(Dir.Path()));
  SetDesktopShortcut(Dir.Path(), true);
  const std::filesystem::path icon = Desktop() / "Meridan控制台.desktop";
  ASSERT_TRUE(std::filesystem::exists(icon));
  EXPECT_TRUE(IsDesktopShortcut(Dir.Path()));
  EXPECT_NE(std::filesystem::status(icon).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  const std::optional<TLauncher> launcher = ReadLauncher(icon);
  EXPECT_EQ(launcher->Target, Program());
  EXPECT_TRUE(launcher->Arguments.empty());
  EXPECT_EQ(launcher->WorkingDirectory, Dir.Path());
  SetDesktopShortcut(Dir.Path(), true);  // ours already: left alone
  for (const auto& entry : std::filesystem::directory_iterator(Desktop()))
    EXPECT_EQ(entry.path().filename(), "Meridan控制台.desktop");  // no temporary file left

  SetDesktopShortcut(Dir.Path(), false);
  EXPECT_FALSE(std::filesystem::exists(icon));
  std::filesystem::remove(Dir / "Orvanedesk");
  EXPECT_EQ(Refusal([&] { SetDesktopShortcut(Dir.Path(), true); }), "找不到控制中心程序，未创建桌面图标。");
}

// A same-named icon counts as ours only when it launches this directory's program with no
// arguments; another path, extra arguments or plain text all make on and off refuse and keep the
// file.
TEST_F(ControlDesktopTest, AForeignIconIsNeverReplaced) {
  const std::string elsewhere = "[Desktop Entry]\nType=Application\nExec=/opt/other/Orvanedesk\n";
  const std::string withArguments = "[Desktop Entry]\nType=Application\nExec=\"" + Program() + "\" -tray\n";
  const std::string notALauncher = "just a note\n";
  for (const std::string& text : {elsewhere, withArguments, notALauncher}) {
    Home.Write("home/桌面/Meridan控制台.desktop", text);
    EXPECT_FALSE(IsDesktopShortcut(Dir.Path())) << text;
    for (bool on : {true, false})
      EXPECT_EQ(Refusal([&] { SetDesktopShortcut(Dir.Path(), on); }),
                "桌面已有同名快捷方式指向其他程序或目录，未覆盖。")
          << text;
    EXPECT_EQ(Home.Read("home/桌面/Meridan控制台.desktop"), text);
  }
  std::filesystem::remove(Desktop() / "Meridan控制台.desktop");
  // A symbolic link, even to our own program, is not read as an entry: the query itself raises
  // instead of answering.
  std::filesystem::create_symlink(Dir / "Orvanedesk", Desktop() / "Meridan控制台.desktop");
  EXPECT_EQ(Refusal([&] { IsDesktopShortcut(Dir.Path()); }), "桌面同名文件无法安全识别，请先检查该文件。");
}

// Querying moves an older-named entry of this directory to the current name, though it has a Name
// line and no -tray argument.
TEST_F(ControlDesktopTest, TheOlderIconOfThisDirectoryMovesToTheNewName) {
  const std::string older = "[Desktop Entry]\nType=Application\nName=old\nExec=\"" + Program() + "\"\n";
  Home.Write("home/桌面/Meridan · 网关控制中心.desktop", older);
  EXPECT_TRUE(IsDesktopShortcut(Dir.Path()));
  EXPECT_TRUE(std::filesystem::exists(Desktop() / "Meridan控制台.desktop"));
  EXPECT_FALSE(std::filesystem::exists(Desktop() / "Meridan · 网关控制中心.desktop"));

  // An older icon of another program stays where it is.
  std::filesystem::remove(Desktop() / "Meridan控制台.desktop");
  // An older-named entry for another program path stays under its old name and does not count.
  const std::string foreign = "[Desktop Entry]\nType=Application\nExec=/opt/other/Orvanedesk\n";
  Home.Write("home/桌面/Meridan · 网关控制中心.desktop", foreign);
  EXPECT_FALSE(IsDesktopShortcut(Dir.Path()));
  EXPECT_EQ(Home.Read("home/桌面/Meridan · 网关控制中心.desktop"), foreign);
}

// Quotes, a dollar sign, a percent sign and spaces all need escaping in an Exec line; ReadLauncher
// must recover the exact path from the written icon.
TEST_F(ControlDesktopTest, TheWrittenEntriesAreValidDesktopEntries) {
  // A program directory whose path needs quoting and escaping in a command line.
  const TTempDir odd;
  const std::filesystem::path directory = odd / "控制 \"中心\" $HOME 100%";
  std::filesystem::permissions(odd.Write("控制 \"中心\" $HOME 100%/Orvanedesk", "#!/bin/sh\n"),
                               std::filesystem::perms::owner_all);
  SetAutoStart(directory, true);
  SetDesktopShortcut(directory, true);
  EXPECT_TRUE(IsAutoStart(directory));
  EXPECT_TRUE(IsDesktopShortcut(directory));
  EXPECT_EQ(ReadLauncher(Desktop() / "Meridan控制台.desktop")->Target, directory / "Orvanedesk");

  // The validator runs only where it is installed.
  if (!std::filesystem::exists("/usr/bin/desktop-file-validate"))
    GTEST_SKIP() << "desktop-file-validate is not installed";
  for (const std::filesystem::path& file : {Autostart(), Desktop() / "Meridan控制台.desktop"}) {
    const TCommandResult checked = RunCommand("/usr/bin/desktop-file-validate", {file.string()}, {}, 30000);
    EXPECT_EQ(checked.ExitCode, 0) << file << "\n" << checked.Output << checked.Errors;
    // Empty output is required as well as exit code 0, so warnings fail the test too.
    EXPECT_EQ(checked.Output + checked.Errors, "") << file;
  }
}
