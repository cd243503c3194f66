/*
 * Wraps one gateway server as a start/stop service. ServiceStart loads Orvane.ini, frees any
 * earlier objects, starts a new TOrvane and its updater, and then creates the desktop launcher. On
 * any failure it logs a START_FAILED line, frees everything and raises. Stop and shutdown free the
 * launcher before the server and log a closing line. Running reports whether a server object
 * exists.
 */
#include "gateway/uOrvaneService.h"

#include "core/uErrors.h"
#include "core/uText.h"
#include "gateway/host/uConfig.h"
#include "gateway/host/uGuiLaunch.h"
#include "gateway/host/uServiceLog.h"
#include "gateway/host/uVersionFiles.h"
#include "gateway/uOrvane.h"

namespace fs = std::filesystem;

namespace {

// Protocol number printed in the STARTED line.
constexpr const char* kProtocol = "2";

// For example, version "1.2" with code "37" gives "1.2 (37)". Without a version file the fixed
// text is used instead, and the code is appended only when present.
std::string VersionText(const fs::path& programDir) {
  const TVersionFiles files = ReadVersionFiles(programDir);
  std::string text = files.Version.value_or("未知");
  if (files.Code) text += " (" + *files.Code + ")";
  return text;
}

// Case-insensitive substring test, so any message that contains "bind" anywhere counts as a port
// conflict.
bool IsPortConflict(const std::string& message) {
  return ContainsIgnoreCase(message, "already in use") || ContainsIgnoreCase(message, "bind");
}

// Port conflicts get a hint for the operator followed by the raw message. Every other failure is
// logged as the exception class name and its message.
std::string StartFailedLine(const std::exception& e) {
  const std::string message = e.what();
  if (IsPortConflict(message))
    return "START_FAILED 端口被占用：请关闭正在运行的 Orvane.exe -run 窗口或占用该端口的其他程序后再启动服务（" +
           message + "）";
  return std::string("START_FAILED ") + ExceptionClassName(e) + ": " + message;
}

}  // namespace

TOrvaneService::TOrvaneService(fs::path programDir, std::string serviceName)
    : FProgramDir(std::move(programDir)), FServiceName(std::move(serviceName)) {}

// Exceptions are swallowed because a destructor that throws during stack unwinding ends the
// program.
TOrvaneService::~TOrvaneService() {
  try {
    FreeAll();
  } catch (...) {
  }
}

void TOrvaneService::Log(const std::string& line) { WriteServiceLogAt(FProgramDir, line); }

// The launcher is freed before the server; the server stops its distribution updater before
// anything else, each waiting for its thread.
void TOrvaneService::FreeAll() {
  // The launcher is reset first so it is gone before the server it was created after.
  FGuiLaunch.reset();
  FServer.reset();
}

void TOrvaneService::ServiceStart() {
  try {
    const TOrvaneConfig config = LoadConfig(FProgramDir / "Orvane.ini");
    // Clears objects from an earlier start so a repeated ServiceStart never keeps two servers.
    FreeAll();
    FServer = std::make_unique<TOrvane>(config, FProgramDir);
    FServer->Start();
    WriteStartedLines(config);
    // The updater's log callback captures a copy of the path and not this object.
    const fs::path programDir = FProgramDir;
    FServer->StartUpdater([programDir](const std::string& line) { WriteServiceLogAt(programDir, line); });
    // Created last. Any throw above lands in the catch, which frees what was already built.
    FGuiLaunch = std::make_unique<TGatewayGuiLaunch>(FProgramDir, SystemDesktopSessions());
  } catch (const std::exception& e) {
    Log(StartFailedLine(e));
    FreeAll();
    // Rethrown so the caller can fail the start; RunServiceMode then exits with 1.
    throw;
  }
}

void TOrvaneService::WriteStartedLines(const TOrvaneConfig& config) {
  Log("STARTED Service=" + FServiceName + " Version=" + VersionText(FProgramDir) + " NetBarId=" + config.NetBarId +
      " Listen=" + config.ListenAddress + ":" + std::to_string(config.WebPort) + " Server=" + config.ServerUrl +
      " Protocol=" + kProtocol);
  if (config.GeneratedCashierAccessKey) Log("CONFIG_GENERATED CashierAccessKey saved to Orvane.ini");
  if (config.GeneratedGatewayAccessKey) Log("CONFIG_GENERATED GatewayAccessKey saved to Orvane.ini");
  if (config.GeneratedSpeakerKey)
    Log("CONFIG_GENERATED SpeakerKey saved to Orvane.ini（收银端与播报端分发 INI 使用同一把）");
  // Only a warning. The start goes on without the key.
  if (config.CashierGatewayKey.empty())
    Log("CONFIG_WARNING [Security] CashierGatewayKey 未填写：云端门店若启用了“收银端访问保护”，收银端将无法进入（与 "
        "CashierAccessKey 不是同一把钥匙）");
}

void TOrvaneService::ServiceStop() {
  try {
    FreeAll();
    Log("STOPPED");
  } catch (const std::exception& e) {
    Log(std::string("STOP_FAILED ") + ExceptionClassName(e) + ": " + e.what());
    throw;
  }
}

// Unlike ServiceStop, an exception from FreeAll propagates here with no log line.
void TOrvaneService::ServiceShutdown() {
  FreeAll();
  Log("SHUTDOWN");
}
