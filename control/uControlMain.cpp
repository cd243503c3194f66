/*
 * Builds and runs the frameless control-centre window. The constructor creates every control once,
 * and LayoutAll positions them on each resize; a 200 ms timer and a tray icon are then started.
 * Work reaches the local service only through the worker from the environment: SubmitJob hands it
 * a job name with the search text, log name and page number. TimerTick then takes the JSON result
 * and passes it to RenderResult, which sets FServiceState, FInstalled and FOwned.
 * UpdateActionButtons derives the enabled action buttons from those flags, elevation and any
 * running or queued job. Demo mode has no worker and changes the flags directly. Closing only
 * hides the window; ExitControlCentre ends it.
 */
#include "control/uControlMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QSystemTrayIcon>
#include <QTextBlock>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <cstdio>

#include "control/uControlIcon.h"
#include "control/uControlNative.h"
#include "control/uControlTray.h"
#include "core/uClock.h"
#include "core/uErrors.h"
#include "core/uJson.h"

namespace fs = std::filesystem;

namespace {

// Literals and service strings here are UTF-8; these overloads convert either form to QString.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }
QString U(const std::string& utf8) { return QString::fromStdString(utf8); }

// Shared tones: kGood marks a service in state 4 and online machines, kWarnRed marks warnings and
// state 1, kNeutral is the service card's other state, and kWarnBar is the status bar behind a
// warning.
const QColor kGood{22, 120, 96};
const QColor kWarnRed{192, 76, 80};
const QColor kNeutral{178, 189, 200};
const QColor kWarnBar{254, 240, 244};

// Design sizes in 96-dpi pixels; every use goes through S so they scale with the display.
constexpr int kClientWidth = 1240, kClientHeight = 780;
constexpr int kHeaderHeight = 76, kSidebarWidth = 192, kMargin = 24, kTitleHeight = 66, kStatusHeight = 44;
constexpr int kGap = 16;

// Index i names sidebar button i, the page at index i in the page stack, and the title SelectPage
// shows. kNavIcons gives each button's icon number. Both arrays need seven entries to match the
// loop in BuildSidebar.
const char* kNavCaptions[] = {"运行总览", "机器终端", "连接配置", "更新与播报", "本地缓存", "运行日志", "维护工具"};
const int kNavIcons[] = {1, 2, 3, 4, 13, 5, 11};

// The colour is set through the palette's WindowText role, the same role SetLabelColour changes
// later.
QLabel* MakeLabel(QWidget* parent, const QString& text, double points, bool bold, const QColor& colour) {
  auto* label = new QLabel(text, parent);
  label->setFont(ControlFont(parent, points, bold));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

void SetLabelColour(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

// A label that shortens its text with an ellipsis at the end instead of clipping.
class TElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // The full text is kept apart from QLabel's own text, which this path never sets. It also
  // becomes the tooltip, so the whole wording stays reachable when the painted copy is shortened.
  // update() is needed because nothing else schedules a repaint.
  void SetFullText(const QString& text) {
    FFull = text;
    setToolTip(text);
    update();
  }
  // Callers read notices through this, not text(), which stays empty for these labels.
  QString FullText() const { return FFull; }

 protected:
  // Replaces QLabel's painting entirely: only FFull is drawn, elided to the widget width and
  // always centred vertically, whatever the horizontal alignment.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), alignment() | Qt::AlignVCenter, fontMetrics().elidedText(FFull, Qt::ElideRight, width()));
  }

 private:
  QString FFull;
};

// The window's one-pixel dark navy border (the frame a system caption would otherwise
// draw); it lies over everything and lets the mouse through.
class TWindowBorder : public QWidget {
 public:
  // LayoutAll raises this widget over every child. Being transparent for mouse events lets clicks
  // and hover still reach the controls below.
  explicit TWindowBorder(QWidget* window) : QWidget(window) { setAttribute(Qt::WA_TransparentForMouseEvents); }

 protected:
  void paintEvent(QPaintEvent*) override {
    // A maximised window draws no border.
    if (window()->isMaximized()) return;
    QPainter painter(this);
    painter.setPen(QColor(16, 39, 69));
    // The -1 adjustment keeps the right and bottom lines inside the widget instead of one pixel
    // past it.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
};

// A read-only, frameless plain-text view on a white base, used for the activity list and the log
// view.
QPlainTextEdit* MakeMemo(QWidget* parent, const QFont& font, const QColor& text) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setReadOnly(true);
  memo->setFont(font);
  memo->setFrameShape(QFrame::NoFrame);
  QPalette palette = memo->palette();
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::Text, text);
  memo->setPalette(palette);
  return memo;
}

// Maps a machine state from the service to the label in the state column. Any other value,
// including empty, becomes the pending-confirmation label.
QString StateLabel(const std::string& state) {
  if (state == "online") return U("点购端在线");
  if (state == "reachable") return U("网络可达");
  if (state == "offline") return U("已关机");
  if (state == "stale") return U("心跳过期");
  return U("待确认");
}

// Works from the label because the delegate only has the cell text. The offline label and the
// pending label both fall through to grey.
QColor StateColour(const QString& label) {
  if (label == U("点购端在线")) return kGood;
  if (label == U("网络可达")) return QColor(36, 108, 137);
  if (label == U("心跳过期")) return QColor(156, 105, 19);
  return ControlColour::GreyText;
}

// Reads a field as display text whatever its JSON type: strings as they are, numbers by their
// number text, booleans as true or false. A missing field, null or any other type gives the
// fallback.
std::string Text(const TJsonValue& object, const char* name, const std::string& fallback) {
  const TJsonValue* value = object.Find(name);
  if (value == nullptr || value->IsNull()) return fallback;
  if (auto text = value->AsString()) return *text;
  if (auto number = value->NumberText()) return *number;
  if (auto flag = value->AsBoolean()) return *flag ? "true" : "false";
  return fallback;
}

// Accepts an integer or a numeric string, so "page":"3" reads as 3. std::stoll stops at the first
// non-digit, so "12abc" reads as 12. An unparsable string or any other type gives the fallback.
int64_t Number(const TJsonValue& object, const char* name, int64_t fallback) {
  const TJsonValue* value = object.Find(name);
  if (value == nullptr) return fallback;
  if (auto n = value->AsInt64()) return *n;
  if (auto s = value->AsString()) {
    try {
      return std::stoll(*s);
    } catch (...) {
    }
  }
  return fallback;
}

// Local clock time as hh:mm:ss, used to prefix activity lines and the refresh label.
QString NowText() { return QTime::currentTime().toString(QStringLiteral("hh:mm:ss")); }

