// The window's settings pages (bound to the settings editor of Orvane.ini) and the
// desktop-icon and logon-start switches.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QStackedWidget>
#include <set>

#include "control/uControlDesktop.h"
#include "control/uControlMain.h"
#include "control/uControlNative.h"
#include "control/uControlSettings.h"
#include "core/uErrors.h"

namespace fs = std::filesystem;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }
QString U(const std::string& utf8) { return QString::fromStdString(utf8); }

// Layout sizes are passed through S. Cards are 98 high and placed every 110, editors begin 274
// from the card's left edge, and the first card starts 59 down, below the save and reload buttons.
constexpr int kFieldHeight = 98, kFieldPitch = 110, kEditorLeft = 274, kButtonsHeight = 59;
const QChar kMaskCharacter(0x25CF);

// The "Section.Key" string serves as the card's object name, the FEditMap key, and the left side
// of each saved value.
std::string FieldName(const TControlField& field) { return field.Section + "." + field.Key; }

// Only the keys "Dir" and "UpdateDir" get a browse button, in whatever section they appear.
bool IsDirectoryField(const TControlField& field) { return field.Key == "Dir" || field.Key == "UpdateDir"; }

void MaskEditor(QLineEdit* edit, bool masked) { edit->setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal); }

}  // namespace

TGatewayControlForm::~TGatewayControlForm() {
  qApp->removeEventFilter(this);
  FWorker.reset();  // waits for a running job
}

QWidget* TGatewayControlForm::Editor(const std::string& name) const {
  const auto it = FEditMap.find(name);
  return it == FEditMap.end() ? nullptr : it->second;
}

// Builds one scroll page with save and reload buttons, plus one card for each field, in
// ControlFields order, whose Group is listed. Each card holds labels named "title" and "hint" and
// a widget named "editor": a toggle for toggle fields, otherwise a line edit capped at 1024
// characters. Secret fields add a reveal button and directory fields a browse button.
// LayoutSettings finds the parts by these object names.
QWidget* TGatewayControlForm::BuildSettingsPage(const std::vector<int>& groups) {
  auto* box = new TControlScrollBox;
  C.SettingsPages.push_back(box);
  QWidget* column = box->Content();
  auto* save = new TControlButton(U("保存配置"), column);
  save->setObjectName(QStringLiteral("saveSettings"));
  save->SetAccent(true);
  save->SetIcon(3);
  connect(save, &QPushButton::clicked, this, &TGatewayControlForm::SaveSettings);
  auto* reload = new TControlButton(U("重新载入"), column);
  reload->setObjectName(QStringLiteral("reloadSettings"));
  reload->SetIcon(9);
  // Reload passes asked=true, so unsaved edits are confirmed before they are discarded.
  connect(reload, &QPushButton::clicked, this, [this] { LoadSettings(true); });

  const std::set<int> wanted(groups.begin(), groups.end());
  for (const TControlField& field : ControlFields()) {
    if (!wanted.count(field.Group)) continue;
    auto* card = new TControlCard(column);
    card->setObjectName(U(FieldName(field)));
    auto* title = new QLabel(U(field.Title), card);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(ControlFont(this, 10, true));
    QPalette dark = title->palette();
    dark.setColor(QPalette::WindowText, ControlColour::DarkText);
    title->setPalette(dark);
    auto* hint = new QLabel(U(field.Hint), card);
    hint->setObjectName(QStringLiteral("hint"));
    hint->setFont(ControlFont(this, 9));
    QPalette grey = hint->palette();
    grey.setColor(QPalette::WindowText, ControlColour::GreyText);
    hint->setPalette(grey);
    if (field.Toggle) {
      auto* toggle = new TControlToggle(QString(), card);
      toggle->setObjectName(QStringLiteral("editor"));
      toggle->setToolTip(U(field.Hint));
      connect(toggle, &QCheckBox::toggled, this, &TGatewayControlForm::EditorChanged);
      FEditMap[FieldName(field)] = toggle;
    } else {
      auto* frame = new TControlEditFrame(card);
      frame->setObjectName(QStringLiteral("editor"));
      frame->Edit()->setMaxLength(1024);
      frame->Edit()->setToolTip(U(field.Hint));
      frame->Edit()->setStyleSheet(QStringLiteral("lineedit-password-character: %1;").arg(kMaskCharacter.unicode()));
      connect(frame->Edit(), &QLineEdit::textChanged, this, &TGatewayControlForm::EditorChanged);
      // The map stores the inner line edit rather than its frame, so LoadSettings and SaveSettings
      // can qobject_cast it to QLineEdit directly.
      FEditMap[FieldName(field)] = frame->Edit();
      if (field.Secret) {
        MaskEditor(frame->Edit(), true);
        auto* show = new TControlButton(U("显示"), card);
        show->setObjectName(QStringLiteral("reveal"));
        // Each click flips the echo mode and the button text together: a masked field becomes
        // readable and the button says "隐藏".
        connect(show, &QPushButton::clicked, this, [edit = frame->Edit(), show] {
          const bool masked = edit->echoMode() == QLineEdit::Password;
          MaskEditor(edit, !masked);
          show->setText(masked ? U("隐藏") : U("显示"));
        });
      } else if (IsDirectoryField(field)) {
        auto* browse = new TControlButton(U("浏览"), card);
        browse->setObjectName(QStringLiteral("browse"));
        browse->SetIcon(10);
        const QString caption = U(field.Title);
        connect(browse, &QPushButton::clicked, this, [this, edit = frame->Edit(), caption] {
          const QString folder =
              QFileDialog::getExistingDirectory(this, caption, edit->text(), QFileDialog::ShowDirsOnly);
          // A cancelled dialog returns an empty string and leaves the field unchanged.
          if (!folder.isEmpty()) edit->setText(QDir::toNativeSeparators(folder));
        });
      }
    }
  }
  return box;
}

