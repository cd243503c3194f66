// The gateway's updater script, run for real by /bin/sh in a temporary installation with a
// fake systemctl on its PATH that records every call and plays the service's states.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/updates/uDistributionUpdater.h"
#include "gateway/updates/uUpdaterScript.h"
#include "tests/support/uTempDir.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Units known in $FAKE_SYSTEMD/units (one name a line); the service's state in
// $FAKE_SYSTEMD/state; "start" sets the state from $FAKE_SYSTEMD/start-state.
constexpr const char* kFakeSystemctl = R"SH(#!/bin/sh
dir=$FAKE_SYSTEMD
echo "$*" >> "$dir/calls"
case $1 in
  show) if grep -qx "${4%.service}" "$dir/units"; then echo loaded; else echo not-found; fi ;;
  stop|kill) echo inactive > "$dir/state" ;;
  start) cat "$dir/start-state" > "$dir/state" ;;
  is-active) state=$(cat "$dir/state"); echo "$state"; [ "$state" = active ] || exit 3 ;;
esac
exit 0
)SH";

// Sets environment variables for one test (an empty value unsets) and restores them after.
class TScopedEnvironment {
 public:
  // Saves each variable's previous value before changing it, as nullopt when it was absent, so the
  // destructor can unset it instead of leaving it set to an empty string; because an empty value
  // means unset, a variable cannot be set to the empty string here.
  explicit TScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      FSaved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value.empty())
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Puts back every saved name: a value that existed before is set again and one that was absent
  // is removed.
  ~TScopedEnvironment() {
    for (const auto& [name, value] : FSaved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // One entry per pair given to the constructor, in the same order; nullopt marks a variable that
  // did not exist beforehand.
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

// Polls up to 600 times with 50 ms between tries, about 30 seconds in all, then checks once more
// so a condition met during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

class UpdaterScriptTest : public testing::Test {
 protected:
  // Builds three trees in one temporary folder: bin with the fake systemctl, systemd with its
  // state files (only orvanesvc is known, it runs, and start leaves it active), install with the
  // old files, and stage with the new package, including its own Orvane.ini and a manifest whose
  // version_code matches the 20400 that RunScript passes.
  void SetUp() override {
    Dir.Write("bin/systemctl", kFakeSystemctl);
    // Replaces the permissions with owner read, write and execute, so /bin/sh can find and run the
    // fake through PATH.
    fs::permissions(Dir / "bin/systemctl", fs::perms::owner_all);
    Dir.Write("systemd/units", "orvanesvc\n");
    Dir.Write("systemd/state", "active\n");
    Dir.Write("systemd/start-state", "active\n");
    // An empty call log ensures that Calls() sees only the calls from this test's run.
    Dir.Write("systemd/calls", "");

    Dir.Write("install/Orvane", "old gateway");
    Dir.Write("install/Orvanedesk", "old desk");
    Dir.Write("install/Orvane.ini", "[Server]\r\nNetBarId=STORE_01\r\n");
    Dir.Write("install/lib/libold.so", "old library");
    Dir.Write("install/install.bat", "old helper");
    Dir.Write("install/logs/orvane-service.log", "log");

    Dir.Write("stage/Orvane", "new gateway");
    Dir.Write("stage/Orvanedesk", "new desk");
    Dir.Write("stage/manifest.json", R"({"component":"Orvane","version":"3.0","version_code":20400})");
    Dir.Write("stage/Orvane.ini", "[Server]\r\nNetBarId=PACKAGED\r\n");
    Dir.Write("stage/lib/libnew.so", "new library");
    Dir.Write("stage/extra.txt", "added by the update");
  }

  // Runs the script as the updater would, plus a short wait; returns its exit status.
  int RunScript(const std::string& version = "3.0 \"beta\"") {
    // Script is kept so ExpectScriptGone can check that both the file and its private folder are
    // gone after the run.
    Script = WriteUpdaterScript(Dir / "private");
    TGatewayUpdate update{Dir / "stage", Dir / "install", 20400, version};
    // false selects the direct /bin/sh form (see PassesEveryValueAsItsOwnArgument) instead of
    // systemd-run, so waitpid below waits for the script itself.
    TUpdaterCommand command = UpdaterCommand(Script, update, false);
    // Appended after the generated arguments, so the script's wait is one second instead of its
    // default.
    command.Args.push_back("-WaitSeconds");
    command.Args.push_back("1");
    std::vector<std::string> argv = {command.Program.string()};
    argv.insert(argv.end(), command.Args.begin(), command.Args.end());
    std::vector<char*> args;
    // The pointers point into argv's strings, so argv must stay alive and unchanged until
    // posix_spawn returns.
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    // The child gets only these two variables: the fake bin comes first on PATH so its systemctl
    // shadows any real one, and FAKE_SYSTEMD tells the fake where its files are.
    std::vector<std::string> env = {"PATH=" + (Dir / "bin").string() + ":/usr/bin:/bin",
                                    "FAKE_SYSTEMD=" + (Dir / "systemd").string()};
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // args[0] is the absolute program path, so posix_spawn does no PATH search; a failed spawn
    // returns -1, the same value as a child killed by a signal.
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Splits the call log at each newline and drops the show and is-active queries, whose number
  // depends on polling, keeping only the stop, kill and start calls; a trailing newline yields no
  // empty entry, because start then reaches the text's size.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::string text = Dir.Read("systemd/calls");
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      if (line.rfind("show ", 0) != 0 && line.rfind("is-active ", 0) != 0) calls.push_back(line);
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return calls;
  }

  // Looks only at the top level of install and returns each file name that begins with prefix.
  std::vector<std::string> InstallNames(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(Dir / "install"))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path().filename().string());
    return found;
  }

  // Checks that nothing from the stage reached the installation and that no version marker files
  // were written.
  void ExpectOldInstallation() const {
    EXPECT_EQ(Dir.Read("install/Orvane"), "old gateway");
    EXPECT_EQ(Dir.Read("install/Orvanedesk"), "old desk");
    EXPECT_EQ(Dir.Read("install/lib/libold.so"), "old library");
    EXPECT_FALSE(fs::exists(Dir / "install/lib/libnew.so"));
    EXPECT_FALSE(fs::exists(Dir / "install/extra.txt"));
    EXPECT_EQ(Dir.Read("install/install.bat"), "old helper");
    EXPECT_FALSE(fs::exists(Dir / "install/Orvane.version-code"));
    EXPECT_FALSE(fs::exists(Dir / "install/Orvane.version"));
  }

  void ExpectScriptGone() const {
    EXPECT_FALSE(fs::exists(Script));
    EXPECT_FALSE(fs::exists(Script.parent_path())) << "its private folder goes too";
  }

  TTempDir Dir;
  fs::path Script;
};