// Draws the machine list's rows: stripes, the selection, the state pill and the focus frame.
class TMachineRowDelegate : public QStyledItemDelegate {
 public:
  // FList gives the delegate the list's DPI, fonts, focus state and current index.
  explicit TMachineRowDelegate(QTreeWidget* list) : QStyledItemDelegate(list), FList(list) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // Rows are a fixed 36 design pixels high whatever the font; only the width comes from the base
    // class.
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), Scaled(FList, 36));
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // Counts row paints; TimerTick reports the total in its first RUNNING log line.
    ++ControlPaintCount;
    const bool selected = option.state & QStyle::State_Selected;
    // Selection wins over striping. Odd rows get the faint stripe, so row 0 is white.
    QColor background = selected ? QColor(218, 235, 252) : (index.row() % 2 == 1 ? QColor(248, 251, 253) : Qt::white);
    painter->fillRect(option.rect, background);
    const int inset = Scaled(FList, 14);
    const QRect cell = option.rect.adjusted(inset, 0, -inset, 0);
    const QString text = index.data().toString();
    // Column 2 is the state column and is drawn as a pill. Column 0, the machine number, is bold
    // and dark; the others are grey and elided to the cell.
    if (index.column() == 2) {
      PaintPill(painter, cell, text);
    } else {
      const QFont font = ControlFont(FList, 10, index.column() == 0);
      painter->setFont(font);
      painter->setPen(index.column() == 0 ? ControlColour::DarkText : ControlColour::GreyText);
      painter->drawText(cell, Qt::AlignLeft | Qt::AlignVCenter,
                        QFontMetrics(font).elidedText(text, Qt::ElideRight, cell.width()));
    }
    // The focus frame follows the current row, not the selection, and appears only while the list
    // has focus. Each cell draws the top and bottom lines, and only the first and last columns add
    // side lines, so the cells together form one rectangle around the row.
    const QModelIndex current = FList->currentIndex();
    if (FList->hasFocus() && current.isValid() && current.row() == index.row()) {
      painter->save();
      painter->setPen(QPen(ControlColour::Accent, 1));
      QRect frame = option.rect.adjusted(0, 1, -1, -2);
      if (index.column() == 0) frame.setLeft(frame.left() + 1);
      painter->drawLine(frame.topLeft(), frame.topRight());
      painter->drawLine(frame.bottomLeft(), frame.bottomRight());
      if (index.column() == 0) painter->drawLine(frame.topLeft(), frame.bottomLeft());
      if (index.column() == index.model()->columnCount() - 1) painter->drawLine(frame.topRight(), frame.bottomRight());
      painter->restore();
    }
  }

 private:
  // Sizes the pill to its text, but it is never wider than the cell nor taller than the cell less
  // 8 design pixels. Its colour comes from StateColour, blended towards white for the fill, with a
  // solid dot before the text.
  void PaintPill(QPainter* painter, const QRect& cell, const QString& text) const {
    const QColor colour = StateColour(text);
    QFont font = ControlFont(FList, 10);
    // The pill text is 90% of the 10-point font's pixel size, at least 1: 15 px becomes 13 px
    // through integer division.
    font.setPixelSize(std::max(1, font.pixelSize() * 9 / 10));
    const QFontMetrics metrics(font);
    const int dot = Scaled(FList, 7);
    const int pad = Scaled(FList, 8);
    const int height = std::min(cell.height() - Scaled(FList, 8), metrics.height() + Scaled(FList, 8));
    // The width is padding, dot, a 6-pixel gap, the text advance and padding again, clipped to the
    // cell width.
    const int width = std::min(cell.width(), pad + dot + Scaled(FList, 6) + metrics.horizontalAdvance(text) + pad);
    const QRect pill(cell.left(), cell.top() + (cell.height() - height) / 2, width, height);
    DrawRoundRect(*painter, pill, height, Blend(Qt::white, colour, 13), ControlColour::None);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(Qt::NoPen);
    painter->setBrush(colour);
    painter->drawEllipse(QRectF(pill.left() + pad, pill.center().y() - dot / 2.0 + 0.5, dot, dot));
    painter->restore();
    painter->setFont(font);
    painter->setPen(colour);
    const int tx = pill.left() + pad + dot + Scaled(FList, 6);
    // The text box ends half a pad short of the pill's right edge. The text is elided to the same
    // width, so it cannot run past the rounded end.
    painter->drawText(QRect(tx, pill.top(), pill.right() - tx - pad / 2, pill.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(text, Qt::ElideRight, pill.right() - tx - pad / 2));
  }
  QTreeWidget* FList;
};

}  // namespace

// ============================================================================ creation

TGatewayControlForm::TGatewayControlForm(fs::path directory, bool demo, TControlFormEnvironment environment)
    : QWidget(nullptr), FDirectory(std::move(directory)), FDemo(demo), FEnv(std::move(environment)) {
  // Gives the three callbacks IsElevated, Confirm and Redact defaults, so the rest of the form
  // calls them without null checks: not elevated, the built-in confirm dialog and no redaction.
  if (!FEnv.IsElevated) FEnv.IsElevated = [] { return false; };
  if (!FEnv.Confirm)
    FEnv.Confirm = [this](const QString& title, const QString& text, const QString& confirm) {
      return ConfirmDialog(this, title, text, confirm);
    };
  if (!FEnv.Redact) FEnv.Redact = [](const std::string& text) { return text; };
  // An explicit Dpi from the environment wins. Otherwise the primary screen's logical DPI is used,
  // rounded and never below 96, or 96 with no screen. At 144 dpi, S(100) is 150.
  FDpi = FEnv.Dpi > 0
             ? FEnv.Dpi
             : std::max(96, static_cast<int>(std::lround(QGuiApplication::primaryScreen()
                                                             ? QGuiApplication::primaryScreen()->logicalDotsPerInch()
                                                             : 96.0)));
  // Set before BuildControls, so every font and size built there sees the chosen DPI.
  SetControlDpi(this, FDpi);
  setWindowTitle(U("Meridan · 门店网关控制中心"));
  // Frameless: the header, the caption buttons, TWindowBorder and the edge hit-testing in
  // eventFilter take over what a system caption does. The system-menu and min/max hints are kept.
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint);
  setFont(ControlFont(this, 10));
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, ControlColour::Page);
  setPalette(palette);
  setWindowIcon(ApplicationIcon());
  setMinimumSize(S(900), S(590));
  resize(S(kClientWidth), S(kClientHeight));
  // Mouse tracking delivers moves with no button pressed, which eventFilter needs to switch the
  // resize cursor over the window itself.
  setMouseTracking(true);
  BuildControls();
  Log("FORM_BUILT");
  // Receives every application event; eventFilter passes on those of other windows untouched.
  qApp->installEventFilter(this);

  // Demo mode creates no worker. It starts as installed, owned and in state 4, and RenderDemo
  // fills the views.
  if (FDemo) {
    LoadSettings(false);
    FInstalled = FOwned = true;
    FServiceState = 4;
    RenderDemo();
    ShowNotice(U("演示数据 · 未连接真实门店"), false);
  } else {
    // Without a CreateWorker callback FWorker is null. SubmitJob then accepts nothing, and the
    // views keep their waiting texts.
    FWorker = FEnv.CreateWorker ? FEnv.CreateWorker(FDirectory) : nullptr;
    Log("WORKER_CREATED");
    LoadSettings(false);
    Log("SETTINGS_LOADED");
    ReadAutoStartSwitch();
    Log("AUTOSTART_READ");
    ReadDesktopShortcut();
  }
  LayoutAll();
  FTimer = new QTimer(this);
  // The 200 ms tick collects worker results promptly. Polling itself is throttled separately in
  // TimerTick.
  FTimer->setInterval(200);
  connect(FTimer, &QTimer::timeout, this, &TGatewayControlForm::TimerTick);
  FTimer->start();

  FTray = new TResilientTrayIcon(ApplicationIcon(), this);
  FTray->setToolTip(U("Orvane · 门店网关控制中心"));
  auto* menu = new QMenu(this);
  QAction* heading = menu->addAction(U("ORVANE  控制中心"));
  heading->setEnabled(false);
  connect(menu->addAction(U("显示控制中心")), &QAction::triggered, this, &TGatewayControlForm::ShowControlCentre);
  menu->addSeparator();
  connect(menu->addAction(U("退出控制中心")), &QAction::triggered, this, &TGatewayControlForm::ExitControlCentre);
  FTray->setContextMenu(menu);
  // A single click (Trigger) or a double click on the tray icon brings the window back.
  connect(FTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) ShowControlCentre();
  });
  FTray->SetWanted(true);
  // A lost tray icon (the panel restarted) comes back within 5 s.
  auto* trayTimer = new QTimer(this);
  trayTimer->setInterval(TResilientTrayIcon::kAnimateMs);
  connect(trayTimer, &QTimer::timeout, FTray, &TResilientTrayIcon::EnsureRegistered);
  trayTimer->start();

  // The window itself holds the focus at first, so no control shows a focus ring before
  // the user moves there.
  setFocusPolicy(Qt::ClickFocus);
  setFocus();
  // The first poll is sent at once instead of waiting for the first poll interval.
  SubmitJob("poll");
  Log("FORM_READY");
}

// Scales a 96-dpi design length to the current DPI through MulDiv; at 120 dpi, S(24) is 30.
int TGatewayControlForm::S(int length) const { return MulDiv(length, FDpi, 96); }

// Service text passes the environment's redaction before display; by default it comes back
// unchanged.
QString TGatewayControlForm::Redacted(const std::string& text) const { return U(FEnv.Redact(text)); }

void TGatewayControlForm::Log(const std::string& line) {
  // Startup progress goes to the environment's log only outside demo mode and only when a logger
  // is set.
  if (!FDemo && FEnv.StartupLog) FEnv.StartupLog(line);
}

void TGatewayControlForm::BuildControls() {
  BuildHeader();
  BuildSidebar();
  BuildContent();
  // Created after every other child. LayoutAll sizes it to the whole window and raises it again on
  // each layout.
  FBorder = new TWindowBorder(this);
}

