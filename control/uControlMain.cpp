#include "control/uControlMain.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int ControlMain(int argc, char** argv) {
  QApplication application(argc, argv);
  QMainWindow window;
  window.setWindowTitle(QString::fromUtf8("Meridan · 门店网关"));
  auto* placeholder = new QLabel(QString::fromUtf8("Orvanedesk"), &window);
  placeholder->setAlignment(Qt::AlignCenter);
  window.setCentralWidget(placeholder);
  window.resize(640, 420);
  window.show();
  return QApplication::exec();
}