TEST_F(UpdaterScriptTest, ReplacesTheInstallationAndRestartsTheService) {
  ASSERT_EQ(RunScript(), 0);
  EXPECT_EQ(Dir.Read("install/Orvane"), "new gateway");
  EXPECT_EQ(Dir.Read("install/Orvanedesk"), "new desk");
  EXPECT_EQ(Dir.Read("install/lib/libnew.so"), "new library");
  // lib is merged: the new library is added and the old one stays.
  EXPECT_EQ(Dir.Read("install/lib/libold.so"), "old library") << "folders are merged";
  EXPECT_EQ(Dir.Read("install/extra.txt"), "added by the update");
  EXPECT_EQ(Dir.Read("install/Orvane.ini"), "[Server]\r\nNetBarId=STORE_01\r\n") << "configuration never overwritten";
  EXPECT_FALSE(fs::exists(Dir / "install/manifest.json"));
  EXPECT_FALSE(fs::exists(Dir / "install/install.bat"));
  EXPECT_EQ(Dir.Read("install/logs/orvane-service.log"), "log");
  EXPECT_EQ(Dir.Read("install/Orvane.version-code"), "20400");
  EXPECT_EQ(Dir.Read("install/Orvane.version"), "3.0 \"beta\"");
  EXPECT_TRUE(InstallNames("Orvanedesk.previous-").empty()) << "the retired control centre image is deleted";
  EXPECT_FALSE(fs::exists(Dir / "stage"));
  // Exactly one stop followed by one start, both on the unit that SetUp lists.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop orvanesvc.service", "start orvanesvc.service"}));
  std::vector<std::string> backups;
  for (const auto& entry : fs::directory_iterator(Dir / "install/updates")) backups.push_back(entry.path().filename());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].rfind("rollback-Orvane-", 0), 0u);
  // The backup name is the prefix followed by a suffix of exactly 14 characters.
  EXPECT_EQ(backups[0].size(), std::string("rollback-Orvane-").size() + 14);
  EXPECT_EQ(Dir.Read("install/updates/" + backups[0] + "/Orvane"), "old gateway");
  ExpectScriptGone();
}

TEST_F(UpdaterScriptTest, AStageWithoutManifestFailsBeforeTheServiceStops) {
  // Without a manifest the stage is refused; an empty call log and a still active state show that
  // the script quit before it stopped the service.
  fs::remove(Dir / "stage/manifest.json");
  EXPECT_NE(RunScript(), 0);
  EXPECT_TRUE(Calls().empty());
  ExpectOldInstallation();
  EXPECT_EQ(Dir.Read("systemd/state"), "active\n");
  ExpectScriptGone();
}

