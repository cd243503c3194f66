#pragma once
// The tray icon that comes back after the panel restarts: EnsureRegistered, called every
// 5 s, adds the icon again when it is wanted but no longer registered.
#include <QSystemTrayIcon>

class TResilientTrayIcon : public QSystemTrayIcon {
 public:
  using QSystemTrayIcon::QSystemTrayIcon;
  // Shows the icon now and keeps it wanted (hidden: no longer wanted).
  void SetWanted(bool wanted) {
    FWanted = wanted;
    if (!wanted) hide();
    EnsureRegistered();
  }
  void EnsureRegistered() {
    if (!FWanted || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    if (!isVisible()) show();
  }
  // The animation interval of the icon: how often EnsureRegistered runs.
  static constexpr int kAnimateMs = 5000;

 private:
  bool FWanted = false;
};
