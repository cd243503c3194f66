// The real gateway program in its three run modes: console mode (-run) serving HTTP and
// stopping on Ctrl+C, a second console instance failing on the busy port, service mode
// under a stand-in service manager, and the control-centre launch from a desktop session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/uCrypto.h"
#include "core/uText.h"
#include "tests/e2e/ChildProcess.h"
#include "tests/support/uFreePort.h"
#include "tests/support/uLanClient.h"
#include "tests/support/uTempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Compared byte for byte with everything after the blank line of the answer.
constexpr const char* kNotFoundBody = R"({"ok":false,"error":"接口不存在"})";

// The message parts of the service log lines, in order (time stamp and line end removed).
std::vector<std::string> LogMessages(const std::string& log) {
  std::vector<std::string> messages;
  size_t start = 0;
  // Each line must end in CRLF, and a last line without one is dropped. Only the text after the
  // first tab is kept, so "<stamp>\tSTOPPED\r\n" gives "STOPPED"; a line with no tab is kept
  // whole.
  for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = log.substr(start, end - start);
    const size_t tab = line.find('\t');
    messages.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
  }
  return messages;
}

// The distribution updater's UPDATE_… lines go to the same log between the start and the
// stop lines; these take them apart. The updater's first line is its start.
std::vector<std::string> WithoutUpdateLines(const std::vector<std::string>& messages) {
  std::vector<std::string> rest;
  for (const std::string& message : messages)
    if (!message.starts_with("UPDATE_")) rest.push_back(message);
  return rest;
}

// Only the first UPDATE_ line is checked; false when there is none.
bool UpdaterStarted(const std::vector<std::string>& messages) {
  for (const std::string& message : messages)
    if (message.starts_with("UPDATE_")) return message == "UPDATE_SERVICE_STARTED interval=30min";
  return false;
}

void ExpectNotFoundAnswer(const std::string& answer) {
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
  const size_t headEnd = answer.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  // The head keeps the CRLF of its last header line, so each expected header, CRLF included, can
  // match even when it comes last.
  const std::string head = answer.substr(0, headEnd + 2);
  EXPECT_EQ(answer.substr(headEnd + 4), kNotFoundBody);
  for (const char* header : {"Content-Type: application/json; charset=utf-8\r\n", "Cache-Control: no-store\r\n",
                             "X-Content-Type-Options: nosniff\r\n", "Referrer-Policy: no-referrer\r\n",
                             "X-Orvane-Protocol: 2\r\n", "Server: Orvane/1.0\r\n"})
    EXPECT_TRUE(ContainsIgnoreCase(head, header)) << header << " missing in\n" << head;
}

}  // namespace

TEST(RunModeTest, ConsoleModeServesUntilCtrlCAndCompletesTheIni) {
  const uint16_t port = FreeLoopbackPort();
  TProgramDir program(port);
  // Upper case on purpose: the test expects the switch to be recognised whatever its case, like
  // "/Run" below.
  auto gateway = program.Start({"-RUN"}, ChildEnvironment());
  ASSERT_TRUE(gateway->Started());
  // "RUNNING " in the service log is the sign that the server is up.
  ASSERT_TRUE(WaitUntil([&] { return program.ServiceLogHas("RUNNING "); }))
      << program.ServiceLog() << program.Console();

  ExpectNotFoundAnswer(TLanClient(port).Get("/no-such-route").Raw);

  gateway->Signal(SIGINT);
  EXPECT_EQ(gateway->WaitExit(), 0);
  // Once the UPDATE_ lines are removed, the log must match these lines exactly and in this order.
  const std::vector<std::string> expected = {"STARTED (前台 -run) Version=" ORVANE_TEST_VERSION
                                             " (" ORVANE_TEST_VERSION_CODE ") NetBarId=E2E_STORE Listen=127.0.0.1:" +
                                                 std::to_string(port) + " Server=https://127.0.0.1:58443",
                                             "RUNNING 网关已在前台运行，按 Ctrl+C 退出", "STOPPING 正在退出…",
                                             "STOPPED"};
  EXPECT_EQ(WithoutUpdateLines(LogMessages(program.ServiceLog())), expected);
  EXPECT_TRUE(UpdaterStarted(LogMessages(program.ServiceLog()))) << program.ServiceLog();
  // The console shows the same message after a tab and ended by LF, not the service log's CRLF.
  EXPECT_NE(program.Console().find("\tSTOPPING 正在退出…\n"), std::string::npos) << program.Console();

  const std::string ini = program.Read("Orvane.ini");
  // Each generated key must be 64 hex characters, that is 32 bytes.
  for (const char* key : {"CashierAccessKey", "GatewayAccessKey", "SpeakerKey"}) {
    const auto value = IniValue(ini, key);
    ASSERT_TRUE(value) << key << " missing in\n" << ini;
    EXPECT_EQ(value->size(), 64u) << key;
    EXPECT_TRUE(IsHexText(*value)) << key;
  }
  for (const char* key : {"CashierGatewayKey", "MaxBodyKB", "MaxConcurrent", "RequestsPerMinutePerClient"})
    EXPECT_TRUE(IniValue(ini, key)) << key << " missing in\n" << ini;

  // Every log file whose name starts with "orvane-2" is joined, so it does not matter how many
  // there are.
  const fs::path logs = program.Dir() / "logs";
  std::string gatewayLog;
  for (const auto& entry : fs::directory_iterator(logs))
    if (entry.path().filename().string().starts_with("orvane-2"))
      gatewayLog += program.Read("logs/" + entry.path().filename().string());
  EXPECT_NE(gatewayLog.find("\tGATEWAY_STARTED\t127.0.0.1\t\tversion=" ORVANE_TEST_VERSION " (" ORVANE_TEST_VERSION_CODE
                            ") store=E2E_STORE cloud=https://127.0.0.1 "
                            "listen=127.0.0.1:" +
                            std::to_string(port) + " sync=开 "),
            std::string::npos)
      << gatewayLog;
  EXPECT_NE(gatewayLog.find("\tGATEWAY_STOPPING\t127.0.0.1\t\tnotices=0 "), std::string::npos) << gatewayLog;
}

