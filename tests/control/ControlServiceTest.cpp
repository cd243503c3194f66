// The gateway service and firewall rule of one program directory, against fake systemctl
// and nft.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control/uControlService.h"
#include "core/uCrypto.h"
#include "platform/uCommand.h"
#include "platform/uFileSystem.h"
#include "platform/uFirewall.h"
#include "platform/uNamedLock.h"
#include "platform/uServiceControl.h"
#include "tests/control/FakeSystemTools.h"
#include "tests/support/uTempDir.h"

namespace {

// Each test gets its own fake tool folder, its own temporary program directory, a systemd service
// control rooted at the fake unit folder, and an nftables firewall, all handed to the functions
// under test through Env.
class ControlServiceTest : public ::testing::Test {
 protected:
  ControlServiceTest()
      : Services(NewSystemdServiceControl(Fakes.UnitFolder(), DefaultFileSystem())), Firewall(NewNftablesFirewall()) {
    Env.Services = Services.get();
    Env.Firewall = Firewall.get();
    // Elevated is read through this on every call, so a test can change the flag after
    // construction and the next operation sees it.
    Env.IsElevated = [this] { return Elevated; };
    // A fresh GUID suffix gives every fixture its own maintenance lock name, so no two fixtures
    // ever contend for the same lock.
    Env.MaintenanceLockName = "Global\\VXNA.Orvane.ControlOperation.test-" + NewGuidHex();
    // A 10 ms poll with a 3 s limit keeps state waits short; the timeout test lowers the limit
    // again to 200 ms.
    Env.PollMs = 10;
    Env.WaitLimitMs = 3000;
    // The directory must contain this program, because install refuses a directory without it.
    Dir.Write("Orvane", "#!/bin/sh\n");
  }
  std::string Program() const { return (Dir.Path() / "Orvane").string(); }
  // Returns the success message; a refusal arrives as a thrown EOrvane.
  std::string Run(const std::string& operation) { return RunServiceOperation(Dir.Path(), operation, Env); }
  // The message of a refused operation.
  std::string Refusal(const std::string& operation) {
    // Only EOrvane is caught here, so any other exception still fails the test, and an accepted
    // operation returns "(accepted)", which then fails the comparison against the expected refusal
    // text.
    try {
      Run(operation);
    } catch (const EOrvane& e) {
      return e.what();
    }
    return "(accepted)";
  }

  // Declared first, so it is built before Services reads UnitFolder() and destroyed last. Its
  // constructor puts the fake tools first on PATH, and its destructor restores the old PATH.
  TFakeSystemTools Fakes;
  TTempDir Dir;
  std::unique_ptr<TServiceControl> Services;
  std::unique_ptr<TFirewall> Firewall;
  TServiceEnvironment Env;
  // Starts true, so operations are allowed unless a test clears it.
  bool Elevated = true;
};

}  // namespace

