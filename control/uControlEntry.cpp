/*
 * Starts the control centre. It parses the switches and takes a machine-wide named lock so that
 * one instance runs; a losing start wakes the holder through a local socket instead. The holder
 * listens on that socket for "show" and, from a root peer, "yield". A "-wait-instance" start sends
 * "yield" and then waits for the lock, which lets an elevated re-launch take over.
 * RunControlCentre then builds the application, the optional splash, the environment hooks and the
 * main form, runs the event loop, and logs milestones to a size-capped per-user file.
 */
#include "control/uControlEntry.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QSessionManager>
#include <QThread>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "control/uControlCoreBridge.h"
#include "control/uControlIcon.h"
#include "control/uControlMain.h"
#include "control/uControlNative.h"
#include "core/uClock.h"
#include "core/uErrors.h"
#include "core/uText.h"
#include "platform/uFiles.h"
#include "platform/uLocalPeer.h"
#include "platform/uNamedLock.h"
#include "platform/uProcess.h"

namespace fs = std::filesystem;

namespace {

// Size in bytes (256 KiB) above which the log is replaced by a trim marker before the next line is
// appended.
constexpr uint64_t kStartupLogLimit = 262144;

// At least one character must follow the "-" or "/" prefix: "-TRAY" and "/tray" both match "tray",
// while a bare "-" matches nothing.
bool IsSwitch(const std::string& arg, const char* name) {
  return arg.size() > 1 && (arg[0] == '-' || arg[0] == '/') && EqualsIgnoreCase(arg.substr(1), name);
}

// Keeps ASCII letters, digits, "." and "-" and turns every other byte into "_". For example, "a\b
// c" becomes "a_b_c", and each byte of a multi-byte UTF-8 character becomes its own "_".
std::string FileSafeName(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

// Sends `message` to the running instance: connects to its show signal, every 25 ms for up
// to `wakeMs`.
void SignalRunningInstance(bool demo, int wakeMs, const char* message) {
  const QString path = QString::fromStdString(ShowSignalPath(demo));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wakeMs);
  // The do-while makes at least one attempt even when wakeMs is zero. Each attempt may wait 100 ms
  // to connect, so the total span can overrun wakeMs by one attempt. Giving up is silent.
  do {
    QLocalSocket socket;
    socket.connectToServer(path, QIODevice::WriteOnly);
    if (socket.waitForConnected(100)) {
      socket.write(message);
      socket.waitForBytesWritten(500);
      socket.disconnectFromServer();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  } while (std::chrono::steady_clock::now() < deadline);
}

}  // namespace

TControlSwitches ParseControlSwitches(const std::vector<std::string>& args) {
  TControlSwitches switches;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (IsSwitch(arg, "tray")) switches.Tray = true;
    if (IsSwitch(arg, "demo")) switches.Demo = true;
    if (IsSwitch(arg, "wait-instance")) switches.WaitInstance = true;
    // "-render-demo" takes the next argument as its folder when one exists. "-render-demo:out"
    // matches the 12-character "render-demo:" after the prefix, so the folder is "out"; a bare
    // "-render-demo:" is not accepted because it needs more than 13 characters.
    if (IsSwitch(arg, "render-demo")) {
      switches.RenderDemo = true;
      if (i + 1 < args.size()) switches.RenderDirectory = args[++i];
    } else if (arg.size() > 13 && (arg[0] == '-' || arg[0] == '/') &&
               EqualsIgnoreCase(arg.substr(1, 12), "render-demo:")) {
      switches.RenderDemo = true;
      switches.RenderDirectory = arg.substr(13);
    }
  }
  return switches;
}

std::string InstanceMutexName(bool demo) { return std::string("Global\\VXNA.Orvanedesk.v1") + (demo ? ".demo" : ""); }

std::string ShowSignalPath(bool demo) {
  // Demo and normal modes get different sockets because ".demo" is part of the name. The name's
  // backslash becomes "_" through FileSafeName.
  return TNamedLock::LockDirectory() + "/" + FileSafeName(InstanceMutexName(demo) + ".show") + ".sock";
}

TSingleInstance::~TSingleInstance() {
  // The server is closed before the lock is released, so it stops accepting while this process
  // still holds the instance.
  if (FServer != nullptr) {
    FServer->close();
    delete FServer;
  }
  Release();
}