void TGatewayControlForm::BuildHeader() {
  C.Header = new TControlHeader(this);
  // Dragging the header hands the move to the window system through startSystemMove. When that
  // returns false the window simply stays where it is.
  connect(C.Header, &TControlHeader::DragStarted, this, [this](QPoint) {
    if (windowHandle() && !windowHandle()->startSystemMove()) {
      // No system move on this platform; nothing else to do.
    }
  });
  // Double-clicking the header toggles maximised, just like the maximise button.
  connect(C.Header, &TControlHeader::DoubleClicked, this, [this] { isMaximized() ? showNormal() : showMaximized(); });
  auto* icon = new QLabel(C.Header);
  icon->setObjectName(QStringLiteral("appIcon"));
  icon->setPixmap(ApplicationIcon().pixmap(S(44), S(44)));
  icon->setGeometry(S(24), S(15), S(44), S(44));
  // The header's labels let mouse events through, so presses on them still reach the header for
  // dragging and double-clicks.
  icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* name = MakeLabel(C.Header, U("Meridan"), 18, true, Qt::white);
  name->setGeometry(S(84), S(11), S(300), S(34));
  name->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* sub = MakeLabel(C.Header, U("门店网关控制中心"), 9, false, QColor(207, 227, 244));
  sub->setGeometry(S(85), S(44), S(300), S(20));
  sub->setAttribute(Qt::WA_TransparentForMouseEvents);

  // Elevation is read once here: an elevated process shows the enabled caption and gets a disabled
  // button.
  const bool elevated = FEnv.IsElevated();
  C.AdminButton = new TControlButton(elevated ? U("管理员 · 已启用") : U("管理员模式"), C.Header);
  C.AdminButton->setObjectName(QStringLiteral("admin"));
  C.AdminButton->SetHeader(true);
  C.AdminButton->SetIcon(11);
  C.AdminButton->resize(S(176), S(43));
  C.AdminButton->setEnabled(!elevated);
  connect(C.AdminButton, &QPushButton::clicked, this, &TGatewayControlForm::EnterAdminMode);

  // Caption-style buttons never take keyboard focus and draw no focus rectangle. Their own arrow
  // cursor overrides any resize cursor eventFilter sets on the window near the top edge.
  auto chrome = [this](int glyph, const char* hint) {
    auto* button = new TControlButton(QString(), C.Header);
    button->SetChrome(glyph);
    button->setToolTip(U(hint));
    button->setFocusPolicy(Qt::NoFocus);
    button->FocusRectSuppressed = true;
    button->setCursor(Qt::ArrowCursor);
    return button;
  };
  C.MinimiseButton = chrome(1, "最小化");
  C.MaximiseButton = chrome(2, "最大化");
  C.CloseButton = chrome(3, "关闭（控制中心仍在托盘运行）");
  connect(C.MinimiseButton, &QPushButton::clicked, this, &QWidget::showMinimized);
  connect(C.MaximiseButton, &QPushButton::clicked, this, [this] { isMaximized() ? showNormal() : showMaximized(); });
  // Close goes through closeEvent, which only hides the window unless EndApplication has set
  // FExit.
  connect(C.CloseButton, &QPushButton::clicked, this, &QWidget::close);
}

void TGatewayControlForm::BuildSidebar() {
  C.Sidebar = new TControlSidebar(this);
  // Button i selects page i. Only the first starts selected, matching the page stack's initial
  // index 0.
  for (int i = 0; i < 7; ++i) {
    auto* button = new TControlButton(U(kNavCaptions[i]), C.Sidebar);
    button->setObjectName(QStringLiteral("nav%1").arg(i));
    button->SetNavigation(true);
    button->SetIcon(kNavIcons[i]);
    button->SetSelected(i == 0);
    connect(button, &QPushButton::clicked, this, [this, i] { SelectPage(i); });
    C.Navigation.push_back(button);
  }
  C.VersionLabel = MakeLabel(C.Sidebar, U("控制中心 ") + U(kControlCentreVersion), 8, false, ControlColour::GreyText);
}

void TGatewayControlForm::BuildContent() {
  C.Content = new QWidget(this);
  C.Title = MakeLabel(C.Content, U(kNavCaptions[0]), 19, true, ControlColour::DarkText);
  C.StatusBar = new TControlStatusBar(C.Content);
  auto* notice = new TElidedLabel(C.StatusBar);
  notice->setFont(ControlFont(this, 9));
  SetLabelColour(notice, ControlColour::GreyText);
  notice->SetFullText(U("就绪"));
  C.Notice = notice;
  auto* refresh = new TElidedLabel(C.StatusBar);
  refresh->setFont(ControlFont(this, 9));
  refresh->setAlignment(Qt::AlignRight);
  SetLabelColour(refresh, ControlColour::GreyText);
  refresh->SetFullText(U("等待本机服务状态…"));
  C.Refresh = refresh;
  // Pages must be added in kNavCaptions order, because SelectPage and SubmitJob rely on index 1
  // being machines, 5 logs and 6 maintenance. The settings pages each get a subset of groups, with
  // groups 0 and 3 sharing one page.
  C.Pages = new QStackedWidget(C.Content);
  C.Pages->addWidget(BuildOverviewPage());
  C.Pages->addWidget(BuildMachinesPage());
  C.Pages->addWidget(BuildSettingsPage({0, 3}));
  C.Pages->addWidget(BuildSettingsPage({1}));
  C.Pages->addWidget(BuildSettingsPage({2}));
  C.Pages->addWidget(BuildLogsPage());
  C.Pages->addWidget(BuildMaintenancePage());
}

// The job name is stored both as the object name and as the "job" property, which OnAction and
// UpdateActionButtons read back. Buttons are collected in FActions for UpdateActionButtons.
// Refresh, query, pager and folder buttons are made elsewhere, so that enable logic never touches
// them.
TControlButton* TGatewayControlForm::ActionButton(QWidget* parent, const QString& caption, const std::string& job,
                                                  int icon) {
  auto* button = new TControlButton(caption, parent);
  button->setObjectName(U(job));
  button->setProperty("job", U(job));
  button->SetIcon(icon);
  button->resize(S(136), S(43));
  connect(button, &QPushButton::clicked, this, [this, button] { OnAction(button); });
  FActions.push_back(button);
  return button;
}

QWidget* TGatewayControlForm::BuildOverviewPage() {
  C.OverviewBox = new TControlScrollBox;
  QWidget* column = C.OverviewBox->Content();

  auto card = [&](int mark, const char* title) {
    auto* c = new TControlCard(column);
    c->Mark = mark;
    auto* label = MakeLabel(c, U(title), 10, true, ControlColour::DarkText);
    label->setObjectName(QStringLiteral("cardTitle"));
    label->setGeometry(S(24), S(18), S(400), S(24));
    return c;
  };
  C.ServiceCard = card(1, "网关服务");
  // The service card stays neutral until a service result sets its accent in RenderResult.
  C.ServiceCard->Accent = kNeutral;
  C.ServiceValue = MakeLabel(C.ServiceCard, U("正在查询"), 20, true, ControlColour::Accent);
  C.ServiceSub = MakeLabel(C.ServiceCard, U("Windows 服务状态"), 9, false, ControlColour::GreyText);
  C.MachinesCard = card(2, "机器连接");
  C.MachinesValue = MakeLabel(C.MachinesCard, U("—"), 20, true, ControlColour::Accent);
  C.MachinesSub = MakeLabel(C.MachinesCard, U("在线 / 已发现"), 9, false, ControlColour::GreyText);

  C.ControlCard = card(0, "服务控制");
  C.StartButton = ActionButton(C.ControlCard, U("启动服务"), "start", 7);
  C.StartButton->SetAccent(true);
  C.StopButton = ActionButton(C.ControlCard, U("停止服务"), "stop", 8);
  C.StopButton->SetDanger(true);
  C.RestartButton = ActionButton(C.ControlCard, U("重启服务"), "restart", 9);
  C.RefreshButton = new TControlButton(U("刷新状态"), C.ControlCard);
  C.RefreshButton->setObjectName(QStringLiteral("refresh"));
  C.RefreshButton->SetIcon(9);
  C.RefreshButton->resize(S(136), S(43));
  // Refresh does not go through OnAction: it polls at once and needs no confirmation.
  connect(C.RefreshButton, &QPushButton::clicked, this, &TGatewayControlForm::PollNow);

  C.ConnectionCard = card(3, "本机连接");
  C.ConnectionFacts = new TControlFacts(C.ConnectionCard);
  C.ConnectionFacts->SetMessage(U("等待连接状态…"));
  C.IdentityCard = card(11, "网关身份");
  C.IdentityFacts = new TControlFacts(C.IdentityCard);
  C.IdentityFacts->SetMessage(U("等待本机识别码与绑定状态…"));
  C.IdentityFacts->setToolTipDuration(-1);

  C.ActivityCard = card(5, "最近活动");
  C.Activity = MakeMemo(C.ActivityCard, ControlFont(this, 9), ControlColour::GreyText);
  C.Activity->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  C.Activity->setLineWrapMode(QPlainTextEdit::NoWrap);
  // The activity card stays hidden until AddActivity first writes to it.
  C.ActivityCard->hide();
  return C.OverviewBox;
}