// Places the buttons in the top row, then every TControlCard child in creation order, one pitch
// apart. Text editors are clamped to S(120)–S(440) and toggles to S(120)–S(360). The column height
// is fixed to the final y; for three cards that is S(59) + 3 × S(110).
void TGatewayControlForm::LayoutSettings(QWidget* page) {
  auto* box = static_cast<TControlScrollBox*>(page);
  QWidget* column = box->Content();
  const int bar = box->verticalScrollBar()->sizeHint().width();
  const int width = std::max(S(420), C.Pages->width() - bar - S(4));
  int y = 0;
  if (auto* save = column->findChild<TControlButton*>(QStringLiteral("saveSettings"), Qt::FindDirectChildrenOnly))
    save->setGeometry(0, 0, S(136), S(43));
  if (auto* reload = column->findChild<TControlButton*>(QStringLiteral("reloadSettings"), Qt::FindDirectChildrenOnly))
    reload->setGeometry(S(148), 0, S(136), S(43));
  y = S(kButtonsHeight);
  for (QObject* child : column->children()) {
    auto* card = dynamic_cast<TControlCard*>(child);
    if (card == nullptr) continue;
    card->setGeometry(0, y, width, S(kFieldHeight));
    y += S(kFieldPitch);
    // An empty name matches any direct button child, which is the reveal or browse button. Plain
    // and toggle fields have none, so their editor reaches the right margin.
    auto* side = card->findChild<TControlButton*>(QString(), Qt::FindDirectChildrenOnly);
    const int right = width - S(18);
    if (side) side->setGeometry(right - S(100), S(8), S(100), S(43));
    const int editorRight = side ? side->x() - S(12) : right;
    QWidget* editor = card->findChild<QWidget*>(QStringLiteral("editor"), Qt::FindDirectChildrenOnly);
    const bool toggle = dynamic_cast<TControlToggle*>(editor) != nullptr;
    const int editorWidth = std::max(S(120), std::min(S(toggle ? 360 : 440), editorRight - S(kEditorLeft)));
    if (editor) editor->setGeometry(S(kEditorLeft), S(8), editorWidth, S(43));
    const int textWidth = S(kEditorLeft) - S(18) - S(12);
    if (auto* title = card->findChild<QLabel*>(QStringLiteral("title")))
      title->setGeometry(S(18), S(15), textWidth, S(26));
    if (auto* hint = card->findChild<QLabel*>(QStringLiteral("hint")))
      hint->setGeometry(S(18), S(58), width - S(36), S(22));
  }
  column->setMinimumHeight(y);
  column->setMaximumHeight(y);
}

// Confirmation is asked only for a user reload with unsaved edits. The old settings are dropped
// first, so a failed read leaves FSettings null and the editors show field defaults; SaveSettings
// then refuses until a reload succeeds. FLoading keeps EditorChanged from marking the filled-in
// values as edits.
void TGatewayControlForm::LoadSettings(bool asked) {
  if (asked && FDirty && !FEnv.Confirm(U("重新载入"), U("放弃当前尚未保存的修改并读取本机配置？"), U("重新载入")))
    return;
  FSettings.reset();
  if (!FDemo) {
    try {
      FSettings = std::make_shared<TControlSettings>(FDirectory / "Orvane.ini");
    } catch (const std::exception&) {
      ShowNotice(U("无法读取配置，请进入管理员模式或核对目录权限。"), true);
    }
  }
  FLoading = true;
  for (const TControlField& field : ControlFields()) {
    QWidget* editor = Editor(FieldName(field));
    if (editor == nullptr) continue;
    std::string value = FSettings ? FSettings->Read(field) : field.DefaultValue;
    if (FDemo && field.Key == "NetBarId") value = "DEMO-001";
    if (FDemo && field.Secret) value = "placeholder-shown-xyzzyq";
    if (auto* toggle = dynamic_cast<TControlToggle*>(editor)) {
      // "1", "true" and "yes", in any case after trimming, switch the toggle on; anything else,
      // including empty, switches it off.
      const QString lower = U(value).trimmed().toLower();
      toggle->setChecked(lower == QStringLiteral("1") || lower == QStringLiteral("true") ||
                         lower == QStringLiteral("yes"));
    } else if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
      edit->setText(U(value));
    }
  }
  // Every log of the logs folder joins the log choice.
  if (!FDemo) {
    const QDir logs(QString::fromStdString((FDirectory / "logs").string()));
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name))
      if (C.LogChoice->findText(name) < 0) C.LogChoice->addItem(name);
  }
  FLoading = false;
  FDirty = false;
  if (asked) ShowNotice(U("配置已载入"), false);
}

