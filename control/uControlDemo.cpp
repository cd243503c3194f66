// Demonstration mode of the window: synthetic results instead of the worker, and the
// export of the window's pages as pictures.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTreeWidget>
#include <cstdio>

#include "control/uControlMain.h"
#include "control/uControlNative.h"
#include "core/uErrors.h"
#include "core/uJson.h"

namespace {

// The class name a control is listed under in control-tree.txt.
QString ControlClassName(const QWidget* widget) {
  // Any widget matching none of the listed types falls back to the class name Qt's meta-object
  // reports for it.
  if (dynamic_cast<const TControlButton*>(widget)) return QStringLiteral("TControlButton");
  if (dynamic_cast<const TControlCard*>(widget)) return QStringLiteral("TControlCard");
  if (dynamic_cast<const TControlFacts*>(widget)) return QStringLiteral("TControlFacts");
  if (dynamic_cast<const TControlToggle*>(widget)) return QStringLiteral("TControlToggle");
  if (dynamic_cast<const TControlEditFrame*>(widget)) return QStringLiteral("TControlEditFrame");
  if (dynamic_cast<const TControlComboBox*>(widget)) return QStringLiteral("TControlComboBox");
  if (dynamic_cast<const TControlHeader*>(widget)) return QStringLiteral("TControlHeader");
  if (dynamic_cast<const TControlSidebar*>(widget)) return QStringLiteral("TControlSidebar");
  if (dynamic_cast<const TControlStatusBar*>(widget)) return QStringLiteral("TControlStatusBar");
  if (dynamic_cast<const TControlScrollBox*>(widget)) return QStringLiteral("TControlScrollBox");
  if (dynamic_cast<const TGatewayControlForm*>(widget)) return QStringLiteral("TGatewayControlForm");
  return QString::fromLatin1(widget->metaObject()->className());
}

const char* YesNo(bool value) { return value ? "True" : "False"; }

// visible reports that the widget is not explicitly hidden, while showing is true only when it and
// all its ancestors are shown, so a child of a hidden page reads visible=True showing=False.
void WriteTree(const QWidget* widget, int depth, QString& out) {
  const QRect r = widget->geometry();
  out += QString(depth * 2, QLatin1Char(' ')) + ControlClassName(widget) +
         QString::asprintf(" %d,%d %dx%d visible=%s showing=%s\n", r.x(), r.y(), r.width(), r.height(),
                           YesNo(!widget->isHidden()), YesNo(widget->isVisible()));
  // Children that are separate top-level windows are skipped, so the tree covers only what is
  // drawn inside this window; non-widget children are skipped too.
  for (QObject* child : widget->children())
    if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow()) WriteTree(w, depth + 1, out);
}

void WriteText(const QString& path, const QString& text) {
  QFile file(path);
  // Truncate replaces any earlier export, and a failed open or write raises an error carrying the
  // path.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0)
    throw EOrvane("写入失败：" + path.toStdString());
}

}  // namespace