QWidget* TGatewayControlForm::BuildMachinesPage() {
  auto* page = new QWidget;
  C.Search = new TControlEditFrame(page);
  C.Search->SetIcon(14);
  C.Search->Edit()->setPlaceholderText(U("搜索机器号或 IP"));
  C.Search->Edit()->setMaxLength(80);
  // Editing the search resets to page 1, so the next poll asks for the first page of the new
  // matches. The poll itself waits for Enter or the query button.
  connect(C.Search->Edit(), &QLineEdit::textEdited, this, [this] { FPageNo = 1; });
  connect(C.Search->Edit(), &QLineEdit::returnPressed, this, &TGatewayControlForm::PollNow);
  C.QueryButton = new TControlButton(U("查询"), page);
  C.QueryButton->SetIcon(14);
  C.QueryButton->SetAccent(true);
  connect(C.QueryButton, &QPushButton::clicked, this, &TGatewayControlForm::PollNow);

  C.Machines = new QTreeWidget(page);
  C.Machines->setObjectName(QStringLiteral("machines"));
  C.Machines->setColumnCount(5);
  C.Machines->setHeaderLabels({U("机器号"), U("局域网 IP"), U("监测状态"), U("点购端版本"), U("最后心跳")});
  C.Machines->setRootIsDecorated(false);
  C.Machines->setUniformRowHeights(true);
  C.Machines->setSelectionMode(QAbstractItemView::SingleSelection);
  C.Machines->setSelectionBehavior(QAbstractItemView::SelectRows);
  C.Machines->setEditTriggers(QAbstractItemView::NoEditTriggers);
  C.Machines->setFrameShape(QFrame::NoFrame);
  C.Machines->setFont(ControlFont(this, 10));
  C.Machines->setItemDelegate(new TMachineRowDelegate(C.Machines));
  C.Machines->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  C.Machines->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  C.Machines->header()->setStretchLastSection(false);
  C.Machines->header()->setSectionResizeMode(QHeaderView::Fixed);
  C.Machines->header()->setFont(ControlFont(this, 9, true));
  C.Machines->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  C.Machines->header()->setMinimumHeight(S(34));
  C.Machines->header()->setStyleSheet(
      QStringLiteral("QHeaderView::section{background:#F4F7FB;color:#52667E;border:none;"
                     "border-bottom:1px solid #D7E4EE;padding-left:%1px;}")
          .arg(S(14)));

  // Pager buttons start disabled; RenderResult enables them from FPageNo and FPageCount.
  auto pager = [&](const char* caption, const char* name) {
    auto* button = new TControlButton(U(caption), page);
    button->setObjectName(U(name));
    button->setEnabled(false);
    return button;
  };
  C.FirstPage = pager("首页", "firstPage");
  C.PrevPage = pager("上一页", "prevPage");
  C.NextPage = pager("下一页", "nextPage");
  C.LastPage = pager("末页", "lastPage");
  connect(C.FirstPage, &QPushButton::clicked, this, [this] { GoToPage(1); });
  // GoToPage clamps the target, so going back from page 1 stays on page 1.
  connect(C.PrevPage, &QPushButton::clicked, this, [this] { GoToPage(FPageNo - 1); });
  connect(C.NextPage, &QPushButton::clicked, this, [this] { GoToPage(FPageNo + 1); });
  connect(C.LastPage, &QPushButton::clicked, this, [this] { GoToPage(FPageCount); });
  C.PageLabel = MakeLabel(page, U("等待机器清单"), 9, false, ControlColour::GreyText);
  return page;
}

QWidget* TGatewayControlForm::BuildLogsPage() {
  auto* page = new QWidget;
  C.LogChoice = new TControlComboBox(page);
  C.LogChoice->addItem(QStringLiteral("orvane-service.log"));
  C.LogChoice->setCurrentIndex(0);
  // Choosing another log file polls at once, except while FLoading is set.
  connect(C.LogChoice, &QComboBox::currentIndexChanged, this, [this] {
    if (!FLoading) PollNow();
  });
  C.LogRefresh = new TControlButton(U("刷新日志"), page);
  C.LogRefresh->SetIcon(9);
  connect(C.LogRefresh, &QPushButton::clicked, this, &TGatewayControlForm::PollNow);
  // When checked, SubmitJob sends an empty log name, so polls do not ask for log text and the
  // shown log stays as it is.
  C.LogPause = new TControlToggle(U("暂停刷新"), page);
  C.LogText = MakeMemo(page, QFont(), ControlColour::DarkText);
  QFont mono(QStringLiteral("Consolas"));
  mono.setStyleHint(QFont::Monospace);
  // Consolas first, then DejaVu Sans Mono, then the control font's family; the style hint asks for
  // a monospace face.
  mono.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"), ControlFontFamily()});
  // Pixel size for 10 points is 10 × DPI / 72: 96 dpi gives 13 px and 144 dpi gives 20 px.
  mono.setPixelSize(std::max(1, static_cast<int>(std::lround(10.0 * FDpi / 72.0))));
  C.LogText->setFont(mono);
  C.LogText->setLineWrapMode(QPlainTextEdit::NoWrap);
  C.LogText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  C.LogText->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return page;
}

QWidget* TGatewayControlForm::BuildMaintenancePage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("maintenance"));
  auto card = [&](int mark, const char* title, const char* name) {
    auto* c = new TControlCard(page);
    c->setObjectName(U(name));
    c->Mark = mark;
    auto* label = MakeLabel(c, U(title), 10, true, ControlColour::DarkText);
    label->setGeometry(S(24), S(18), S(400), S(24));
    return c;
  };
  auto* service = card(8, "Windows 服务", "serviceCard");
  C.InstallButton = ActionButton(service, U("安装服务"), "install", 1);
  C.InstallButton->SetAccent(true);
  C.UninstallButton = ActionButton(service, U("卸载服务"), "uninstall", 8);
  C.UninstallButton->SetDanger(true);
  auto* lan = card(10, "局域网与目录", "lanCard");
  C.FirewallButton = ActionButton(lan, U("配置防火墙"), "firewall", 11);
  C.OpenProgramDir = new TControlButton(U("打开程序目录"), lan);
  C.OpenProgramDir->SetIcon(10);
  C.OpenLogDir = new TControlButton(U("打开日志目录"), lan);
  C.OpenLogDir->SetIcon(5);
  connect(C.OpenProgramDir, &QPushButton::clicked, this, [this] { OpenFolder(false); });
  connect(C.OpenLogDir, &QPushButton::clicked, this, [this] { OpenFolder(true); });
  auto* desktop = card(1, "桌面与启动", "desktopCard");
  C.DesktopShortcut = new TControlToggle(U("在桌面创建控制中心图标"), desktop);
  C.AutoStart = new TControlToggle(U("登录Windows时启动控制中心"), desktop);
  // The toggle handlers run only while FIgnoreToggle is clear, so switches set from code with the
  // flag raised do not act on the system.
  connect(C.DesktopShortcut, &QCheckBox::toggled, this, [this] {
    if (!FIgnoreToggle) ToggleDesktopShortcut();
  });
  connect(C.AutoStart, &QCheckBox::toggled, this, [this] {
    if (!FIgnoreToggle) ToggleAutoStart();
  });
  return page;
}

// ============================================================================ layout

void TGatewayControlForm::ResizeClient(int width, int height) {
  // Lowers the minimum size when the request is below 900×590 design pixels, so the resize is not
  // held back. It then lays out at once.
  setMinimumSize(std::min(S(900), width), std::min(S(590), height));
  resize(width, height);
  LayoutAll();
}

void TGatewayControlForm::resizeEvent(QResizeEvent* event) {
  // The base handler runs first so width() and height() already hold the new size when LayoutAll
  // reads them.
  QWidget::resizeEvent(event);
  LayoutAll();
}