void TSingleInstance::Release() {
  if (FLock) FLock->Release();
}

void TSingleInstance::ListenForShow(std::function<void()> onShow, std::function<void()> onYield) {
  // A second call does nothing. If listen fails, the server object stays and the call returns
  // silently, so no show signal will arrive.
  if (FServer != nullptr) return;
  FServer = new QLocalServer;
  // Any user's later start may wake this instance, as the show event is machine-wide.
  FServer->setSocketOptions(QLocalServer::WorldAccessOption);
  const QString path = QString::fromStdString(ShowSignalPath(FDemo));
  QLocalServer::removeServer(path);  // a leftover of an instance that died; we hold the mutex
  if (!FServer->listen(path)) return;
  QObject::connect(FServer, &QLocalServer::newConnection, FServer, [this, onShow, onYield] {
    // The loop drains every pending connection, because one newConnection signal can stand for
    // several.
    while (QLocalSocket* socket = FServer->nextPendingConnection()) {
      // One line per connection: "show", or "yield" from an elevated instance. The peer is
      // read at once: a sender that already hung up leaves no descriptor to ask later.
      const std::optional<uint32_t> peer = LocalPeerUid(static_cast<intptr_t>(socket->socketDescriptor()));
      // Runs on readyRead, on disconnected, or at once when bytes are already waiting. It waits
      // only while the peer is still connected without a full line, so a sender that hangs up
      // without a newline still counts. Disconnecting the socket's signals stops a second run for
      // the same connection. Anything but "yield" from uid 0 with onYield set is a show request,
      // including empty lines and unknown peers.
      auto handle = [socket, onShow, onYield, peer] {
        if (!socket->canReadLine() && socket->state() == QLocalSocket::ConnectedState) return;
        const QByteArray line = socket->readLine().trimmed();
        socket->disconnect();
        socket->deleteLater();
        if (line == "yield" && onYield && peer && *peer == 0)
          onYield();
        else
          onShow();
      };
      QObject::connect(socket, &QLocalSocket::readyRead, socket, handle);
      QObject::connect(socket, &QLocalSocket::disconnected, socket, handle);
      if (socket->bytesAvailable() > 0) handle();
    }
  });
}

std::unique_ptr<TSingleInstance> AcquireSingleInstance(bool tray, bool wait, bool demo, int waitMs, int wakeMs) {
  std::unique_ptr<TNamedLock> lock;
  try {
    lock = std::make_unique<TNamedLock>(InstanceMutexName(demo));
  } catch (const std::exception& e) {
    throw EOrvane(std::string("控制中心互斥检查失败：") + e.what());
  }
  // Only with `wait` does a losing start ask the holder to yield (trying for at most 1000 ms) and
  // then block for up to waitMs. A losing tray start stays silent, so a "-tray" autostart never
  // pops up the running window.
  bool owner = lock->TryAcquire();
  if (!owner && wait) {
    SignalRunningInstance(demo, std::min(wakeMs, 1000), "yield\n");
    owner = lock->Acquire(static_cast<uint32_t>(waitMs));
  }
  if (!owner) {
    if (!tray) SignalRunningInstance(demo, wakeMs, "show\n");
    return nullptr;
  }
  std::unique_ptr<TSingleInstance> instance(new TSingleInstance);
  instance->FLock = std::move(lock);
  instance->FDemo = demo;
  return instance;
}

std::string DemoEventPath(const std::string& name) {
  fs::path base;
  // XDG_RUNTIME_DIR is used when it is set and non-empty; otherwise the system temp folder is
  // used.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    base = runtime;
  else
    base = fs::temp_directory_path();
  return (base / FileSafeName("Local\\VXNA.Orvanedesk." + name + ".event")).string();
}

void SetDemoEvent(const std::string& name, bool set) {
  const fs::path path = DemoEventPath(name);
  // Setting creates an empty owner-only file only when no regular file is there yet. All errors
  // are swallowed, so an event that cannot be written is simply not signalled.
  try {
    if (!set) {
      DefaultFileSystem().Remove(path);
    } else if (DefaultFileSystem().EntryKind(path) != TFileSystem::TEntryKind::File) {
      CreateFileExclusive(path, "", /*ownerOnly=*/true);
    }
  } catch (...) {
  }
}