// Builds a synthetic poll result in the same JSON shape the window renders, driven by the form's
// installed and service-state fields and by the search box text.
std::string TGatewayControlForm::DemoResult() const {
  TJsonValue result = TJsonValue::Object();
  result.Add("job", TJsonValue::String("poll"));
  TJsonValue service = TJsonValue::Object();
  const char* text = !FInstalled ? "未安装" : (FServiceState == 4 ? "运行中" : "已停止");
  service.Add("text", TJsonValue::String(text));
  service.Add("name", TJsonValue::String(FInstalled ? "Orvanesvc" : ""));
  service.Add("pid", TJsonValue::Int(FServiceState == 4 ? 4628 : 0));
  service.Add("state", TJsonValue::Int(FServiceState));
  service.Add("installed", TJsonValue::Boolean(FInstalled));
  service.Add("owned", TJsonValue::Boolean(FOwned));
  result.Add("service", std::move(service));
  // Only an installed service in state 4 gets a status block with machines; every other case gets
  // status_error instead.
  if (FInstalled && FServiceState == 4) {
    TJsonValue status = TJsonValue::Object();
    status.Add("schema", TJsonValue::String("shop-control-v1"));
    status.Add("version", TJsonValue::String(kControlCentreVersion));
    status.Add("store", TJsonValue::String("合成演示门店"));
    status.Add("listen", TJsonValue::String("0.0.0.0:58001"));
    TJsonValue instance = TJsonValue::Object();
    instance.Add("state", TJsonValue::String("active"));
    instance.Add("pair_code", TJsonValue::String("DEMO-2586"));
    instance.Add("message", TJsonValue::String("合成验证记录：本机在本店启用"));
    status.Add("instance", std::move(instance));
    const QString query = C.Search->Edit()->text().trimmed();
    TJsonValue items = TJsonValue::Array();
    int online = 0, filtered = 0;
    const QDateTime now = QDateTime::currentDateTime();
    // Every seventh of the 127 machines is offline (7, 14, ..., 126 makes 18), leaving 109 online,
    // the same figure the synthetic PRESENCE log line shows.
    for (int n = 1; n <= 127; ++n) {
      const bool offline = n % 7 == 0;
      // online is counted before the search filter, so it always covers all 127 machines, while
      // filtered counts only the matches.
      if (!offline) ++online;
      const QString name = QString::asprintf("PC-%.3d", n);
      const QString ip = QStringLiteral("192.168.1.%1").arg(n + 10);
      // The name matches without regard to case and the address by plain substring; for example
      // the query "pc-01" keeps PC-010 to PC-019, so filtered is 10.
      if (!query.isEmpty() && !name.contains(query, Qt::CaseInsensitive) && !ip.contains(query)) continue;
      ++filtered;
      TJsonValue item = TJsonValue::Object();
      item.Add("computer", TJsonValue::String(name.toStdString()));
      item.Add("ip", TJsonValue::String(ip.toStdString()));
      item.Add("version", TJsonValue::String("2.4.6"));
      // Each machine was last seen between 0 and 49 seconds ago, from n % 50.
      item.Add("last_seen", TJsonValue::String(
                                now.addSecs(-(n % 50)).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toStdString()));
      item.Add("state", TJsonValue::String(offline ? "offline" : "online"));
      items.Push(std::move(item));
    }
    TJsonValue machines = TJsonValue::Object();
    machines.Add("online", TJsonValue::Int(online));
    machines.Add("total", TJsonValue::Int(127));
    machines.Add("filtered", TJsonValue::Int(filtered));
    // A single page is always reported; a page size of 200 holds all 127 machines.
    machines.Add("page", TJsonValue::Int(1));
    machines.Add("pages", TJsonValue::Int(1));
    machines.Add("page_size", TJsonValue::Int(200));
    machines.Add("items", std::move(items));
    status.Add("machines", std::move(machines));
    result.Add("status", std::move(status));
  } else {
    result.Add("status_error", TJsonValue::String("服务未运行或本机接口尚未就绪"));
  }
  result.Add("logs",
             TJsonValue::String("2026-01-01 09:00:00 STARTED Service=Orvanesvc Version=2.3.86 NetBarId=DEMO-001 "
                                "Listen=0.0.0.0:58001\r\n"
                                "2026-01-01 09:00:01 合成演示日志：心跳、播报与缓存事件将在此显示\r\n"
                                "2026-01-01 09:00:05 PRESENCE online=109 total=127\r\n"
                                "2026-01-01 09:01:00 SWEEP reachable=18 names=127\r\n"));
  return WriteJson(result);
}

// Demo results go through the same rendering path as real worker results.
void TGatewayControlForm::RenderDemo() { RenderResult(DemoResult()); }

void TGatewayControlForm::ExportDemo(const QString& directory) {
  // Export is refused outside demonstration mode.
  if (!FDemo) throw EOrvane("只允许合成演示模式导出界面。");
  if (!QDir().mkpath(directory)) throw EOrvane("无法创建导出目录：" + directory.toStdString());
  const QDir dir(directory);
  QString tree;
  // The control tree is written before any resizing, so it records the layout at the window's
  // current size.
  WriteTree(this, 0, tree);
  WriteText(dir.filePath(QStringLiteral("control-tree.txt")), tree);
  // The current page is remembered so it can be selected again after the screenshots.
  const int previousPage = C.Pages->currentIndex();
  // Two widths times seven pages give fourteen pictures, named for example control-900-3.png for
  // page 3 at width 900.
  for (int width : {1100, 900}) {
    ResizeClient(S(width), S(700));
    for (int page = 0; page < 7; ++page) {
      SelectPage(page);
      // Processing pending events lets the resize and page switch lay out and paint before the
      // window is grabbed.
      QApplication::processEvents();
      const QString name = QStringLiteral("control-%1-%2.png").arg(width).arg(page);
      if (!grab().save(dir.filePath(name), "PNG")) throw EOrvane("写入失败：" + name.toStdString());
    }
  }
  SelectPage(previousPage);
  // The scope note is written last, after all pictures have been saved.
  WriteText(dir.filePath(QStringLiteral("demo-scope.txt")),
            QString::fromUtf8("原生 VCL 自身绘制导出；合成数据，不代表 Windows 服务安装、现场网关或真实资金测试。"));
}