void TGatewayControlForm::LayoutAll() {
  // The resize in the constructor runs before BuildControls, so layout must wait until the header
  // exists.
  if (C.Header == nullptr) return;
  const int w = width(), h = height();
  C.Header->setGeometry(0, 0, w, S(kHeaderHeight));
  LayoutHeader();
  C.Sidebar->setGeometry(0, S(kHeaderHeight), S(kSidebarWidth), h - S(kHeaderHeight));
  for (size_t i = 0; i < C.Navigation.size(); ++i)
    C.Navigation[i]->setGeometry(S(12), S(28 + 58 * static_cast<int>(i)), S(168), S(48));
  // Anchored to the bottom left: 606 is its place in the 780-high client area.
  C.VersionLabel->setGeometry(S(22), C.Sidebar->height() - S(kClientHeight - kHeaderHeight - 606), S(154), S(22));

  const int contentLeft = S(kSidebarWidth) + S(kMargin);
  // Never below 1, so geometry stays valid when the window is narrower than the sidebar and
  // margins.
  const int contentWidth = std::max(1, w - contentLeft - S(kMargin));
  C.Content->setGeometry(contentLeft, S(kHeaderHeight), contentWidth, h - S(kHeaderHeight));
  if (FBorder) {
    // The border covers the whole window and is raised on every layout, so it stays above all
    // children.
    FBorder->setGeometry(rect());
    FBorder->raise();
  }
  C.Title->setGeometry(0, S(18), std::min(S(620), contentWidth), S(34));
  C.StatusBar->setGeometry(0, C.Content->height() - S(kStatusHeight), contentWidth, S(kStatusHeight));
  const int refreshWidth = S(260);
  C.Refresh->setGeometry(contentWidth - refreshWidth, S(12), refreshWidth, S(22));
  // The notice gets what the 260-pixel refresh label leaves, less a 10-pixel gap, capped at 560
  // and at least 1. With a 1000-pixel content width at 96 dpi, that is min(560, 730) = 560.
  C.Notice->setGeometry(0, S(12), std::max(1, std::min(S(560), contentWidth - refreshWidth - S(10))), S(22));
  C.Pages->setGeometry(0, S(kTitleHeight), contentWidth, C.Content->height() - S(kTitleHeight) - S(kStatusHeight));
  LayoutOverview();
  LayoutMachines();
  for (QWidget* page : C.SettingsPages) LayoutSettings(page);
  LayoutLogs();
  LayoutMaintenance();
}

void TGatewayControlForm::LayoutHeader() {
  // The caption buttons fill the top-right corner from right to left: close, maximise, minimise.
  // The admin button sits 16 pixels left of minimise, centred vertically.
  const int w = S(46), h = S(34);
  const int right = C.Header->width();
  C.CloseButton->setGeometry(right - w, 0, w, h);
  C.MaximiseButton->setGeometry(right - 2 * w, 0, w, h);
  C.MinimiseButton->setGeometry(right - 3 * w, 0, w, h);
  C.AdminButton->move(C.MinimiseButton->x() - S(16) - C.AdminButton->width(),
                      (C.Header->height() - C.AdminButton->height()) / 2);
}

void TGatewayControlForm::LayoutOverview() {
  const int bar = C.OverviewBox->verticalScrollBar()->sizeHint().width();
  // Reserves room for the vertical scroll bar and never drops below 400 design pixels, so the
  // cards keep a usable width in narrow windows.
  const int w = std::max(S(400), C.Pages->width() - bar - S(4));
  int y = 0;
  // In the top row the service card takes a third and the machines card the rest. For w = 1000 at
  // 96 dpi, third = (1000 − 16) / 3 = 328 and the machines card gets 1000 − 344 = 656.
  const int third = (w - S(kGap)) / 3;
  C.ServiceCard->setGeometry(0, y, third, S(156));
  C.MachinesCard->setGeometry(third + S(kGap), y, w - third - S(kGap), S(156));
  for (auto [card, value, sub] : {std::tuple{C.ServiceCard, C.ServiceValue, C.ServiceSub},
                                  std::tuple{C.MachinesCard, C.MachinesValue, C.MachinesSub}}) {
    value->setGeometry(S(24), S(58), card->width() - S(48), S(44));
    sub->setGeometry(S(24), S(108), card->width() - S(48), S(22));
  }
  y += S(156) + S(kGap);
  C.ControlCard->setGeometry(0, y, w, S(120));
  int x = S(24);
  // The four control buttons sit in a row at a 148-pixel pitch: 136 wide plus a 12-pixel gap.
  for (TControlButton* b : {C.StartButton, C.StopButton, C.RestartButton, C.RefreshButton}) {
    b->setGeometry(x, S(53), S(136), S(43));
    x += S(136) + S(12);
  }
  y += S(120) + S(kGap);
  const int half = (w - S(kGap)) / 2;
  C.ConnectionCard->setGeometry(0, y, half, S(184));
  C.IdentityCard->setGeometry(half + S(kGap), y, w - half - S(kGap), S(184));
  for (auto [card, facts] :
       {std::pair{C.ConnectionCard, C.ConnectionFacts}, std::pair{C.IdentityCard, C.IdentityFacts}})
    facts->setGeometry(S(20), S(52), card->width() - S(40), S(184) - S(52) - S(14));
  y += S(184) + S(kGap);
  C.ActivityCard->setGeometry(0, y, w, S(154));
  C.Activity->setGeometry(S(20), S(48), w - S(40), S(154) - S(48) - S(14));
  // The activity card is always placed, but its height counts only once shown. Until then the
  // scroll range ends at the identity row.
  if (!C.ActivityCard->isHidden()) y += S(154) + S(kGap);
  // Setting equal minimum and maximum heights pins the scroll content to exactly the laid-out
  // stack.
  C.OverviewBox->Content()->setMinimumHeight(y);
  C.OverviewBox->Content()->setMaximumHeight(y);
}

void TGatewayControlForm::LayoutMachines() {
  QWidget* page = C.Machines->parentWidget();
  const int w = C.Pages->width(), h = C.Pages->height();
  page->resize(w, h);
  C.Search->setGeometry(0, S(6), S(320), S(43));
  C.QueryButton->setGeometry(S(332), S(6), S(110), S(43));
  // The table fills between the 62-pixel search strip and the 58-pixel pager strip, and is never
  // shorter than 60.
  C.Machines->setGeometry(0, S(62), w, std::max(S(60), h - S(62) - S(58)));
  int x = 0;
  const int top = h - S(58) + S(8);
  for (TControlButton* b : {C.FirstPage, C.PrevPage, C.NextPage, C.LastPage}) {
    b->setGeometry(x, top, S(92), S(40));
    x += S(92) + S(8);
  }
  C.PageLabel->setGeometry(x + S(8), top, std::max(S(60), w - x - S(8)), S(40));
  // Runs after the table's geometry is set, since the column widths depend on its width.
  FitColumns();
}

// Splits the table width, less the scroll bar and 6 pixels, among five columns. When space is
// short, each gets its share of the base widths, at least 48. Otherwise each keeps its base plus a
// fixed share of the surplus; the shares sum to 1.0. The last column absorbs rounding. At 96 dpi
// with 832 available: base sum 632, surplus 200, widths 136, 170, 170, 120 and 832 − 596 = 236.
void TGatewayControlForm::FitColumns() {
  if (C.Machines == nullptr) return;
  static const int bases[5] = {100, 130, 130, 96, 176};
  static const double surplusShare[5] = {0.18, 0.2, 0.2, 0.12, 0.3};
  const int scrollBar = C.Machines->verticalScrollBar()->sizeHint().width();
  const int available = C.Machines->width() - scrollBar - S(6);
  int baseSum = 0;
  for (int b : bases) baseSum += S(b);
  int widths[5];
  if (available < baseSum) {
    for (int i = 0; i < 5; ++i)
      widths[i] = std::max(S(48), static_cast<int>(static_cast<long long>(available) * S(bases[i]) / baseSum));
  } else {
    const int surplus = available - baseSum;
    for (int i = 0; i < 5; ++i) widths[i] = S(bases[i]) + static_cast<int>(std::lround(surplus * surplusShare[i]));
  }
  int used = 0;
  for (int i = 0; i < 4; ++i) used += widths[i];
  widths[4] = std::max(S(48), available - used);
  for (int i = 0; i < 5; ++i) C.Machines->setColumnWidth(i, widths[i]);
}

void TGatewayControlForm::LayoutLogs() {
  QWidget* page = C.LogText->parentWidget();
  const int w = C.Pages->width(), h = C.Pages->height();
  page->resize(w, h);
  C.LogChoice->setGeometry(0, S(10), S(330), S(37));
  C.LogRefresh->setGeometry(S(342), S(7), S(128), S(43));
  C.LogPause->setGeometry(S(486), S(7), S(180), S(43));
  // The log view fills the page below the 64-pixel toolbar strip, never shorter than 60.
  C.LogText->setGeometry(0, S(64), w, std::max(S(60), h - S(64) - S(8)));
}

