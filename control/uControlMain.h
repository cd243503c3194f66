#pragma once
// The control centre's window: a custom-framed window with the gradient header, the
// navigation sidebar, seven pages and the status line. It submits jobs to the worker on a
// fixed cadence and on user actions, renders each result (service, the gateway's signed
// snapshot, the machine list, logs), edits Orvane.ini and offers the service, firewall,
// autostart and desktop-icon operations. In demonstration mode synthetic data replaces the
// worker and nothing on the machine changes. GUI thread only.
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QStackedWidget;
class QSystemTrayIcon;
class TResilientTrayIcon;
class QTimer;
class QTreeWidget;
class TControlButton;
class TControlCard;
class TControlComboBox;
class TControlEditFrame;
class TControlFacts;
class TControlHeader;
class TControlScrollBox;
class TControlSidebar;
class TControlStatusBar;
class TControlToggle;
class TControlSettings;

// The control centre's own version; the gateway it talks to should run the same.
inline constexpr const char* kControlCentreVersion = "2.3.86";

// What the window needs of the background worker (one job at a time; results are JSON).
class IControlJobs {
 public:
  virtual ~IControlJobs() = default;
  // False while a job runs or an untaken result waits.
  virtual bool Submit(const std::string& job, const std::string& query, const std::string& logName, int page) = 0;
  // The finished job's result once, then "".
  virtual std::string TakeResult() = 0;
  virtual bool Busy() const = 0;
  // Busy with a job other than "poll" and "logs".
  virtual bool Mutating() const = 0;
};

// The machine-facing operations of the window that tests replace.
struct TControlFormEnvironment {
  std::function<bool()> IsElevated;
  // Answers a confirmation; default: the modal ConfirmDialog.
  std::function<bool(const QString& title, const QString& text, const QString& confirm)> Confirm;
  // One line of the startup log; default: none.
  std::function<void(const std::string&)> StartupLog;
  // Restarts the program elevated with "-wait-instance"; true when the privilege prompt
  // started. The argument runs later when the user declined it.
  std::function<bool(std::function<void()> declined)> StartElevated;
  // The worker; created by the window from the program directory when empty (not in demo).
  std::function<std::unique_ptr<IControlJobs>(const std::filesystem::path&)> CreateWorker;
  // Redaction of every text the window shows from outside.
  std::function<std::string(const std::string&)> Redact;
  // Sets a demonstration event ("DemoVisible", "DemoTick") that outside tools wait for.
  std::function<void(const std::string&)> DemoEvent;
  // DPI to lay out with; 0 = the screen's.
  int Dpi = 0;
};

class TGatewayControlForm : public QWidget {
  Q_OBJECT
 public:
  TGatewayControlForm(std::filesystem::path directory, bool demo, TControlFormEnvironment environment);
  ~TGatewayControlForm() override;

  void SubmitJob(const std::string& job);
  void PollNow();
  void RenderResult(const std::string& json);
  void ShowNotice(const QString& text, bool warning);
  void AddActivity(const QString& text);
  void UpdateActionButtons();
  void SelectPage(int index);
  // Writes control-tree.txt, control-W-P.png and demo-scope.txt into `directory`; raises
  // EOrvane outside demonstration mode or when the directory cannot be written.
  void ExportDemo(const QString& directory);

  void ShowControlCentre();
  void ExitControlCentre();
  void EnterAdminMode();
  // The elevated instance started by EnterAdminMode runs: end this one so it can take over.
  void YieldToElevatedInstance() { EndApplication(); }
  // The desktop session ends: the window really closes and the program ends.
  void EndWithSession() { EndApplication(); }
  // One step of the 200 ms timer (the timer calls it; tests call it directly).
  void TimerTick();
  // A second start asked this instance to show its window; handled on the next tick.
  void RequestShow() { FShowSignal = true; }

  bool Demo() const { return FDemo; }
  bool ExitMarked() const { return FExit; }
  int PageNo() const { return FPageNo; }
  int PageCount() const { return FPageCount; }
  QString NoticeText() const;
  bool NoticeWarning() const { return FNoticeWarning; }
  QString RefreshText() const;
  void SetRefreshText(const QString& text);
  QString TrayHint() const;
  TResilientTrayIcon* Tray() const { return FTray; }
  // Lays the window out for client size `width` × `height` (at the window's DPI).
  void ResizeClient(int width, int height);
  int Dpi() const { return FDpi; }

