/*
 * Finds the gateway service under its current or older name and decides whether this directory
 * owns it, by comparing the service's configured command line with the directory's program path.
 * The service manager and firewall come from the environment, or else from one process-wide
 * systemd or nftables object created on first use. Each service operation checks elevation, then
 * takes the machine-wide lock, then queries the service, and only then acts. State changes are
 * confirmed by polling. A service that belongs to another directory is reported and never changed.
 */
#include "control/uControlService.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "core/uText.h"
#include "platform/uFileSystem.h"
#include "platform/uFirewall.h"
#include "platform/uNamedLock.h"
#include "platform/uServiceControl.h"

namespace {

// The current name comes first; the query stops at the first name that exists, so the older name
// is only reported when the current one is absent.
const char* const kQueriedNames[] = {kServiceName, kOlderServiceName};

TServiceControl& ServicesOf(const TServiceEnvironment& env) {
  if (env.Services != nullptr) return *env.Services;
  // Created once on first use and shared by every later call that gets no Services in its
  // environment.
  static const std::unique_ptr<TServiceControl> machine =
      NewSystemdServiceControl(SystemUnitFolder(), DefaultFileSystem());
  return *machine;
}

TFirewall& FirewallOf(const TServiceEnvironment& env) {
  if (env.Firewall != nullptr) return *env.Firewall;
  static const std::unique_ptr<TFirewall> machine = NewNftablesFirewall();
  return *machine;
}

// An injected check wins over the process's own elevation test.
bool Elevated(const TServiceEnvironment& env) { return env.IsElevated ? env.IsElevated() : IsElevated(); }

// The program a command line names when it is nothing but one (possibly quoted) path.
std::string CommandProgram(const std::string& commandLine) {
  // The quotes are stripped only when they wrap the whole line, so "\"/opt/gw/Orvane\"" gives
  // /opt/gw/Orvane. A line with arguments is returned whole and will not match the expected path.
  if (commandLine.size() > 1 && commandLine.front() == '"' && commandLine.back() == '"')
    return commandLine.substr(1, commandLine.size() - 2);
  return commandLine;
}

std::string StateText(uint32_t state) {
  switch (state) {
    case kServiceStopped:
      return "已停止";
    case kServiceStartPending:
      return "正在启动";
    case kServiceStopPending:
      return "正在停止";
    case kServiceRunning:
      return "运行中";
    default:
      // An unlisted state such as 7 is shown by its number.
      return "服务状态 " + std::to_string(state);
  }
}

// The machine-wide maintenance lock, held for one operation.
class TMaintenanceLock {
 public:
  explicit TMaintenanceLock(const std::string& name) : FLock(name) {
    // A failed TryAcquire means another operation holds the lock, so this one stops instead of
    // waiting.
    if (!FLock.TryAcquire()) throw EOrvane("另一项网关维护操作尚未结束，请稍后刷新。");
  }

 private:
  TNamedLock FLock;
};

}  // namespace

std::filesystem::path GatewayProgramPath(const std::filesystem::path& directory) {
  // Normalising makes "gw/./x" and "gw/x" give the same absolute text, which is what the exact
  // string comparison in QueryServiceState needs.
  return std::filesystem::absolute(directory).lexically_normal() / kGatewayProgramName;
}

TControlServiceState QueryServiceState(const std::filesystem::path& directory, const TServiceEnvironment& env) {
  TControlServiceState state;
  const std::string expected = GatewayProgramPath(directory).string();
  for (const char* name : kQueriedNames) {
    std::optional<TServiceStatus> status;
    try {
      status = ServicesOf(env).Query(name);
    } catch (const EServiceManagerError& e) {
      // The state is reset, so an unreachable manager reports Installed false with only the
      // explanatory text.
      state = TControlServiceState{};
      state.Text = std::string("无法查询服务：") + e.what();
      return state;
    } catch (const std::exception& e) {
      // Any other failure is raised instead of being shown as a state.
      throw EOrvane(std::string("无法读取网关服务：") + e.what());
    }
    if (!status) continue;
    state.Installed = true;
    state.Name = name;
    state.State = status->State;
    state.PID = status->PID;
    state.BinaryPath = Trim(status->CommandLine);
    // Paths on this system are case-sensitive: only the exact program is ours.
    state.Owned = CommandProgram(state.BinaryPath) == expected;
    state.Text = state.Owned ? StateText(state.State) : "发现其他目录的同名服务";
    break;
  }
  return state;
}