TEST(RunModeTest, SecondConsoleInstanceOnTheBusyPortReportsAndWaitsForEnter) {
  const uint16_t port = FreeLoopbackPort();
  // Two directories share one port, so the second instance finds it busy.
  TProgramDir first(port), second(port);
  auto running = first.Start({"-run"}, ChildEnvironment());
  ASSERT_TRUE(WaitUntil([&] { return first.ServiceLogHas("RUNNING "); })) << first.ServiceLog() << first.Console();

  auto late = second.Start({"/Run"}, ChildEnvironment());
  ASSERT_TRUE(WaitUntil([&] { return second.Console().find("按回车键关闭窗口") != std::string::npos; }))
      << second.Console();
  // The pause shows that the instance, having printed its prompt, keeps waiting instead of
  // exiting.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(late->Exit()) << "exited without waiting for Enter";

  // Closing the pipe gives end of input, which the test expects to end the wait like Enter, with
  // exit code 1.
  late->CloseStdin();
  EXPECT_EQ(late->WaitExit(), 1);
  const std::vector<std::string> messages = LogMessages(second.ServiceLog());
  // Exactly two lines: the bind failure, then STOPPED.
  ASSERT_EQ(messages.size(), 2u) << second.ServiceLog();
  EXPECT_TRUE(messages[0].starts_with("START_FAILED EHttpServerError: ")) << messages[0];
  EXPECT_TRUE(ContainsIgnoreCase(messages[0], "bind")) << messages[0];
  EXPECT_EQ(messages[1], "STOPPED");

  // The first instance still answers after the second one failed.
  ExpectNotFoundAnswer(TLanClient(port).Get("/no-such-route").Raw);
  running->Signal(SIGINT);
  EXPECT_EQ(running->WaitExit(), 0);
}