std::string StartupLogPath() {
  fs::path base;
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) {
    base = local;
  } else if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".local" / "state";
  } else {
    return "";
  }
  return (base / "VXNA" / "Orvanedesk" / "startup.log").string();
}

void WriteStartupLog(const std::string& path, const std::string& text) {
  try {
    if (path.empty()) return;
    const fs::path file(path);
    TFileSystem& files = DefaultFileSystem();
    files.CreateFolder(file.parent_path(), /*ownerOnly=*/true);
    // The size is checked before appending, so the log can pass the limit by one line. Trimming
    // atomically replaces the whole file with the marker, and the new line follows it.
    const std::optional<uint64_t> size = files.FileSize(file);
    if (size && *size > kStartupLogLimit)
      PublishFileAtomic(file, "[previous startup records trimmed]\r\n", /*ownerOnly=*/true, files);
    AppendToFile(file, FormatLocalDateTime(LocalNow(), /*withMilliseconds=*/true) + " " + ControlRedact(text) + "\r\n",
                 files);
  } catch (...) {
  }
}

QString SplashStatusText(int elapsedMs) {
  // These thresholds split the 650 ms splash into three texts: 0–219 ms, 220–429 ms, and 430 ms
  // onward.
  if (elapsedMs < 220) return QString::fromUtf8("正在启动…");
  if (elapsedMs < 430) return QString::fromUtf8("正在准备本机服务查询…");
  return QString::fromUtf8("即将就绪");
}