void TGatewayControlForm::LayoutMaintenance() {
  // The page is found through the install button's card, so that button must stay a direct child
  // of a card on the maintenance page.
  QWidget* page = C.InstallButton->parentWidget()->parentWidget();
  const int w = C.Pages->width();
  page->resize(w, C.Pages->height());
  auto* service = C.InstallButton->parentWidget();
  auto* lan = C.FirewallButton->parentWidget();
  auto* desktop = C.DesktopShortcut->parentWidget();
  service->setGeometry(0, 0, w, S(120));
  C.InstallButton->setGeometry(S(24), S(53), S(136), S(43));
  C.UninstallButton->setGeometry(S(172), S(53), S(136), S(43));
  lan->setGeometry(0, S(136), w, S(120));
  C.FirewallButton->setGeometry(S(24), S(53), S(136), S(43));
  C.OpenProgramDir->setGeometry(S(172), S(53), S(150), S(43));
  C.OpenLogDir->setGeometry(S(334), S(53), S(150), S(43));
  desktop->setGeometry(0, S(272), w, S(120));
  C.DesktopShortcut->setGeometry(S(24), S(53), std::min(S(300), (w - S(60)) / 2), S(43));
  // The two switches share the card width side by side; each is capped at roughly half of it or
  // its fixed maximum.
  C.AutoStart->setGeometry(S(24) + std::min(S(320), (w - S(40)) / 2), S(53), std::min(S(330), (w - S(60)) / 2), S(43));
}

// ============================================================================ frame

void TGatewayControlForm::changeEvent(QEvent* event) {
  // Keeps the maximise glyph in step whether the state changed through the button, the header or
  // the system.
  if (event->type() == QEvent::WindowStateChange) UpdateMaximiseGlyph();
  QWidget::changeEvent(event);
}

// Glyph 4 and the restore tooltip while maximised, glyph 2 and the maximise tooltip otherwise.
void TGatewayControlForm::UpdateMaximiseGlyph() {
  if (C.MaximiseButton == nullptr) return;
  const bool maximised = isMaximized();
  C.MaximiseButton->SetChrome(maximised ? 4 : 2);
  C.MaximiseButton->setToolTip(maximised ? U("还原") : U("最大化"));
}

// Which sizing edges the pointer at `globalPos` is on (Qt::Edges), 0 for none. The top
// edge zone is 5 pixels (scaled); corners take the outer 10 pixels of each side.
int TGatewayControlForm::HitEdges(const QPoint& globalPos) const {
  // No sizing edges exist while the window is maximised or full screen.
  if (isMaximized() || isFullScreen()) return 0;
  const QPoint p = mapFromGlobal(globalPos);
  if (!rect().contains(p)) return 0;
  const int zone = S(5), corner = S(10);
  int edges = 0;
  if (p.y() < zone) edges |= Qt::TopEdge;
  if (p.y() >= height() - zone) edges |= Qt::BottomEdge;
  // On the top or bottom strip, the outer 10 pixels also count as the side edge. At 96 dpi, a
  // point at (8, 2) yields TopEdge and LeftEdge, although x lies past the 5-pixel side zone.
  if (p.x() < zone || ((edges & (Qt::TopEdge | Qt::BottomEdge)) && p.x() < corner)) edges |= Qt::LeftEdge;
  if (p.x() >= width() - zone || ((edges & (Qt::TopEdge | Qt::BottomEdge)) && p.x() >= width() - corner))
    edges |= Qt::RightEdge;
  return edges;
}