TEST_F(UpdaterScriptTest, AServiceThatDoesNotReachRunningBringsTheOldFilesBack) {
  // The fake's start now writes activating, so is-active exits 3 and the new service never counts
  // as running, which drives the script into its rollback path.
  Dir.Write("systemd/start-state", "activating\n");
  EXPECT_NE(RunScript(), 0);
  ExpectOldInstallation();
  EXPECT_EQ(Dir.Read("install/Orvane.ini"), "[Server]\r\nNetBarId=STORE_01\r\n");
  const auto calls = Calls();
  // At least three calls: the first stop, a start of the new files, and the final start of the
  // restored old service.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), "stop orvanesvc.service");
  EXPECT_EQ(calls.back(), "start orvanesvc.service") << "the old service is started again";
  ExpectScriptGone();
}

TEST_F(UpdaterScriptTest, TheOlderServiceNameIsUsedWhenOnlyItExists) {
  // With only OrvaneService listed, the fake's show strips .service from its fourth argument and
  // reports not-found for orvanesvc, so the script falls back to the older unit.
  Dir.Write("systemd/units", "OrvaneService\n");
  ASSERT_EQ(RunScript(), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop OrvaneService.service", "start OrvaneService.service"}));
}

// The way the distribution updater starts it: written into its own private folder and run
// detached (the call returns while the script still works); every value arrives as it was
// given, blanks, quotes and semicolons included, because nothing goes through a shell.
TEST_F(UpdaterScriptTest, StartedDetachedItReceivesEveryValueIntact) {
  // PATH and FAKE_SYSTEMD are set in the test's own environment because StartGatewayUpdater is not
  // given one; the two empty values unset those variables until the test ends.
  TScopedEnvironment environment({{"PATH", (Dir / "bin").string() + ":/usr/bin:/bin"},
                                  {"FAKE_SYSTEMD", (Dir / "systemd").string()},
                                  {"NOTIFY_SOCKET", ""},
                                  {"INVOCATION_ID", ""}});
  // The version carries a quote, a blank, a semicolon and a touch command; if any shell re-parsed
  // it, the injected file would appear.
  const std::string version = "3.0 \"beta\"; touch '" + (Dir / "injected").string() + "'";
  const TGatewayUpdate update{Dir / "stage", Dir / "install", 20400, version};
  ASSERT_TRUE(StartGatewayUpdater(update, Dir / "private"));
  // StartGatewayUpdater returns while the script is still running, so an empty private folder,
  // which the script leaves only when it removes itself, is the sign that it has finished.
  ASSERT_TRUE(WaitUntil([&] { return fs::is_empty(Dir / "private"); })) << "the script deletes itself and its folder";
  EXPECT_EQ(Dir.Read("install/Orvane"), "new gateway");
  EXPECT_EQ(Dir.Read("install/Orvane.version"), version);
  EXPECT_EQ(Dir.Read("install/Orvane.version-code"), "20400");
  EXPECT_FALSE(fs::exists(Dir / "injected"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop orvanesvc.service", "start orvanesvc.service"}));
}

TEST(UpdaterCommand, PassesEveryValueAsItsOwnArgument) {
  const TGatewayUpdate update{"/tmp/Orvane-stage-1", "/opt/orvane dir", 20400, "3.0 \"beta\"; rm -rf /"};
  const TUpdaterCommand direct = UpdaterCommand("/tmp/u/OrvaneUpdater.sh", update, false);
  // In the direct form /bin/sh runs the script, and each value, including a path with a blank and
  // the hostile version string, is exactly one element of Args.
  EXPECT_EQ(direct.Program, "/bin/sh");
  EXPECT_EQ(direct.Args, (std::vector<std::string>{"/tmp/u/OrvaneUpdater.sh", "-Stage", "/tmp/Orvane-stage-1",
                                                   "-InstallDir", "/opt/orvane dir", "-VersionCode", "20400",
                                                   "-Version", "3.0 \"beta\"; rm -rf /"}));
  const TUpdaterCommand service = UpdaterCommand("/tmp/u/OrvaneUpdater.sh", update, true);
  EXPECT_EQ(service.Program, "/usr/bin/systemd-run");
  // In the systemd-run form, everything after "--" is /bin/sh followed by the direct form's
  // arguments unchanged; the options before "--" are not checked.
  const auto separator = std::find(service.Args.begin(), service.Args.end(), "--");
  ASSERT_NE(separator, service.Args.end());
  EXPECT_EQ(std::vector<std::string>(separator + 2, service.Args.end()), direct.Args);
  EXPECT_EQ(*(separator + 1), "/bin/sh");
}

TEST(UpdaterScript, IsWrittenOwnerOnlyIntoAFolderOfItsOwn) {
  TTempDir dir;
  const fs::path script = WriteUpdaterScript(dir.Path());
  // Masking with perms::all drops the special bits; the folder must be exactly owner rwx and the
  // script exactly owner read and write, with no execute bit, since /bin/sh runs it.
  EXPECT_EQ(fs::status(script.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The file's content must match UpdaterScriptText() byte for byte.
  EXPECT_EQ(dir.Read(fs::relative(script, dir.Path()).string()), UpdaterScriptText());
}

}  // namespace