namespace {

// A stand-in for systemd's notification socket.
class TNotifySocket {
 public:
  explicit TNotifySocket(const fs::path& path) : FPath(path) {
    // A datagram socket bound at the path; the 20 s receive timeout makes Receive return ""
    // instead of blocking forever. strncpy leaves room for the final NUL, cutting longer paths.
    FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    timeval timeout{20, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~TNotifySocket() { ::close(FFd); }
  std::string Receive() {
    char buffer[512];
    // Takes one datagram of up to 512 bytes per call; a timeout or error gives "".
    const ssize_t got = ::recv(FFd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, got) : "";
  }

 private:
  fs::path FPath;
  int FFd = -1;
};

}  // namespace

TEST(RunModeTest, ServiceModeReportsReadyLogsItsStartAndStopsOnSigterm) {
  const uint16_t port = FreeLoopbackPort();
  TProgramDir program(port);
  // Overwriting the copied version files makes the STARTED line show these values, not the
  // build's.
  program.Dir().Write("Orvane.version", "3.1.0\n");
  program.Dir().Write("Orvane.version-code", "30100\n");
  // The socket exists before the start, so READY=1 cannot be sent before anyone listens.
  TNotifySocket notify(program.Dir() / "notify.sock");
  auto service =
      program.Start({}, ChildEnvironment({"NOTIFY_SOCKET=" + (program.Dir() / "notify.sock").string(), "DISPLAY=:0"}));
  EXPECT_EQ(notify.Receive(), "READY=1");
  ExpectNotFoundAnswer(TLanClient(port).Get("/no-such-route").Raw);

  service->Signal(SIGTERM);
  // SIGTERM must produce STOPPING=1 before an exit code of 0.
  EXPECT_EQ(notify.Receive(), "STOPPING=1");
  EXPECT_EQ(service->WaitExit(), 0);
  // The keys missing from the ini are generated and each logged once, then a warning for the unset
  // CashierGatewayKey follows.
  const std::vector<std::string> expected = {
      "STARTED Service=Orvanesvc Version=3.1.0 (30100) NetBarId=E2E_STORE Listen=127.0.0.1:" + std::to_string(port) +
          " Server=https://127.0.0.1:58443 Protocol=2",
      "CONFIG_GENERATED CashierAccessKey saved to Orvane.ini",
      "CONFIG_GENERATED GatewayAccessKey saved to Orvane.ini",
      "CONFIG_GENERATED SpeakerKey saved to Orvane.ini（收银端与播报端分发 INI 使用同一把）",
      "CONFIG_WARNING [Security] CashierGatewayKey 未填写：云端门店若启用了“收银端访问保护”，收银端将无法进入（与 "
      "CashierAccessKey 不是同一把钥匙）",
      "STOPPED"};
  EXPECT_EQ(WithoutUpdateLines(LogMessages(program.ServiceLog())), expected);
  EXPECT_TRUE(UpdaterStarted(LogMessages(program.ServiceLog()))) << program.ServiceLog();
}

TEST(RunModeTest, ServiceStartOnABusyPortWritesThePortMessageAndExitsNonZero) {
  const uint16_t port = FreeLoopbackPort();
  TProgramDir console(port), service(port);
  auto running = console.Start({"-run"}, ChildEnvironment());
  ASSERT_TRUE(WaitUntil([&] { return console.ServiceLogHas("RUNNING "); })) << console.ServiceLog();

  // INVOCATION_ID alone selects service mode, with no notification socket.
  auto failing = service.Start({}, ChildEnvironment({"INVOCATION_ID=0123456789abcdef"}));
  const auto exitCode = failing->WaitExit();
  ASSERT_TRUE(exitCode);
  EXPECT_NE(*exitCode, 0);
  const std::vector<std::string> messages = LogMessages(service.ServiceLog());
  // Only the fixed start and the closing bracket are checked, because the port detail between them
  // can vary.
  ASSERT_EQ(messages.size(), 1u) << service.ServiceLog();
  EXPECT_TRUE(messages[0].starts_with(
      "START_FAILED 端口被占用：请关闭正在运行的 Orvane.exe -run 窗口或占用该端口的其他程序后再启动服务（"))
      << messages[0];
  EXPECT_TRUE(messages[0].ends_with("）")) << messages[0];

  running->Signal(SIGINT);
  EXPECT_EQ(running->WaitExit(), 0);
}

TEST(RunModeTest, ServiceStartWithoutConfigurationFailsWithTheLoaderMessage) {
  TProgramDir program(FreeLoopbackPort());
  fs::remove(program.Dir() / "Orvane.ini");
  // Without Orvane.ini, the start must fail with exit code 1 and a single START_FAILED line.
  auto failing = program.Start({}, ChildEnvironment({"INVOCATION_ID=0123456789abcdef"}));
  EXPECT_EQ(failing->WaitExit(), 1);
  const std::vector<std::string> messages = LogMessages(program.ServiceLog());
  ASSERT_EQ(messages.size(), 1u) << program.ServiceLog();
  EXPECT_TRUE(messages[0].starts_with("START_FAILED Exception: 缺少配置文件：")) << messages[0];
}

TEST(RunModeTest, StartedByHandOnADesktopOnlyOpensTheControlCentre) {
  TProgramDir program(FreeLoopbackPort());
  const fs::path desk =
      program.Dir().Write("Orvanedesk", "#!/bin/sh\nprintf '%s' \"$*\" > launched.tmp && mv launched.tmp launched\n");
  fs::permissions(desk, fs::perms::owner_all);
  auto launcher = program.Start({}, ChildEnvironment({"DISPLAY=:0"}));
  EXPECT_EQ(launcher->WaitExit(), 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(program.Dir() / "launched"); }));
  EXPECT_EQ(program.Read("launched"), "-tray");
  // In a desktop session with no service variables, the program only starts Orvanedesk with
  // "-tray" and writes no service log.
  EXPECT_FALSE(fs::exists(program.Dir() / kServiceLog));
}
