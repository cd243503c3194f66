/*
 * Decides how the gateway process runs and runs that mode: console mode on a run switch, a one-off
 * control-centre launch when started by hand in a desktop session, or otherwise the service under
 * systemd. In service mode the start, the ready notice, the wait for a stop signal and the stop
 * follow in that order, and any failure becomes exit code 1.
 */
#include "gateway/uOrvaneMain.h"

#include <iostream>

#include "core/uText.h"
#include "gateway/host/uGuiLaunch.h"
#include "gateway/uConsoleMode.h"
#include "gateway/uOrvaneService.h"
#include "platform/uProcess.h"
#include "platform/uServiceHost.h"

namespace {

// The unit name of packaging/orvanesvc.service, as the control centre installs it.
constexpr const char* kServiceName = "Orvanesvc";

// Only four-character arguments qualify, so "/RUN" and "-Run" match while "--run" or "run" do not.
bool IsRunSwitch(const std::string& arg) {
  return arg.size() == 4 && (arg[0] == '-' || arg[0] == '/') && EqualsIgnoreCase(arg.substr(1), "run");
}

// Foreground process under systemd (Type=notify): READY=1 once started, SIGTERM stops.
// A failed start exits non-zero so that systemd restarts the service.
int RunServiceMode() {
  // Set up before the start, so a stop signal that arrives while the service is still starting is
  // caught here.
  InstallStopSignalHandlers();
  TOrvaneService service(ProgramDirectory(), kServiceName);
  try {
    service.ServiceStart();
  } catch (const std::exception& e) {
    std::cerr << "Orvane: start failed: " << e.what() << std::endl;
    return 1;
  }
  // Readiness is reported only after ServiceStart returned without raising.
  NotifyServiceReady();
  WaitForStopSignal();
  NotifyServiceStopping();
  try {
    service.ServiceStop();
  } catch (...) {
    return 1;
  }
  return 0;
}

}  // namespace

// A run switch anywhere in the list wins over the session flags. For example, {"x", "-Run"} gives
// Console even under the service manager.
TRunMode ChooseRunMode(const std::vector<std::string>& args, bool interactiveDesktop, bool underServiceManager) {
  for (const auto& arg : args)
    if (IsRunSwitch(arg)) return TRunMode::Console;
  if (interactiveDesktop && !underServiceManager) return TRunMode::LaunchControlCentre;
  return TRunMode::Service;
}

int OrvaneMain(int argc, char** argv) {
  // Skips argv[0] when it exists; with argc 0 the range is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (ChooseRunMode(args, IsInteractiveDesktopSession(), RunningUnderServiceManager())) {
    case TRunMode::Console:
      return RunConsoleMode(ProgramDirectory(), std::cin, std::cout);
    case TRunMode::LaunchControlCentre:
      LaunchControlCentreOnce();
      return 0;
    case TRunMode::Service:
      return RunServiceMode();
  }
  // Reached only if ChooseRunMode returns a value outside the three named cases.
  return 0;
}