// Blocks in its own loop instead of the event loop. About every 10 ms it widens the bar to
// elapsed/650 of S(380) and processes events, so the splash paints while startup waits. For
// example, at 325 ms the bar is S(380)*325/650 = S(190) wide.
void ShowSplash() {
  QScreen* screen = QGuiApplication::primaryScreen();
  // The DPI is rounded and never goes below 96. S scales a 96-dpi length by dpi/96, so at 144 dpi
  // S(440) gives 660.
  const int dpi = screen ? std::max(96, static_cast<int>(std::lround(screen->logicalDotsPerInch()))) : 96;
  QWidget splash(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  SetControlDpi(&splash, dpi);
  auto S = [dpi](int length) { return MulDiv(length, dpi, 96); };
  splash.resize(S(440), S(190));
  QPalette palette = splash.palette();
  palette.setColor(QPalette::Window, QColor(16, 39, 69));
  palette.setColor(QPalette::WindowText, Qt::white);
  splash.setPalette(palette);
  splash.setAutoFillBackground(true);
  auto* icon = new QLabel(&splash);
  icon->setPixmap(ApplicationIcon().pixmap(S(52), S(52)));
  icon->setScaledContents(true);
  icon->setGeometry(S(28), S(30), S(52), S(52));
  auto* title = new QLabel(QString::fromUtf8("Meridan · 网关控制中心"), &splash);
  title->setFont(ControlFont(dpi, 17));
  title->setGeometry(S(98), S(39), S(320), S(38));
  auto* status = new QLabel(&splash);
  status->setFont(ControlFont(dpi, 10));
  QPalette statusPalette = status->palette();
  statusPalette.setColor(QPalette::WindowText, QColor(184, 200, 216));
  status->setPalette(statusPalette);
  status->setGeometry(S(30), S(96), S(380), S(25));
  auto* bar = new QWidget(&splash);
  bar->setAutoFillBackground(true);
  QPalette barPalette = bar->palette();
  barPalette.setColor(QPalette::Window, QColor(36, 91, 218));
  bar->setPalette(barPalette);
  bar->setGeometry(S(30), S(150), 0, S(4));
  if (screen) splash.move(screen->geometry().center() - splash.rect().center());
  splash.show();
  QElapsedTimer elapsed;
  elapsed.start();
  while (elapsed.elapsed() < 650) {
    const int ms = static_cast<int>(elapsed.elapsed());
    bar->resize(S(380) * ms / 650, S(4));
    status->setText(SplashStatusText(ms));
    QApplication::processEvents();
    QThread::msleep(10);
  }
  splash.close();
}

namespace {

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

// Re-starts this program through the desktop's privilege prompt with "-wait-instance",
// keeping the session's display. The prompt runs on its own: the new instance asks this one
// to make way once it runs; `declined` runs when the prompt was dismissed or refused.
bool StartElevatedInstance(std::function<void()> declined) {
  const QString pkexec = QStringLiteral("/usr/bin/pkexec");
  if (!QFile::exists(pkexec)) return false;
  QStringList args = {QStringLiteral("env")};
  // Only the session variables that are set and non-empty are passed on through env. Returns false
  // when the prompt program is missing or fails to start within 3 s; otherwise the outcome arrives
  // later through finished.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE"})
    if (const char* value = std::getenv(name); value && *value)
      args << QString::fromUtf8(name) + QLatin1Char('=') + QString::fromUtf8(value);
  args << QString::fromStdString(ExecutablePath().string()) << QStringLiteral("-wait-instance");
  // Deliberately without a parent and never deleted while the prompt or the new instance
  // runs: this process ends when the new instance takes over, and the prompt must survive.
  auto* process = new QProcess;
  process->setProgram(pkexec);
  process->setArguments(args);
  process->setWorkingDirectory(QString::fromStdString(ProgramDirectory().string()));
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(process, &QProcess::finished, process, [process, declined](int code, QProcess::ExitStatus) {
    if (code == 126 || code == 127) declined();  // dismissed, or not authorised
    process->deleteLater();
  });
  process->start();
  if (process->waitForStarted(3000)) return true;
  delete process;
  return false;
}

}  // namespace

int RunControlCentre(int argc, char** argv) {
  // The program name is skipped when argc is positive.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const TControlSwitches switches = ParseControlSwitches(args);
  const std::string logPath = switches.Demo ? std::string() : StartupLogPath();
  auto log = [&](const std::string& text) {
    if (!switches.Demo) WriteStartupLog(logPath, text);
  };
  log(std::string("START tray=") + TrueFalse(switches.Tray));
  try {
    std::unique_ptr<TSingleInstance> instance =
        AcquireSingleInstance(switches.Tray, switches.WaitInstance, switches.Demo);
    // The lock is taken before QApplication exists, so a second start exits without building any
    // GUI.
    if (!instance) return 0;

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvanedesk"));
    QApplication::setApplicationDisplayName(QString::fromUtf8("Orvane · 门店网关"));
    QApplication::setWindowIcon(ApplicationIcon());
    // Closing the last window does not quit; only ExitConfirmed, connected below, ends the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setFont(ControlFont(96, 10));

    if (!switches.Tray) {
      ShowSplash();
      log("SPLASH_READY");
    }
    TControlFormEnvironment environment;
    environment.StartupLog = log;
    environment.StartElevated = StartElevatedInstance;
    if (switches.Demo) {
      // Both demo events start cleared, so nothing from a previous demo run is seen as set.
      SetDemoEvent("DemoVisible", false);
      SetDemoEvent("DemoTick", false);
      environment.DemoEvent = [](const std::string& name) { SetDemoEvent(name, true); };
    }
    InstallControlCore(environment);
    auto form = std::make_unique<TGatewayControlForm>(ProgramDirectory(), switches.Demo, environment);
    log("FORM_CREATED");
    // The handlers are connected only after the form exists, so a show or yield request always
    // finds a form.
    instance->ListenForShow([&form] { form->RequestShow(); }, [&form] { form->YieldToElevatedInstance(); });
    QObject::connect(form.get(), &TGatewayControlForm::ExitConfirmed, &application, &QApplication::quit);
    // The end of the desktop session ends the control centre too.
    QObject::connect(&application, &QGuiApplication::commitDataRequest, form.get(),
                     [&form](QSessionManager&) { form->EndWithSession(); });

    // A render run needs demo mode, "render-demo" and a folder; without a folder the start falls
    // through to the normal window. Rendering releases the lock before returning 0.
    if (switches.Demo && switches.RenderDemo && !switches.RenderDirectory.empty()) {
      form->show();
      QApplication::processEvents();
      try {
        form->ExportDemo(QString::fromStdString(switches.RenderDirectory));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
      }
      instance->Release();
      return 0;
    }
    if (!switches.Tray) {
      form->ShowControlCentre();
      log(std::string("FORM_SHOWN native=") + TrueFalse(form->isVisible()));
    }
    log("MESSAGE_LOOP");
    const int code = QApplication::exec();
    // The form is destroyed before the instance, so the lock is held until the window is gone.
    form.reset();
    instance.reset();
    return code;
  } catch (const std::exception& e) {
    log(std::string("STARTUP_ERROR ") + ExceptionClassName(e) + ": " + e.what());
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