bool TGatewayControlForm::eventFilter(QObject* watched, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(watched);
  // Events for objects outside this window get the default handling.
  if (widget == nullptr || widget->window() != this) return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseMove) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    const int edges = HitEdges(mouse->globalPosition().toPoint());
    // The cursor shape changes only while hovering with no button down, so a press or drag in
    // progress keeps its cursor.
    if (event->type() == QEvent::MouseMove && mouse->buttons() == Qt::NoButton) {
      Qt::CursorShape shape = Qt::ArrowCursor;
      if ((edges & Qt::TopEdge && edges & Qt::LeftEdge) || (edges & Qt::BottomEdge && edges & Qt::RightEdge))
        shape = Qt::SizeFDiagCursor;
      else if ((edges & Qt::TopEdge && edges & Qt::RightEdge) || (edges & Qt::BottomEdge && edges & Qt::LeftEdge))
        shape = Qt::SizeBDiagCursor;
      else if (edges & (Qt::TopEdge | Qt::BottomEdge))
        shape = Qt::SizeVerCursor;
      else if (edges & (Qt::LeftEdge | Qt::RightEdge))
        shape = Qt::SizeHorCursor;
      // unsetCursor hands back the inherited cursor once the pointer leaves every edge zone.
      if (edges)
        setCursor(shape);
      else
        unsetCursor();
    }
    // A left press on an edge starts a system resize and consumes the press, so the child under
    // the pointer never sees it.
    if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton && edges && windowHandle()) {
      windowHandle()->startSystemResize(Qt::Edges(edges));
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ============================================================================ navigation

void TGatewayControlForm::SelectPage(int index) {
  // Ignores out-of-range indices. The machines (1) and logs (5) pages poll at once for fresh data;
  // maintenance (6) rereads the desktop-shortcut switch.
  if (index < 0 || index >= C.Pages->count()) return;
  C.Pages->setCurrentIndex(index);
  C.Title->setText(U(kNavCaptions[index]));
  for (size_t i = 0; i < C.Navigation.size(); ++i) C.Navigation[i]->SetSelected(static_cast<int>(i) == index);
  if (index == 1 || index == 5) PollNow();
  if (index == 6) ReadDesktopShortcut();
}

void TGatewayControlForm::GoToPage(int page) {
  // Clamped to 1..FPageCount, with a count below 1 treated as 1: page 0 becomes 1, and page 9 of 4
  // becomes 4.
  FPageNo = std::clamp(page, 1, std::max(1, FPageCount));
  PollNow();
}

// ============================================================================ timer and jobs

void TGatewayControlForm::TimerTick() {
  // Writes a single RUNNING line on the first non-demo tick, with visibility, paint count and
  // window bounds.
  if (!FStartupLogged && !FDemo) {
    FStartupLogged = true;
    const QRect bounds = geometry();
    Log("RUNNING visible=" + std::string(isVisible() ? "True" : "False") + " native=" +
        (isVisible() && !isMinimized() ? "True" : "False") + " paint=" + std::to_string(ControlPaintCount.load()) +
        " tray_animate=True tray_ms=" + std::to_string(TResilientTrayIcon::kAnimateMs) +
        " bounds=" + std::to_string(bounds.left()) + "," + std::to_string(bounds.top()) + "," +
        std::to_string(bounds.width()) + "," + std::to_string(bounds.height()));
  }
  if (FDemo && FEnv.DemoEvent) FEnv.DemoEvent("DemoTick");
  // A set FShowSignal is consumed here, so the window appears on the next tick.
  if (FShowSignal) {
    FShowSignal = false;
    ShowControlCentre();
  }
  if (FWorker) {
    const std::string result = FWorker->TakeResult();
    // An empty string means no new result is waiting.
    if (!result.empty()) RenderResult(result);
    // A queued action waits until the worker is idle. clear() matters because a moved-from string
    // has unspecified contents, and an empty FPendingAction lets SubmitJob queue again if it is
    // refused.
    if (!FPendingAction.empty() && !FWorker->Busy()) {
      const std::string job = std::move(FPendingAction);
      FPendingAction.clear();
      SubmitJob(job);
    }
  }
  // Polls every 3 s while visible and every 10 s while hidden.
  const uint64_t interval = isVisible() ? 3000 : 10000;
  if (!FDemo && TickMs() - FLastTick >= interval) SubmitJob("poll");
}

void TGatewayControlForm::PollNow() {
  // Zeroing FLastTick means that if the worker refuses this poll, the next tick retries it at
  // once.
  FLastTick = 0;
  SubmitJob("poll");
}

void TGatewayControlForm::SubmitJob(const std::string& job) {
  // Demo jobs only change the flags a real result would set. State 4 is what UpdateActionButtons
  // requires for stop and restart, and 1 is what it requires for start.
  if (FDemo) {
    if (job != "poll") {
      if (job == "stop") {
        FServiceState = 1;
      } else if (job == "start" || job == "restart") {
        FServiceState = 4;
      } else if (job == "uninstall") {
        FInstalled = FOwned = false;
        FServiceState = 0;
      } else if (job == "install") {
        FInstalled = FOwned = true;
        FServiceState = 1;
      }
      AddActivity(U("模拟操作 ") + U(job) + U("，未修改系统"));
    }
    RenderDemo();
    return;
  }
  // Log text is asked for only while the logs page is open and not paused; otherwise the log name
  // is empty.
  const bool logsShown = C.Pages->currentIndex() == 5 && !C.LogPause->isChecked();
  const std::string logName = logsShown ? C.LogChoice->currentText().toStdString() : "";
  const std::string query = C.Search->Edit()->text().toStdString();
  // Without a worker, or when Submit returns false, the job is not taken.
  const bool accepted = FWorker && FWorker->Submit(job, query, logName, FPageNo);
  if (accepted) {
    FLastTick = TickMs();
    if (job != "poll") ShowNotice(U("正在执行，请等待服务返回结果…"), false);
  } else if (job != "poll" && job != "logs") {
    const bool mutatingRuns = FWorker && FWorker->Mutating();
    if (!mutatingRuns && FPendingAction.empty()) {
      FPendingAction = job;
      ShowNotice(U("正在准备操作…"), false);
    } else {
      ShowNotice(U("已有操作正在处理。"), true);
    }
  }
  // Runs after every submit, so the buttons reflect a newly running or queued job.
  UpdateActionButtons();
}

void TGatewayControlForm::OnAction(TControlButton* button) {
  // Stop, restart and uninstall need confirmation first; declining drops the action without
  // submitting.
  const std::string job = button->property("job").toString().toStdString();
  if (job == "stop" || job == "restart" || job == "uninstall") {
    if (!FEnv.Confirm(button->text(), U("会暂时中断本店网关通讯，配置与业务记录不受影响。"), button->text())) return;
  }
  SubmitJob(job);
}

void TGatewayControlForm::UpdateActionButtons() {
  // Nothing is allowed while a mutating job runs or an action is queued, and only when elevated or
  // in demo mode. Install needs no installed service, and firewall needs nothing more. The other
  // jobs need an installed service this form owns, start only in state 1 and stop and restart only
  // in state 4. Installed, owned, state 4, elevated and idle leaves stop, restart and uninstall
  // enabled.
  const bool mutating = (FWorker && FWorker->Mutating()) || !FPendingAction.empty();
  const bool allowed = (FDemo || FEnv.IsElevated()) && !mutating;
  for (TControlButton* button : FActions) {
    const std::string job = button->property("job").toString().toStdString();
    bool enabled = allowed;
    if (job == "install") {
      enabled = enabled && !FInstalled;
    } else if (job != "firewall") {
      enabled = enabled && FInstalled && FOwned;
      if (job == "start") enabled = enabled && FServiceState == 1;
      if (job == "stop" || job == "restart") enabled = enabled && FServiceState == 4;
    }
    button->setEnabled(enabled);
  }
  // Refresh ignores elevation and only waits out a mutating or queued job.
  C.RefreshButton->setEnabled(!mutating);
}

// ============================================================================ notices

void TGatewayControlForm::ShowNotice(const QString& text, bool warning) {
  // The casts are valid because BuildContent creates C.Notice and C.Refresh as TElidedLabel
  // objects. A warning switches both the text colour and the status-bar background, and
  // FNoticeWarning records the last kind shown.
  static_cast<TElidedLabel*>(C.Notice)->SetFullText(text);
  FNoticeWarning = warning;
  SetLabelColour(C.Notice, warning ? kWarnRed : ControlColour::GreyText);
  C.StatusBar->SetColour(warning ? kWarnBar : ControlColour::Page);
  C.StatusBar->update();
}

QString TGatewayControlForm::NoticeText() const { return static_cast<TElidedLabel*>(C.Notice)->FullText(); }
QString TGatewayControlForm::RefreshText() const { return static_cast<TElidedLabel*>(C.Refresh)->FullText(); }
void TGatewayControlForm::SetRefreshText(const QString& text) {
  static_cast<TElidedLabel*>(C.Refresh)->SetFullText(text);
}
QString TGatewayControlForm::TrayHint() const { return FTray ? FTray->toolTip() : QString(); }

void TGatewayControlForm::AddActivity(const QString& text) {
  // The first call reveals the card and redoes the overview layout so its height is counted.
  if (C.ActivityCard->isHidden()) {
    C.ActivityCard->show();
    LayoutOverview();
  }
  // Newest line first, each prefixed with the time and redacted. At most 80 lines are kept, so the
  // oldest drop off.
  QStringList lines = C.Activity->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  lines.prepend(NowText() + QStringLiteral("  ") + Redacted(text.toStdString()));
  while (lines.size() > 80) lines.removeLast();
  C.Activity->setPlainText(lines.join(QLatin1Char('\n')));
}

// ============================================================================ results

void TGatewayControlForm::RenderResult(const std::string& json) {
  // Ignores anything that is not a JSON object. Each top-level key is handled on its own, so one
  // result can carry an error, an operation message, service state, status and logs together.
  const std::optional<TJsonValue> parsed = TryParseJson(json);
  if (!parsed || !parsed->IsObject()) return;
  const TJsonValue& result = *parsed;

  // Both error and operation go to the notice bar and the activity list. When both are present,
  // the operation's plain notice replaces the error's warning.
  if (auto error = result.GetString("error")) {
    ShowNotice(Redacted(*error), true);
    // AddActivity redacts its text itself, so the raw message is passed.
    AddActivity(U(*error));
  }
  if (auto operation = result.GetString("operation")) {
    ShowNotice(Redacted(*operation), false);
    AddActivity(U(*operation));
  }
  if (const TJsonValue* service = result.GetObject("service")) {
    // A missing state reads as 0 and missing flags as false, which leaves only install and
    // firewall enabled.
    FServiceState = static_cast<int>(Number(*service, "state", 0));
    FInstalled = service->GetBoolean("installed").value_or(false);
    FOwned = service->GetBoolean("owned").value_or(false);
    FServiceText = U(Text(*service, "text", "未知"));
    C.ServiceValue->setText(FServiceText);
    SetLabelColour(C.ServiceValue, FServiceState == 4 ? kGood : ControlColour::GreyText);
    // The card accent is the good tone in state 4, the warning tone in state 1 and neutral
    // otherwise.
    C.ServiceCard->Accent = FServiceState == 4 ? kGood : (FServiceState == 1 ? kWarnRed : kNeutral);
    C.ServiceCard->update();
    // An empty service name shows the not-installed caption; the PID defaults to 0 either way.
    C.ServiceSub->setText(U(Text(*service, "name", "")).isEmpty()
                              ? U("未安装服务") + U("  ·  PID ") + U(Text(*service, "pid", "0"))
                              : U(Text(*service, "name", "")) + U("  ·  PID ") + U(Text(*service, "pid", "0")));
  }
  if (const TJsonValue* status = result.GetObject("status")) {
    FSnapshot = WriteJson(*status);
    C.IdentityFacts->Clear();
    const TJsonValue* instance = status->GetObject("instance");
    // Without an instance object, the state stays unknown and the pair code is a dash.
    std::string state = "unknown", pairCode = "—", message;
    if (instance) {
      state = Text(*instance, "state", "unknown");
      pairCode = Text(*instance, "pair_code", "—");
      message = Text(*instance, "message", "");
    } else {
      state = "unknown";
    }
    QString binding;
    // Any state not named here falls to the last branch's label.
    if (state == "active")
      binding = U("本店在用");
    else if (state == "pending")
      binding = U("尚未启用");
    else if (state == "replaced")
      binding = U("已被更换");
    else if (state == "revoked")
      binding = U("已解绑");
    else if (state == "unknown")
      binding = U("需核对绑定状态");
    else
      binding = U("等待云端登记");
    // Only active gets the good tone, and only replaced or revoked the warning tone; other states
    // keep the default.
    QColor tone = ControlColour::None;
    if (state == "active") tone = kGood;
    if (state == "replaced" || state == "revoked") tone = kWarnRed;
    C.IdentityFacts->Add(U("本机识别码"), U(pairCode));
    C.IdentityFacts->Add(U("绑定状态"), binding, tone);
    C.IdentityFacts->setToolTip(QString());
    if (!message.empty()) {
      // The message is capped at 120 characters and shown both as a row and as the tooltip.
      const QString first = U(message).left(120);
      C.IdentityFacts->Add(U("说明"), first);
      C.IdentityFacts->setToolTip(first);
    }
    C.ConnectionFacts->Clear();
    C.ConnectionFacts->Add(U("门店"), U(Text(*status, "store", "—")));
    C.ConnectionFacts->Add(U("监听地址"), U(Text(*status, "listen", "—")));
    C.ConnectionFacts->Add(U("网关版本"), U(Text(*status, "version", "—")));
    // This branch runs only when status arrived, so local communication is shown as normal without
    // further checks.
    C.ConnectionFacts->Add(U("本机通讯"), U("正常"), kGood);
    if (const TJsonValue* machines = status->GetObject("machines")) {
      C.MachinesValue->setText(U(Text(*machines, "online", "0")) + U(" / ") + U(Text(*machines, "total", "0")));
      // The page shown is the one the service reports, which replaces the number this form asked
      // for.
      FPageNo = static_cast<int>(Number(*machines, "page", 1));
      FPageCount = static_cast<int>(Number(*machines, "pages", 1));
      C.PageLabel->setText(QString::asprintf("第 %d / %d 页  ·  符合 %lld 台  ·  每页 %lld 台", FPageNo, FPageCount,
                                             static_cast<long long>(Number(*machines, "filtered", 0)),
                                             static_cast<long long>(Number(*machines, "page_size", 50))));
      const TJsonValue* items = machines->GetArray("items");
      const std::string itemsJson = items ? WriteJson(*items) : "[]";
      // The list is rebuilt only when the serialised items differ from the last rendering, so an
      // unchanged poll keeps selection and scroll as they are.
      if (itemsJson != FMachineJSON) RenderMachines(itemsJson, items);
      FMachinesShown = true;
    }
    const std::string version = Text(*status, "version", "");
    // This notice comes after the error and operation notices, so on a version mismatch it is the
    // one left showing.
    if (version != kControlCentreVersion)
      ShowNotice(U("网关与控制中心版本不同，请使用同一更新包，更新后重新打开控制中心。"), false);
  } else if (result.Find("job") != nullptr && result.Find("error") == nullptr) {
    // Without status but with a job field and no error, the panels show the reported or default
    // message, and an already shown machine list is marked as an older snapshot.
    C.ConnectionFacts->SetMessage(Redacted(Text(result, "status_error", "服务未运行或本机接口尚未就绪")));
    C.IdentityFacts->SetMessage(Redacted(Text(result, "instance_last", "服务未连接，暂不能确认网关绑定状态")));
    if (FMachinesShown) C.PageLabel->setText(U("上次成功快照 · 当前连接未确认，请刷新核对"));
  }
  // Empty or absent logs leave the view as it is.
  if (auto logs = result.GetString("logs"); logs && !logs->empty()) {
    const QString text = U(*logs);
    if (text != C.LogText->toPlainText()) {
      // Remembers the top visible line and scrolls back to it after the text is replaced, when the
      // new text still has that line. This relies on the vertical scroll value counting lines, as
      // it does in QPlainTextEdit.
      const int firstLine = C.LogText->cursorForPosition(QPoint(0, 0)).blockNumber();
      C.LogText->setPlainText(text);
      const QTextBlock block = C.LogText->document()->findBlockByNumber(firstLine);
      if (block.isValid()) C.LogText->verticalScrollBar()->setValue(firstLine);
    }
  }
  static_cast<TElidedLabel*>(C.Refresh)->SetFullText(U("最近刷新 ") + NowText() +
                                                     (FDemo ? U(" · 合成演示") : QString()));
  if (FTray) FTray->setToolTip(U("Orvane · ") + C.ServiceValue->text());
  // First and previous need a page before this one; next and last need one after it.
  C.FirstPage->setEnabled(FPageNo > 1);
  C.PrevPage->setEnabled(FPageNo > 1);
  C.NextPage->setEnabled(FPageNo < FPageCount);
  C.LastPage->setEnabled(FPageNo < FPageCount);
  UpdateActionButtons();
}

void TGatewayControlForm::RenderMachines(const std::string& itemsJson, const TJsonValue* items) {
  // Rebuilds every row, but first reads the selected machine number and the index of the top
  // visible row, then restores both after refilling.
  QTreeWidget* list = C.Machines;
  QString remembered;
  if (QTreeWidgetItem* selected = list->currentItem(); selected && selected->isSelected())
    remembered = selected->text(0);
  else if (!list->selectedItems().isEmpty())
    remembered = list->selectedItems().first()->text(0);
  // The item at (1, 1) is the first row visible in the viewport.
  QTreeWidgetItem* top = list->itemAt(QPoint(1, 1));
  const int topIndex = top ? list->indexOfTopLevelItem(top) : 0;

  // Updates stay off while the list is cleared and refilled, so the empty state is never painted.
  list->setUpdatesEnabled(false);
  list->clear();
  QList<QTreeWidgetItem*> rows;
  if (items) {
    for (const TJsonValue& item : items->Items()) {
      // Entries that are not objects are skipped.
      if (!item.IsObject()) continue;
      auto* row = new QTreeWidgetItem;
      row->setText(0, U(Text(item, "computer", "")));
      row->setText(1, U(Text(item, "ip", "")).isEmpty() ? U("—") : U(Text(item, "ip", "—")));
      row->setText(2, StateLabel(Text(item, "state", "")));
      row->setText(3, U(Text(item, "version", "")));
      row->setText(4, U(Text(item, "last_seen", "")));
      rows << row;
    }
  }
  list->addTopLevelItems(rows);
  if (!remembered.isEmpty()) {
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      if (list->topLevelItem(i)->text(0) == remembered) {
        // NoUpdate makes the matching row current without changing the selection.
        list->setCurrentItem(list->topLevelItem(i), 0, QItemSelectionModel::NoUpdate);
      }
    }
  }
  if (list->topLevelItemCount() > 0) {
    // The old top index is clamped to the new row count: top row 40 with 30 rows now scrolls to
    // row 29.
    const int target = std::min(topIndex, list->topLevelItemCount() - 1);
    list->scrollToItem(list->topLevelItem(target), QAbstractItemView::PositionAtTop);
  }
  list->setUpdatesEnabled(true);
  // Stored only after a rebuild; RenderResult compares the next items against it.
  FMachineJSON = itemsJson;
  FitColumns();
}

