// The window's settings pages (bound to the settings editor of Orvane.ini) and the
// desktop-icon and logon-start switches.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>

#include "control/uControlMain.h"
#include "control/uControlNative.h"
#include "core/uErrors.h"

#if __has_include("control/uControlSettings.h")
#define ORVANE_HAS_CONTROL_CORE 1
#include "control/uControlSettings.h"
#else
class TControlSettings {};
#endif

namespace fs = std::filesystem;

namespace {
QString U(const char* utf8) { return QString::fromUtf8(utf8); }
}  // namespace

TGatewayControlForm::~TGatewayControlForm() {
  qApp->removeEventFilter(this);
  FWorker.reset();  // waits for a running job
}

QWidget* TGatewayControlForm::Editor(const std::string& name) const {
  const auto it = FEditMap.find(name);
  return it == FEditMap.end() ? nullptr : it->second;
}

QWidget* TGatewayControlForm::BuildSettingsPage(const std::vector<int>& groups) {
  auto* box = new TControlScrollBox;
  box->setProperty("groups", QVariant::fromValue(QList<int>(groups.begin(), groups.end())));
  C.SettingsPages.push_back(box);
  (void)groups;
  return box;
}

void TGatewayControlForm::LayoutSettings(QWidget* page) { (void)page; }

void TGatewayControlForm::LoadSettings(bool asked) { (void)asked; }
void TGatewayControlForm::SaveSettings() {}
void TGatewayControlForm::EditorChanged() {}

void TGatewayControlForm::ReadDesktopShortcut() {}
void TGatewayControlForm::ToggleDesktopShortcut() {
  if (FDemo) {
    ShowNotice(U("演示模式未修改桌面图标。"), false);
    return;
  }
}
void TGatewayControlForm::ReadAutoStartSwitch() {}
void TGatewayControlForm::ToggleAutoStart() {
  if (FDemo) {
    AddActivity(U("模拟登录启动设置，未写系统"));
    return;
  }
}
