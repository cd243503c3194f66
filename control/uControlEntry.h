#pragma once
// Entry of the control centre: the switches, the one instance per machine with its show
// signal, the splash screen and the per-user startup log.
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;
class TNamedLock;

struct TControlSwitches {
  bool Tray = false;
  bool Demo = false;
  bool WaitInstance = false;
  bool RenderDemo = false;
  std::string RenderDirectory;  // the folder given to "render-demo"
};

// Switches start with "-" or "/" and are compared ignoring case; "render-demo" takes its
// folder as the next argument or after a ":".
TControlSwitches ParseControlSwitches(const std::vector<std::string>& args);

// The single-instance mutex name ("Global\VXNA.Orvanedesk.v1", ".demo" appended in
// demonstration mode); the show signal is this name followed by ".show".
std::string InstanceMutexName(bool demo);
// Where the running instance listens for the show signal (beside the machine-wide locks).
std::string ShowSignalPath(bool demo);

// This process's hold on the one instance of the machine, and the listener for the show
// signal of later starts.
class TSingleInstance {
 public:
  ~TSingleInstance();
  // Starts listening for the show signal; `onShow` runs on the GUI thread for each one.
  // `onYield` runs when an elevated instance of the control centre (started through the
  // privilege prompt with "-wait-instance") asks this one to make way; a request from an
  // unprivileged process counts as a show signal. Needs the application object.
  void ListenForShow(std::function<void()> onShow, std::function<void()> onYield = {});
  // Releases the mutex (the elevated re-launch waits for it).
  void Release();

 private:
  friend std::unique_ptr<TSingleInstance> AcquireSingleInstance(bool, bool, bool, int, int);
  TSingleInstance() = default;
  std::unique_ptr<TNamedLock> FLock;
  QLocalServer* FServer = nullptr;
  bool FDemo = false;
};

// The instance when this process holds the mutex, else null. With `wait` a held mutex is
// waited for up to `waitMs`, after asking the running instance to make way. When not the instance and not `tray`, the
// running instance is asked to show its window (tried every 25 ms for up to `wakeMs`). Raises EOrvane
// "控制中心互斥检查失败：…" when the mutex cannot be created.
std::unique_ptr<TSingleInstance> AcquireSingleInstance(bool tray, bool wait, bool demo, int waitMs = 8000,
                                                       int wakeMs = 3000);

// The file that stands for the demonstration event `name` ("DemoVisible", "DemoTick"): it
// exists while the event is set. Per user, like the events of one desktop session.
std::string DemoEventPath(const std::string& name);
void SetDemoEvent(const std::string& name, bool set);

// The startup log: %LOCALAPPDATA% (else $XDG_STATE_HOME, else ~/.local/state), then
// VXNA/Orvanedesk/startup.log. Empty when no folder is known.
std::string StartupLogPath();
// Appends "yyyy-mm-dd hh:nn:ss.zzz <text with secrets redacted>\r\n"; a log over 256 KiB is first
// replaced by "[previous startup records trimmed]\r\n". Never raises.
void WriteStartupLog(const std::string& path, const std::string& text);

// The splash screen for 650 ms with its progress texts.
void ShowSplash();
// The splash's status text `elapsedMs` after it appeared.
QString SplashStatusText(int elapsedMs);

// The program entry; returns the exit code.
int RunControlCentre(int argc, char** argv);
