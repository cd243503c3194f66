#include "gateway/uConsoleMode.h"

#include <memory>
#include <string>

#include "core/uErrors.h"
#include "gateway/host/uConfig.h"
#include "gateway/host/uConsoleLog.h"
#include "gateway/host/uGuiLaunch.h"
#include "gateway/host/uVersionFiles.h"
#include "gateway/uOrvane.h"
#include "platform/uProcess.h"
#include "platform/uServiceHost.h"

namespace fs = std::filesystem;

namespace {

std::string StartedLine(const TOrvaneConfig& config, const fs::path& programDir) {
  const TVersionFiles version = ReadVersionFiles(programDir);
  return "STARTED (前台 -run) Version=" + version.Version.value_or("") + " (" + version.Code.value_or("") +
         ") NetBarId=" + config.NetBarId + " Listen=" + config.ListenAddress + ":" + std::to_string(config.WebPort) +
         " Server=" + config.ServerUrl;
}

// Starts the gateway, runs until a stop request and logs the way down to STOPPING.
// The server stays with the caller, which frees it on every way out.
void RunUntilStopped(const fs::path& programDir, TConsoleLog& log, std::unique_ptr<TOrvane>& server) {
  const TOrvaneConfig config = LoadConfig(programDir / "Orvane.ini");
  server = std::make_unique<TOrvane>(config, programDir);
  server->Start();
  LaunchControlCentreOnceFrom(programDir, IsInteractiveDesktopSession());
  log.Log(StartedLine(config, programDir));
  server->StartUpdater(log.Proc());
  log.Log("RUNNING 网关已在前台运行，按 Ctrl+C 退出");
  WaitForStopSignal();
  log.Log("STOPPING 正在退出…");
}

void WaitForEnter(std::istream& in, std::ostream& out) {
  out << "按回车键关闭窗口" << std::endl;
  std::string line;
  std::getline(in, line);
}

}  // namespace

int RunConsoleMode(const fs::path& programDir, std::istream& in, std::ostream& out) {
  // The stop handlers go in first, so that Ctrl+C during the start already counts as a
  // stop request rather than ending the process with the listener half set up.
  InstallStopSignalHandlers();
  TConsoleLog log(programDir, out);
  std::unique_ptr<TOrvane> server;
  int exitCode = 0;
  try {
    RunUntilStopped(programDir, log, server);
  } catch (const std::exception& e) {
    log.Log(std::string("START_FAILED ") + ExceptionClassName(e) + ": " + e.what());
    WaitForEnter(in, out);
    exitCode = 1;
  }
  server.reset();
  log.Log("STOPPED");
  return exitCode;
}