TEST_F(ControlServiceTest, InstallWritesAnEnabledUnitForThisDirectorysGateway) {
  // Before any install the directory has no unit, so the state reports not installed with state
  // code 0.
  const TControlServiceState none = QueryServiceState(Dir.Path(), Env);
  EXPECT_FALSE(none.Installed);
  EXPECT_EQ(none.Text, "未安装");
  EXPECT_EQ(none.State, 0u);

  // With the program removed, install is refused; the program is then written back so the next
  // install can succeed.
  std::filesystem::remove(Dir / "Orvane");
  EXPECT_EQ(Refusal("install"), "缺少 Orvane.exe，请放入完整网关程序包。");
  Dir.Write("Orvane", "#!/bin/sh\n");
  EXPECT_EQ(Run("install"), "网关服务已安装，开机自动启动。请核对连接配置后启动服务。");
  // The unit name is always orvanesvc, and its file lands in the fake unit folder.
  const std::string unit = Fakes.UnitFolder().string() + "/orvanesvc.service";
  const std::string text = *DefaultFileSystem().ReadFile(unit);
  // ExecStart holds the program path in double quotes, which is the same form QueryServiceState
  // later returns as BinaryPath.
  EXPECT_NE(text.find("ExecStart=\"" + Program() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Description=门店局域网通讯、终端登记、更新分发与自动网费任务\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos) << text;
  // The reload comes before the enable. The fake daemon-reload also creates the new unit's
  // properties as loaded and inactive, which is why the query below reports the service as
  // stopped.
  EXPECT_NE(Fakes.Calls().find("daemon-reload\nenable orvanesvc.service\n"), std::string::npos) << Fakes.Calls();

  const TControlServiceState state = QueryServiceState(Dir.Path(), Env);
  EXPECT_TRUE(state.Installed && state.Owned);
  EXPECT_EQ(state.Name, "orvanesvc");
  EXPECT_EQ(state.Text, "已停止");
  EXPECT_EQ(state.BinaryPath, "\"" + Program() + "\"");
  // A second install on a unit this directory already owns reports that it is already installed.
  EXPECT_EQ(Run("install"), "网关服务已安装，无需重复安装。");

  // Uninstall deletes the unit file and keeps the program. A start afterwards is refused as not
  // installed.
  EXPECT_EQ(Run("uninstall"), "服务已卸载，程序、配置和业务记录均已保留。控制中心仍可继续使用。");
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_TRUE(std::filesystem::exists(Dir / "Orvane"));
  EXPECT_FALSE(QueryServiceState(Dir.Path(), Env).Installed);
  EXPECT_EQ(Refusal("start"), "网关服务尚未安装。");
}

TEST_F(ControlServiceTest, TheUnitOfADirectoryWithBlanksAndPercentSignsIsOursAndValid) {
  // The blank, the percent sign and the dollar sign are all special in systemd unit syntax,
  // through whitespace splitting, % specifiers and $ expansion. The unit written for this path
  // must still be read back as owned and must pass systemd's own check.
  const std::filesystem::path directory = Dir / "网关 100% $HOME";
  const std::filesystem::path program = Dir.Write("网关 100% $HOME/Orvane", "#!/bin/sh\n");
  // Makes the program executable, so that the verify step below finds a runnable ExecStart.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  EXPECT_EQ(RunServiceOperation(directory, "install", Env), "网关服务已安装，开机自动启动。请核对连接配置后启动服务。");
  const TControlServiceState state = QueryServiceState(directory, Env);
  EXPECT_TRUE(state.Owned) << state.BinaryPath;
  // The fake show prints no ExecStart, so BinaryPath comes from reading the unit file at
  // FragmentPath. Whatever escaping the file uses must therefore read back as the plain quoted
  // path.
  EXPECT_EQ(state.BinaryPath, "\"" + program.string() + "\"");
  // The parent directory holds a different path than the unit's command, so it does not own this
  // unit.
  EXPECT_FALSE(QueryServiceState(Dir.Path(), Env).Owned);

  // systemd itself accepts the unit as written (an offline check that changes nothing).
  if (!std::filesystem::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // --man=no stops verify from checking documentation pages, and 30000 ms bounds the run.
  const TCommandResult verified =
      RunCommand("/usr/bin/systemd-analyze",
                 {"verify", "--man=no", (Fakes.UnitFolder() / "orvanesvc.service").string()}, {}, 30000);
  EXPECT_EQ(verified.ExitCode, 0) << verified.Output << verified.Errors;
  // Any warning on standard error fails the test too, not only a nonzero exit code.
  EXPECT_EQ(verified.Errors, "") << verified.Errors;
}

TEST_F(ControlServiceTest, StartStopAndRestartReachTheirStates) {
  // The command line is given already quoted, and the unit starts out stopped.
  Fakes.AddUnit("orvanesvc", "\"" + Program() + "\"", "inactive");
  // Restart of a stopped service starts it without a stop.
  EXPECT_EQ(Run("restart"), "操作完成，请核对最新服务状态。");
  TControlServiceState state = QueryServiceState(Dir.Path(), Env);
  // After the restart the query shows state code 4 with the running text, and PID 4242, which is
  // the MainPID the fake start writes.
  EXPECT_EQ(state.State, 4u);
  EXPECT_EQ(state.Text, "运行中");
  EXPECT_EQ(state.PID, 4242u);
  EXPECT_EQ(Fakes.Calls().find("stop"), std::string::npos) << Fakes.Calls();

  // Start of a running service changes nothing.
  const size_t startsBefore = Fakes.Calls().size();
  EXPECT_EQ(Run("start"), "操作完成，请核对最新服务状态。");
  EXPECT_EQ(Fakes.Calls().find("start", startsBefore), std::string::npos) << Fakes.Calls();

  EXPECT_EQ(Run("stop"), "操作完成，请核对最新服务状态。");
  EXPECT_EQ(QueryServiceState(Dir.Path(), Env).Text, "已停止");
  // Stop is issued with --no-block. The operation then polls until the fake reports the unit
  // inactive.
  EXPECT_NE(Fakes.Calls().find("stop --no-block orvanesvc.service"), std::string::npos) << Fakes.Calls();
}

TEST_F(ControlServiceTest, AServiceThatFallsBackDuringStartReportsItsExitCode) {
  // The command here is unquoted and still counts as this directory's program, because the start
  // goes ahead and fails only afterwards.
  Fakes.AddUnit("orvanesvc", Program(), "inactive");
  // The fake start marks the unit failed with this ExecMainStatus and deletes the onstart file.
  // Only this one start fails, and its status appears in the refusal.
  Fakes.FailNextStart("orvanesvc", 1067);
  EXPECT_EQ(Refusal("start"), "服务未能保持运行（Windows 错误 1067）。请在运行日志中查看启动原因。");
}

TEST_F(ControlServiceTest, AServiceOfAnotherDirectoryIsReportedAndNeverTouched) {
  // One unit runs another path, the other runs this program with an extra argument. Both must
  // count as foreign.
  for (const std::string& command : {std::string("/opt/other/Orvane"), "\"" + Program() + "\" -run"}) {
    // Each pass rewrites the same unit file and the same properties.
    Fakes.AddUnit("orvanesvc", command, "active");
    const TControlServiceState state = QueryServiceState(Dir.Path(), Env);
    EXPECT_TRUE(state.Installed) << command;
    EXPECT_FALSE(state.Owned) << command;
    EXPECT_EQ(state.Text, "发现其他目录的同名服务") << command;
    // Every operation, install included, gets the same refusal. The checks below show that no stop
    // or disable was issued and that the unit file survived.
    for (const char* operation : {"start", "stop", "restart", "uninstall", "install"})
      EXPECT_EQ(Refusal(operation), "同名服务不属于此目录，已停止操作。请使用原目录控制中心。") << operation;
  }
  EXPECT_EQ(Fakes.Calls().find("stop"), std::string::npos) << Fakes.Calls();
  EXPECT_EQ(Fakes.Calls().find("disable"), std::string::npos) << Fakes.Calls();
  EXPECT_TRUE(std::filesystem::exists(Fakes.UnitFolder() / "orvanesvc.service"));
}

TEST_F(ControlServiceTest, OnlyTheOlderServiceIsFoundAndControlledUnderItsName) {
  // Only the unit named OrvaneService exists, and it runs this program. It is found under that
  // name and counts as owned.
  Fakes.AddUnit("OrvaneService", Program(), "active");
  const TControlServiceState state = QueryServiceState(Dir.Path(), Env);
  EXPECT_EQ(state.Name, "OrvaneService");
  EXPECT_TRUE(state.Owned);
  // Install accepts the existing unit instead of adding orvanesvc, as the check at the end of this
  // test confirms.
  EXPECT_EQ(Run("install"), "网关服务已安装，无需重复安装。");
  EXPECT_EQ(Run("stop"), "操作完成，请核对最新服务状态。");
  // The stop goes to the unit's own name.
  EXPECT_NE(Fakes.Calls().find("stop --no-block OrvaneService.service"), std::string::npos) << Fakes.Calls();
  EXPECT_FALSE(std::filesystem::exists(Fakes.UnitFolder() / "orvanesvc.service"));
}

TEST_F(ControlServiceTest, WithoutElevationOrWithAnotherMaintenanceRunningNothingChanges) {
  Fakes.AddUnit("orvanesvc", Program(), "active");
  // With elevation off, every mutating operation gets the same refusal.
  Elevated = false;
  for (const char* operation : {"install", "start", "stop", "restart", "uninstall"})
    EXPECT_EQ(Refusal(operation), "请先点“管理员模式”，再管理 Windows 服务。") << operation;
  // The firewall check refuses too, with its own shorter message.
  try {
    ConfigureFirewall(Dir.Path(), 58001, Env);
    ADD_FAILURE() << "firewall configured without elevation";
  } catch (const EOrvane& e) {
    EXPECT_STREQ(e.what(), "请先进入管理员模式。");
  }
  EXPECT_EQ(QueryServiceState(Dir.Path(), Env).Text, "运行中");  // reading needs no elevation

  Elevated = true;
  // The test holds the maintenance lock itself. TryAcquire succeeding shows that nobody else held
  // it.
  TNamedLock other(Env.MaintenanceLockName);
  ASSERT_TRUE(other.TryAcquire());
  EXPECT_EQ(Refusal("stop"), "另一项网关维护操作尚未结束，请稍后刷新。");
  other.Release();
  // Once the lock is released, the same stop goes through.
  EXPECT_EQ(Run("stop"), "操作完成，请核对最新服务状态。");
  // No start was issued by any of the refused operations or by the stop.
  EXPECT_EQ(Fakes.Calls().find("start"), std::string::npos);
}

TEST_F(ControlServiceTest, AServiceThatNeverReachesItsStateTimesOut) {
  Fakes.AddUnit("orvanesvc", Program(), "inactive");
  // Every start now leaves the unit activating.
  Fakes.HangOnStart("orvanesvc");
  // With a 10 ms poll, a 200 ms limit allows about 20 polls before the operation gives up with the
  // timeout refusal.
  Env.WaitLimitMs = 200;
  EXPECT_EQ(Refusal("start"), "服务操作超时。请刷新状态并查看日志，不要连续重复操作。");
  // The unit is left in its activating state, and the query reports it as still starting.
  EXPECT_EQ(QueryServiceState(Dir.Path(), Env).Text, "正在启动");
}

TEST_F(ControlServiceTest, AnUnreachableServiceManagerIsReportedNotRaised) {
  Fakes.AddUnit("orvanesvc", Program(), "active");
  // Every systemctl call now fails with exit code 1 and the bus error on standard error.
  Fakes.BreakSystemctl();
  const TControlServiceState state = QueryServiceState(Dir.Path(), Env);
  // The query does not throw. It reports not installed and appends systemctl's error text to the
  // state text.
  EXPECT_FALSE(state.Installed);
  EXPECT_EQ(state.Text, "无法查询服务：Failed to connect to bus: No such file or directory");
}

TEST_F(ControlServiceTest, AServiceWhoseConfigurationCannotBeReadIsRefused) {
  Fakes.AddUnit("orvanesvc", Program(), "active");
  // The unit's file is a folder: the service exists, its configuration cannot be read.
  std::filesystem::remove(Fakes.UnitFolder() / "orvanesvc.service");
  // The unit still has its properties, but its FragmentPath now names a folder.
  std::filesystem::create_directory(Fakes.UnitFolder() / "orvanesvc.service");
  try {
    QueryServiceState(Dir.Path(), Env);
    ADD_FAILURE() << "an unreadable service was reported";
  } catch (const EOrvane& e) {
    // rfind with position 0 checks that the message starts with this prefix; the rest of the
    // message is not checked.
    EXPECT_EQ(std::string(e.what()).rfind("无法读取网关服务：", 0), 0u) << e.what();
  }
  EXPECT_EQ(Refusal("stop").rfind("无法读取网关服务：", 0), 0u);
  // The stop was refused before any stop call was issued.
  EXPECT_EQ(Fakes.Calls().find("stop"), std::string::npos) << Fakes.Calls();
}

TEST_F(ControlServiceTest, TheFirewallRuleIsOneTableReplacedAsAWhole) {
  ConfigureFirewall(Dir.Path(), 58001, Env);
  ConfigureFirewall(Dir.Path(), 58001, Env);
  // The table lives in the inet family, and its name is derived from a fixed prefix followed by
  // the program path.
  const std::string table = "inet " + FirewallTableName("VXNA Orvane " + Program());
  const std::string log = Fakes.NftLog();
  // Each run declares, deletes and re-creates the table in one transaction.
  const std::string replace = "table " + table + "\ndelete table " + table + "\ntable " + table + " {\n";
  const size_t first = log.find(replace);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching from first + 1 finds the copy written by the second run.
  EXPECT_NE(log.find(replace, first + 1), std::string::npos) << log;
  // The script is read from standard input.
  EXPECT_NE(log.find("nft -f -\n"), std::string::npos) << log;
  // Traffic to the port from loopback is accepted, and all other traffic to that port is dropped.
  EXPECT_NE(log.find("iif \"lo\" tcp dport 58001 accept\n"), std::string::npos) << log;
  EXPECT_NE(log.find("tcp dport 58001 drop\n"), std::string::npos) << log;

  // These three ports lie outside 1 to 65535, and each is refused with the invalid-port message.
  for (int64_t port : {0, 65536, -1}) {
    try {
      ConfigureFirewall(Dir.Path(), port, Env);
      ADD_FAILURE() << port;
    } catch (const EOrvane& e) {
      EXPECT_STREQ(e.what(), "网关端口无效。");
    }
  }
  // The fake nft now exits with code 1 and this text on standard error. ConfigureFirewall then
  // throws EOSError carrying that text unchanged.
  Fakes.FailNft("Error: Could not process rule: Operation not permitted");
  try {
    ConfigureFirewall(Dir.Path(), 58001, Env);
    ADD_FAILURE() << "nft failure not raised";
  } catch (const EOSError& e) {
    EXPECT_STREQ(e.what(), "Error: Could not process rule: Operation not permitted");
  }
}