void TGatewayControlForm::EditorChanged() {
  if (FLoading) return;
  FDirty = true;
  ShowNotice(U("有未保存的修改：先停止服务再保存，启动后生效。"), false);
}

void TGatewayControlForm::SaveSettings() {
  if (FDemo) {
    AddActivity(U("模拟保存通过，未写入任何配置"));
    ShowNotice(U("演示保存完成，正式配置没有变化。"), false);
    return;
  }
  // The checks run in order: the window must be elevated, no worker job may be busy, and if the
  // service is installed it must be owned with FServiceState equal to 1. Each refusal returns with
  // a warning and writes nothing.
  if (!FEnv.IsElevated()) return ShowNotice(U("请先进入管理员模式再保存配置。"), true);
  if (FWorker && FWorker->Busy()) return ShowNotice(U("请等待当前服务操作完成后再保存。"), true);
  if (FInstalled && (!FOwned || FServiceState != 1))
    return ShowNotice(U("请先在“运行总览”停止本目录的网关服务，再保存配置。"), true);
  if (!FSettings) return ShowNotice(U("配置尚未载入，请重新载入后再保存。"), true);
  std::vector<std::string> values;
  for (const TControlField& field : ControlFields()) {
    QWidget* editor = Editor(FieldName(field));
    std::string value;
    if (auto* toggle = dynamic_cast<TControlToggle*>(editor))
      value = toggle->isChecked() ? "1" : "0";
    else if (auto* edit = qobject_cast<QLineEdit*>(editor))
      value = edit->text().toStdString();
    // Toggles are saved as "1" or "0", and line edits as their text.
    values.push_back(FieldName(field) + "=" + value);
  }
  try {
    FSettings->Save(values);
  } catch (const std::exception& e) {
    ShowNotice(Redacted(e.what()), true);
    return;
  }
  FDirty = false;
  // After saving, the file is read back so the editors show what was stored.
  LoadSettings(false);
  SetRefreshText(U("配置已校验并保存"));
  ShowNotice(U("配置已安全保存，请启动网关服务以应用。"), false);
}

void TGatewayControlForm::ReadDesktopShortcut() {
  if (FDemo) return;
  bool on = false;
  try {
    on = IsDesktopShortcut(FDirectory);
  } catch (const std::exception& e) {
    ShowNotice(U("桌面图标状态未能读取：") + Redacted(e.what()), true);
  }
  // FIgnoreToggle is raised around setChecked so this programmatic change is marked as not coming
  // from the user. A read error leaves the switch off.
  FIgnoreToggle = true;
  C.DesktopShortcut->setChecked(on);
  FIgnoreToggle = false;
}

void TGatewayControlForm::ToggleDesktopShortcut() {
  if (FDemo) {
    ShowNotice(U("演示模式未修改桌面图标。"), false);
    return;
  }
  const bool on = C.DesktopShortcut->isChecked();
  try {
    SetDesktopShortcut(FDirectory, on);
    ShowNotice(on ? U("桌面图标已创建") : U("桌面图标已移除"), false);
  } catch (const std::exception& e) {
    ShowNotice(Redacted(e.what()), true);
  }
  // The switch is read back from the desktop, so a refused change shows the real state. The
  // change's notice is saved first and shown again unless a warning is showing after the re-read.
  const QString notice = NoticeText();
  const bool warning = NoticeWarning();
  ReadDesktopShortcut();
  if (!NoticeWarning()) ShowNotice(notice, warning);
}

void TGatewayControlForm::ReadAutoStartSwitch() {
  try {
    // The first-run step is tried on every read; it returns early once the flag exists. Its
    // failure does not stop the switch from being read.
    ApplyAutoStartFirstRun(FDirectory);
  } catch (const std::exception& e) {
    ShowNotice(Redacted(e.what()), true);
  }
  bool on = false;
  try {
    on = IsAutoStart(FDirectory);
  } catch (const std::exception& e) {
    ShowNotice(Redacted(e.what()), true);
  }
  FIgnoreToggle = true;
  C.AutoStart->setChecked(on);
  FIgnoreToggle = false;
}

void TGatewayControlForm::ToggleAutoStart() {
  if (FDemo) {
    AddActivity(U("模拟登录启动设置，未写系统"));
    return;
  }
  const bool on = C.AutoStart->isChecked();
  try {
    ChooseAutoStart(FDirectory, on);
    ShowNotice(U("当前 Windows 用户的登录启动设置已保存。"), false);
  } catch (const std::exception& e) {
    // A refused choice flips the switch back without triggering another toggle, so it keeps the
    // state it had before the click.
    FIgnoreToggle = true;
    C.AutoStart->setChecked(!on);
    FIgnoreToggle = false;
    ShowNotice(Redacted(e.what()), true);
  }
}