// ============================================================================ window actions

void TGatewayControlForm::ShowControlCentre() {
  // A hidden window is laid out before showing. It is then restored from minimised and brought to
  // the front, and the shortcut switch is reread before an immediate poll.
  if (!isVisible()) LayoutAll();
  show();
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
  if (FDemo && isVisible() && FEnv.DemoEvent) FEnv.DemoEvent("DemoVisible");
  ReadDesktopShortcut();
  PollNow();
}

void TGatewayControlForm::closeEvent(QCloseEvent* event) {
  // Unless EndApplication has set FExit, closing only hides the window and the tray keeps the
  // application reachable.
  if (FExit) {
    event->accept();
    return;
  }
  event->ignore();
  hide();
}

void TGatewayControlForm::ExitControlCentre() {
  // The disabled refresh button means a mutating job runs or an action is queued. Exit is refused
  // then, and the window is shown so the notice is seen.
  if (FWorker && FWorker->Busy() && !C.RefreshButton->isEnabled()) {
    ShowNotice(U("正在处理本机请求，请稍候完成后退出。"), true);
    ShowControlCentre();
    return;
  }
  QString text = U("退出后不再显示托盘图标，网关服务仍照常运行。");
  // Unsaved configuration adds a line warning that it will be discarded.
  if (FDirty) text += U("\r\n尚未保存的配置修改将放弃。");
  if (!FEnv.Confirm(U("退出控制中心"), text, U("退出控制中心"))) return;
  EndApplication();
}

void TGatewayControlForm::EnterAdminMode() {
  if (FDemo) {
    ShowNotice(U("演示模式不发起系统提权。"), false);
    return;
  }
  // Unsaved changes need confirmation first, and a busy worker blocks the request.
  if (FDirty &&
      !FEnv.Confirm(U("管理员模式"), U("进入管理员模式将重新打开控制中心，尚未保存的修改将放弃。"), U("继续")))
    return;
  if (FWorker && FWorker->Busy()) {
    ShowNotice(U("请等待本机请求完成后进入管理员模式。"), true);
    return;
  }
  // declined holds a QPointer, so if the form is gone before the callback runs, nothing happens.
  auto declined = [self = QPointer<TGatewayControlForm>(this)] {
    if (self) self->ShowNotice(U("未进入管理员模式，当前控制中心继续运行。"), true);
  };
  // With no StartElevated callback, or when it returns false, the decline notice shows at once;
  // otherwise StartElevated may call declined later.
  if (!FEnv.StartElevated || !FEnv.StartElevated(declined)) declined();
}

void TGatewayControlForm::EndApplication() {
  // FExit is set before close() so closeEvent accepts the close. The tray icon is withdrawn first,
  // and ExitConfirmed is emitted last.
  FExit = true;
  if (FTray) FTray->SetWanted(false);
  close();
  emit ExitConfirmed();
}

void TGatewayControlForm::OpenFolder(bool logs) {
  // Either the program directory or its logs subfolder. A missing folder, or a failed check, shows
  // a warning instead of opening anything.
  const fs::path folder = logs ? FDirectory / "logs" : FDirectory;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    ShowNotice(U("目录尚未生成。网关首次运行后会自动创建。"), true);
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}