 signals:
  void ExitConfirmed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Marks the exit, removes the tray icon and closes: the program ends.
  void EndApplication();
  void BuildControls();
  void BuildHeader();
  void BuildSidebar();
  void BuildContent();
  QWidget* BuildOverviewPage();
  QWidget* BuildMachinesPage();
  QWidget* BuildSettingsPage(const std::vector<int>& groups);
  QWidget* BuildLogsPage();
  QWidget* BuildMaintenancePage();
  TControlButton* ActionButton(QWidget* parent, const QString& caption, const std::string& job, int icon);
  void OnAction(TControlButton* button);
  void LayoutAll();
  void LayoutHeader();
  void LayoutOverview();
  void LayoutMachines();
  void LayoutSettings(QWidget* page);
  void LayoutLogs();
  void LayoutMaintenance();
  void FitColumns();
  void RenderMachines(const std::string& itemsJson, const class TJsonValue* items);
  void RenderDemo();
  std::string DemoResult() const;
  void LoadSettings(bool asked);
  void SaveSettings();
  void EditorChanged();
  void ToggleDesktopShortcut();
  void ReadDesktopShortcut();
  void ToggleAutoStart();
  void ReadAutoStartSwitch();
  void OpenFolder(bool logs);
  void GoToPage(int page);
  void UpdateMaximiseGlyph();
  int HitEdges(const QPoint& globalPos) const;
  QString Redacted(const std::string& text) const;
  void Log(const std::string& line);
  int S(int length) const;

 public:
  // Controls tests look at (owned by the window).
  struct TControls {
    TControlHeader* Header = nullptr;
    TControlButton* AdminButton = nullptr;
    TControlButton* MinimiseButton = nullptr;
    TControlButton* MaximiseButton = nullptr;
    TControlButton* CloseButton = nullptr;
    TControlSidebar* Sidebar = nullptr;
    std::vector<TControlButton*> Navigation;
    QLabel* VersionLabel = nullptr;
    QWidget* Content = nullptr;
    QLabel* Title = nullptr;
    TControlStatusBar* StatusBar = nullptr;
    QLabel* Notice = nullptr;
    QLabel* Refresh = nullptr;
    QStackedWidget* Pages = nullptr;
    // overview
    TControlScrollBox* OverviewBox = nullptr;
    TControlCard* ServiceCard = nullptr;
    QLabel* ServiceValue = nullptr;
    QLabel* ServiceSub = nullptr;
    TControlCard* MachinesCard = nullptr;
    QLabel* MachinesValue = nullptr;
    QLabel* MachinesSub = nullptr;
    TControlCard* ControlCard = nullptr;
    TControlButton* StartButton = nullptr;
    TControlButton* StopButton = nullptr;
    TControlButton* RestartButton = nullptr;
    TControlButton* RefreshButton = nullptr;
    TControlCard* ConnectionCard = nullptr;
    TControlFacts* ConnectionFacts = nullptr;
    TControlCard* IdentityCard = nullptr;
    TControlFacts* IdentityFacts = nullptr;
    TControlCard* ActivityCard = nullptr;
    QPlainTextEdit* Activity = nullptr;
    // machines
    TControlEditFrame* Search = nullptr;
    TControlButton* QueryButton = nullptr;
    QTreeWidget* Machines = nullptr;
    TControlButton* FirstPage = nullptr;
    TControlButton* PrevPage = nullptr;
    TControlButton* NextPage = nullptr;
    TControlButton* LastPage = nullptr;
    QLabel* PageLabel = nullptr;
    // settings pages
    std::vector<QWidget*> SettingsPages;
    // logs
    TControlComboBox* LogChoice = nullptr;
    TControlButton* LogRefresh = nullptr;
    TControlToggle* LogPause = nullptr;
    QPlainTextEdit* LogText = nullptr;
    // maintenance
    TControlButton* InstallButton = nullptr;
    TControlButton* UninstallButton = nullptr;
    TControlButton* FirewallButton = nullptr;
    TControlButton* OpenProgramDir = nullptr;
    TControlButton* OpenLogDir = nullptr;
    TControlToggle* DesktopShortcut = nullptr;
    TControlToggle* AutoStart = nullptr;
  };
  const TControls& Controls() const { return C; }
  // The editor of a settings field, by "Section.Key".
  QWidget* Editor(const std::string& name) const;

 private:
  TControls C;
  std::filesystem::path FDirectory;
  bool FDemo = false;
  bool FExit = false;
  bool FDirty = false;
  bool FLoading = false;
  bool FStartupLogged = false;
  bool FShowSignal = false;
  bool FNoticeWarning = false;
  TControlFormEnvironment FEnv;
  std::unique_ptr<IControlJobs> FWorker;
  std::shared_ptr<TControlSettings> FSettings;  // shared: the type stays opaque here
  std::map<std::string, QWidget*> FEditMap;
  std::vector<TControlButton*> FActions;
  int FPageNo = 1;
  int FPageCount = 1;
  int FServiceState = 0;
  bool FInstalled = false;
  bool FOwned = false;
  uint64_t FLastTick = 0;
  std::string FSnapshot;
  std::string FMachineJSON;
  bool FMachinesShown = false;
  std::string FPendingAction;
  QString FServiceText;
  int FDpi = 96;
  QTimer* FTimer = nullptr;
  QWidget* FBorder = nullptr;
  TResilientTrayIcon* FTray = nullptr;
  bool FAutoStartFirstRun = false;
  bool FIgnoreToggle = false;
};