void WaitServiceState(const std::string& name, uint32_t wanted, const TServiceEnvironment& env) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // The service is queried again on each pass; if it disappears while waiting, EOSError is
    // raised.
    const std::optional<TServiceStatus> status = ServicesOf(env).Query(name);
    if (!status) throw EOSError("service " + name + " no longer exists");
    if (status->State == wanted) return;
    // A start that falls back to stopped fails at once instead of waiting out the limit.
    if (wanted == kServiceRunning && status->State == kServiceStopped)
      throw EOrvane("服务未能保持运行（Windows 错误 " + std::to_string(status->ExitCode) +
                    "）。请在运行日志中查看启动原因。");
    // With the defaults of 60000 and 250 ms, this is roughly 240 polls before the timeout.
    if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(env.WaitLimitMs))
      throw EOrvane("服务操作超时。请刷新状态并查看日志，不要连续重复操作。");
    std::this_thread::sleep_for(std::chrono::milliseconds(env.PollMs));
  }
}

std::string RunServiceOperation(const std::filesystem::path& directory, const std::string& operation,
                                const TServiceEnvironment& env) {
  if (!Elevated(env)) throw EOrvane("请先点“管理员模式”，再管理 Windows 服务。");
  // The query below runs under the lock, so another control centre cannot change the service
  // between the check and the action.
  TMaintenanceLock lock(env.MaintenanceLockName);
  const TControlServiceState state = QueryServiceState(directory, env);
  // Refused before any branch, so no operation (not even install's early return) touches another
  // directory's service.
  if (state.Installed && !state.Owned) throw EOrvane("同名服务不属于此目录，已停止操作。请使用原目录控制中心。");
  TServiceControl& services = ServicesOf(env);

  if (operation == "install") {
    if (state.Installed) return "网关服务已安装，无需重复安装。";
    const std::filesystem::path program = GatewayProgramPath(directory);
    // Only a regular file counts; a folder or a missing entry at that path is refused before the
    // service is created.
    if (DefaultFileSystem().EntryKind(program) != TFileSystem::TEntryKind::File)
      throw EOrvane("缺少 Orvane.exe，请放入完整网关程序包。");
    services.Create({kServiceName, kServiceDisplayName, kServiceDescription, program});
    return "网关服务已安装，开机自动启动。请核对连接配置后启动服务。";
  }
  if (operation != "start" && operation != "stop" && operation != "restart" && operation != "uninstall")
    throw EOrvane("未知的服务操作：" + operation);
  if (!state.Installed) throw EOrvane("网关服务尚未安装。");
  // Stop, restart and uninstall stop the service first unless the query found it already stopped;
  // start skips this step.
  if (operation != "start" && state.State != kServiceStopped) {
    services.Stop(state.Name);
    WaitServiceState(state.Name, kServiceStopped, env);
  }
  // Start on a running service does nothing and still reports success; restart always starts again
  // after the stop.
  if ((operation == "start" && state.State != kServiceRunning) || operation == "restart") {
    services.Start(state.Name);
    WaitServiceState(state.Name, kServiceRunning, env);
  }
  if (operation == "uninstall") {
    // Deleting happens after the stop above has been confirmed.
    services.Delete(state.Name);
    return "服务已卸载，程序、配置和业务记录均已保留。控制中心仍可继续使用。";
  }
  return "操作完成，请核对最新服务状态。";
}

void ConfigureFirewall(const std::filesystem::path& directory, int64_t port, const TServiceEnvironment& env) {
  if (!Elevated(env)) throw EOrvane("请先进入管理员模式。");
  // Checked before the uint16_t cast below, where 65536 would otherwise wrap to 0.
  if (port < 1 || port > 65535) throw EOrvane("网关端口无效。");
  const std::filesystem::path program = GatewayProgramPath(directory);
  FirewallOf(env).ReplaceRule(
      {"VXNA Orvane " + program.string(), "门店网关，仅专用/域网络中的本地子网", program, static_cast<uint16_t>(port)});
}
