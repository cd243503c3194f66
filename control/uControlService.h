#pragma once
// The gateway service and its firewall rule, tied to one program directory: a service of
// the same name that runs another directory's gateway is reported and never touched.
// Service and firewall changes need an elevated process and are serialised across all
// control centres by the machine-wide maintenance lock.
//
// Every function raises EOrvane with the text the window shows; system failures carry the
// system's message. Call them from the worker thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/uErrors.h"

class TServiceControl;
class TFirewall;

// The unit "orvanesvc.service" that the packaging installs and the updater restarts.
inline constexpr const char* kServiceName = "orvanesvc";
inline constexpr const char* kOlderServiceName = "OrvaneService";
inline constexpr const char* kServiceDisplayName = "Kestory · 门店网关";
inline constexpr const char* kServiceDescription = "门店局域网通讯、终端登记、更新分发与自动网费任务";
inline constexpr const char* kMaintenanceMutexName = "Global\\VXNA.Orvane.ControlOperation";
// The gateway program of a directory.
inline constexpr const char* kGatewayProgramName = "Orvane";

struct TControlServiceState {
  std::string Name;  // "orvanesvc" or the older "OrvaneService", empty when none
  std::string Text = "未安装";
  std::string BinaryPath;  // configured command line, trimmed (quotes kept)
  uint32_t State = 0;      // 1 stopped, 2 start pending, 3 stop pending, 4 running; 0 not installed
  uint32_t PID = 0;
  bool Installed = false;
  bool Owned = false;  // its program is this directory's gateway
};

// How the operations reach the machine; the real service manager and firewall by default.
struct TServiceEnvironment {
  TServiceControl* Services = nullptr;
  TFirewall* Firewall = nullptr;
  std::function<bool()> IsElevated;
  std::string MaintenanceLockName = kMaintenanceMutexName;
  uint32_t PollMs = 250;         // between status reads while waiting
  uint32_t WaitLimitMs = 60000;  // longest wait for a state
};

std::filesystem::path GatewayProgramPath(const std::filesystem::path& directory);

// Read-only; needs no elevation. An unreachable manager is reported in the text ("无法查询服务：…");
// a service whose configuration cannot be read raises "无法读取网关服务：…".
TControlServiceState QueryServiceState(const std::filesystem::path& directory, const TServiceEnvironment& env = {});
// Waits until the service `name` reaches `wanted` (polling); raises when it falls back
// to stopped while starting, or after the wait limit.
void WaitServiceState(const std::string& name, uint32_t wanted, const TServiceEnvironment& env = {});
// "install", "start", "stop", "restart" or "uninstall"; returns the message to show.
std::string RunServiceOperation(const std::filesystem::path& directory, const std::string& operation,
                                const TServiceEnvironment& env = {});
// Opens the LAN port for the local subnets.
void ConfigureFirewall(const std::filesystem::path& directory, int64_t port, const TServiceEnvironment& env = {});
