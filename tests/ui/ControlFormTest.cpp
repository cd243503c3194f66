// The main window against a scripted worker: job submission and its pending rule, the poll
// cadence, button availability and how results are rendered.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTreeWidget>

#include "control/uControlMain.h"
#include "control/uControlNative.h"
#include "core/uClock.h"
#include "core/uErrors.h"
#include "tests/support/uTempDir.h"

namespace {

// One recorded Submit call.
struct TSubmission {
  std::string Job, Query, LogName;
  int Page;
};

// Accepts jobs unless told it is busy; records what it was given.
class TScriptedJobs final : public IControlJobs {
 public:
  // Holds the fixture's vector by reference, so submissions stay visible while the form owns the
  // worker.
  explicit TScriptedJobs(std::vector<TSubmission>& log) : FLog(log) {}
  bool Submit(const std::string& job, const std::string& query, const std::string& logName, int page) override {
    // A busy worker refuses without recording, as when a job is already running.
    if (IsBusy) return false;
    FLog.push_back({job, query, logName, page});
    return true;
  }
  // Each result is handed out once and then cleared.
  std::string TakeResult() override { return std::exchange(Result, std::string()); }
  bool Busy() const override { return IsBusy; }
  bool Mutating() const override { return IsMutating; }

  bool IsBusy = false;
  bool IsMutating = false;
  std::string Result;

 private:
  std::vector<TSubmission>& FLog;
};

// A running, installed and owned service; the service buttons are enabled from these fields.
const char* kRunningService =
    R"("service":{"text":"运行中","name":"Orvanesvc","pid":4628,"state":4,"installed":true,"owned":true})";

std::string MachineItems(int count, const char* state = "online") {
  std::string items = "[";
  for (int i = 1; i <= count; ++i) {
    if (i > 1) items += ",";
    items += "{\"computer\":\"PC-" + std::to_string(i) + "\",\"ip\":\"10.0.0." + std::to_string(i) +
             "\",\"version\":\"2.4.6\",\"last_seen\":\"2026-01-01 10:00:00\",\"state\":\"" + state + "\"}";
  }
  return items + "]";
}

// The default member reports gateway version 2.3.86. An empty string omits the version, and
// another member gives a mismatch.
std::string Snapshot(const std::string& items, const char* versionMember = R"("version":"2.3.86",)") {
  return std::string(R"({"job":"poll",)") + kRunningService + R"(,"status":{"schema":"shop-control-v1",)" +
         versionMember +
         R"("store":"S1","listen":"0.0.0.0:58001","instance":{"state":"active","pair_code":"AB-12"},)"
         R"("machines":{"online":3,"total":4,"page":1,"pages":1,"filtered":4,"page_size":50,"items":)" +
         items + "}}}";
}

class ControlFormTest : public ::testing::Test {
 protected:
  // Confirm records each title and always agrees, and StartupLog collects lines. CreateWorker
  // keeps a raw pointer in Jobs to the worker the form then owns, so Jobs points into the latest
  // form and is valid only while it lives.
  std::unique_ptr<TGatewayControlForm> MakeForm(bool elevated = true) {
    TControlFormEnvironment environment;
    environment.IsElevated = [elevated] { return elevated; };
    environment.Confirm = [this](const QString& title, const QString&, const QString&) {
      Confirmations << title;
      return true;
    };
    environment.StartupLog = [this](const std::string& line) { StartupLines.push_back(line); };
    environment.CreateWorker = [this](const std::filesystem::path&) -> std::unique_ptr<IControlJobs> {
      auto jobs = std::make_unique<TScriptedJobs>(Submissions);
      Jobs = jobs.get();
      return jobs;
    };
    environment.Dpi = 96;
    // false as in every fixture form; ControlDemoTest passes true for demonstration data.
    return std::make_unique<TGatewayControlForm>(Dir.Path(), false, environment);
  }

  TTempDir Dir;
  std::vector<TSubmission> Submissions;
  std::vector<std::string> StartupLines;
  QStringList Confirmations;
  TScriptedJobs* Jobs = nullptr;
};

}  // namespace

TEST_F(ControlFormTest, MutatingJobWaitsAsPendingWhileAPollRunsAndASecondIsRefused) {
  auto form = MakeForm();
  // A running service enables Stop for the elevated form.
  form->RenderResult(std::string("{\"job\":\"poll\",") + kRunningService + "}");
  const auto& c = form->Controls();
  ASSERT_TRUE(c.StopButton->isEnabled());

  // With the worker busy, the confirmed stop cannot be submitted and waits as pending.
  Jobs->IsBusy = true;  // a poll is running
  c.StopButton->click();
  EXPECT_EQ(Confirmations, QStringList{QStringLiteral("停止服务")});
  EXPECT_EQ(form->NoticeText(), QStringLiteral("正在准备操作…"));
  EXPECT_FALSE(form->NoticeWarning());
  EXPECT_FALSE(c.StopButton->isEnabled()) << "a waiting mutating job blocks the service buttons";
  EXPECT_FALSE(c.RefreshButton->isEnabled());

  // Enabling the button by hand shows the refusal happens in submission, not only through the
  // disabled button.
  c.RestartButton->setEnabled(true);  // even if clicked through, a second one is refused
  c.RestartButton->click();
  EXPECT_EQ(form->NoticeText(), QStringLiteral("已有操作正在处理。"));
  EXPECT_TRUE(form->NoticeWarning());

  const size_t before = Submissions.size();
  // Each tick retries the pending job; it is submitted exactly once, and only after the worker is
  // free.
  form->TimerTick();  // still busy: the stop keeps waiting
  EXPECT_EQ(Submissions.size(), before);
  Jobs->IsBusy = false;
  form->TimerTick();
  ASSERT_EQ(Submissions.size(), before + 1);
  EXPECT_EQ(Submissions.back().Job, "stop");
  EXPECT_EQ(form->NoticeText(), QStringLiteral("正在执行，请等待服务返回结果…"));
}

TEST_F(ControlFormTest, RefusedJobWhileAMutatingJobRunsIsNotQueued) {
  auto form = MakeForm();
  form->RenderResult(std::string("{\"job\":\"poll\",") + kRunningService + "}");
  // A job refused during a mutating job is dropped, so freeing the worker and ticking must not
  // submit it.
  Jobs->IsBusy = Jobs->IsMutating = true;
  form->SubmitJob("restart");
  EXPECT_EQ(form->NoticeText(), QStringLiteral("已有操作正在处理。"));
  Jobs->IsBusy = Jobs->IsMutating = false;
  const size_t before = Submissions.size();
  form->TimerTick();
  for (size_t i = before; i < Submissions.size(); ++i) EXPECT_NE(Submissions[i].Job, "restart");
}

TEST_F(ControlFormTest, WithoutElevationOnlyRefreshStaysEnabled) {
  auto form = MakeForm(/*elevated=*/false);
  form->RenderResult(std::string("{\"job\":\"poll\",") + kRunningService + "}");
  const auto& c = form->Controls();
  for (TControlButton* button :
       {c.StartButton, c.StopButton, c.RestartButton, c.InstallButton, c.UninstallButton, c.FirewallButton})
    EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
  EXPECT_TRUE(c.RefreshButton->isEnabled());

  auto elevated = MakeForm(/*elevated=*/true);
  elevated->RenderResult(std::string("{\"job\":\"poll\",") + kRunningService + "}");
  const auto& e = elevated->Controls();
  // Elevated with a running, installed service: only Start and Install are disabled.
  EXPECT_FALSE(e.StartButton->isEnabled()) << "running: nothing to start";
  EXPECT_TRUE(e.StopButton->isEnabled());
  EXPECT_TRUE(e.RestartButton->isEnabled());
  EXPECT_FALSE(e.InstallButton->isEnabled()) << "already installed";
  EXPECT_TRUE(e.UninstallButton->isEnabled());
  EXPECT_TRUE(e.FirewallButton->isEnabled());
}

TEST_F(ControlFormTest, PollCadenceIsTenSecondsHiddenAndThreeShown) {
  // Time moves only through clock.Advance, so polls are checked at exact millisecond edges.
  TManualClock clock;
  auto form = MakeForm();
  auto polls = [&] {
    return std::count_if(Submissions.begin(), Submissions.end(), [](const TSubmission& s) { return s.Job == "poll"; });
  };
  ASSERT_EQ(polls(), 1) << "the window polls once when created";
  clock.Advance(std::chrono::milliseconds(3000));
  form->TimerTick();
  EXPECT_EQ(polls(), 1) << "hidden: no poll after 3 s";
  // 3000 + 6999 = 9999 ms gives no poll; one more millisecond reaches 10000 and polls.
  clock.Advance(std::chrono::milliseconds(6999));
  form->TimerTick();
  EXPECT_EQ(polls(), 1);
  clock.Advance(std::chrono::milliseconds(1));
  form->TimerTick();
  EXPECT_EQ(polls(), 2) << "hidden: a poll after 10 s";

  form->show();
  // Once shown the interval is 3000 ms: 2999 gives no poll, 3000 does.
  clock.Advance(std::chrono::milliseconds(2999));
  form->TimerTick();
  EXPECT_EQ(polls(), 2);
  clock.Advance(std::chrono::milliseconds(1));
  form->TimerTick();
  EXPECT_EQ(polls(), 3) << "shown: a poll after 3 s";

  form->SelectPage(1);  // the machine list polls at once
  EXPECT_EQ(polls(), 4);
  form->hide();
}

TEST_F(ControlFormTest, FirstTickWritesTheRunningLine) {
  auto form = MakeForm();
  // Two ticks, but RUNNING is written once, after the creation records in their fixed order.
  form->TimerTick();
  form->TimerTick();
  const auto running = std::count_if(StartupLines.begin(), StartupLines.end(),
                                     [](const std::string& l) { return l.rfind("RUNNING ", 0) == 0; });
  EXPECT_EQ(running, 1);
  const std::string& line = *std::find_if(StartupLines.begin(), StartupLines.end(),
                                          [](const std::string& l) { return l.rfind("RUNNING ", 0) == 0; });
  EXPECT_EQ(line.rfind("RUNNING visible=False native=False paint=", 0), 0u) << line;
  EXPECT_NE(line.find(" tray_animate=True tray_ms=5000 bounds="), std::string::npos) << line;
  const std::vector<std::string> creation = {"FORM_BUILT", "WORKER_CREATED", "SETTINGS_LOADED", "AUTOSTART_READ",
                                             "FORM_READY"};
  std::vector<std::string> seen;
  for (const auto& l : StartupLines)
    if (std::find(creation.begin(), creation.end(), l) != creation.end()) seen.push_back(l);
  EXPECT_EQ(seen, creation);
}

TEST_F(ControlFormTest, UnchangedMachineListIsLeftUntouchedAndAChangedOneKeepsItsPlace) {
  auto form = MakeForm();
  // A fixed size on screen gives the list a real scroll bar.
  form->resize(1100, 700);
  form->show();
  QTreeWidget* list = form->Controls().Machines;
  form->SelectPage(1);
  QApplication::processEvents();
  form->RenderResult(Snapshot(MachineItems(60)));
  ASSERT_EQ(list->topLevelItemCount(), 60);
  EXPECT_EQ(list->topLevelItem(0)->text(2), QStringLiteral("点购端在线"));
  // Selection and scroll position are set so they can be checked after each render.
  list->setCurrentItem(list->topLevelItem(30));
  list->verticalScrollBar()->setValue(20);
  QTreeWidgetItem* row30 = list->topLevelItem(30);

  // An identical snapshot keeps the same item objects, selection and scroll position.
  form->RenderResult(Snapshot(MachineItems(60)));
  EXPECT_EQ(list->topLevelItem(30), row30) << "same items: the rows were not rebuilt";
  EXPECT_TRUE(row30->isSelected());
  EXPECT_EQ(list->verticalScrollBar()->value(), 20);

  // 61 stale rows force a rebuild. The current item is found again by name, PC-31 (row 30 counting
  // from 0), and the scroll value of 20 is restored.
  form->RenderResult(Snapshot(MachineItems(61, "stale")));
  ASSERT_EQ(list->topLevelItemCount(), 61);
  EXPECT_NE(list->topLevelItem(30), row30);
  EXPECT_EQ(list->topLevelItem(0)->text(2), QStringLiteral("心跳过期"));
  ASSERT_NE(list->currentItem(), nullptr);
  EXPECT_EQ(list->currentItem()->text(0), QStringLiteral("PC-31")) << "the focused machine is marked again";
  EXPECT_EQ(list->verticalScrollBar()->value(), 20) << "scrolled back to the same top row";

  // A lost connection keeps the list and says so.
  form->RenderResult(R"({"job":"poll","status_error":"连接被拒绝"})");
  EXPECT_EQ(list->topLevelItemCount(), 61);
  EXPECT_EQ(form->Controls().PageLabel->text(), QStringLiteral("上次成功快照 · 当前连接未确认，请刷新核对"));
  EXPECT_EQ(form->Controls().ConnectionFacts->Text(), QStringLiteral("连接被拒绝"));
  form->hide();
}

TEST_F(ControlFormTest, SnapshotWithoutOrWithAnotherVersionShowsTheVersionNotice) {
  const QString notice = QStringLiteral("网关与控制中心版本不同，请使用同一更新包，更新后重新打开控制中心。");
  // Only a version equal to the control centre's avoids the notice; a missing or different one
  // shows it.
  const struct {
    const char* Label;
    const char* Member;
    bool Notice;
  } rows[] = {{"same version", R"("version":"2.3.86",)", false},
              {"no version", "", true},
              {"other version", R"("version":"2.3.85",)", true}};
  for (const auto& row : rows) {
    auto form = MakeForm();
    form->RenderResult(Snapshot(MachineItems(1), row.Member));
    EXPECT_EQ(form->NoticeText() == notice, row.Notice) << row.Label;
  }
  auto form = MakeForm();
  form->RenderResult(Snapshot(MachineItems(1)));
  // Identity facts come from the instance's pair code; connection facts come from store, listen
  // address and gateway version.
  EXPECT_EQ(form->Controls().IdentityFacts->Text(), QStringLiteral("本机识别码 AB-12\r\n绑定状态 本店在用"));
  EXPECT_EQ(form->Controls().ConnectionFacts->Text(),
            QStringLiteral("门店 S1\r\n监听地址 0.0.0.0:58001\r\n网关版本 2.3.86\r\n本机通讯 正常"));
  EXPECT_EQ(form->TrayHint(), QStringLiteral("Orvane · 运行中"));
}

TEST_F(ControlFormTest, PausedLogRefreshSendsNoLogNameAndKeepsTheText) {
  auto form = MakeForm();
  const auto& c = form->Controls();
  // Page 5 is the log page, whose poll asks for orvane-service.log.
  form->SelectPage(5);
  ASSERT_FALSE(Submissions.empty());
  EXPECT_EQ(Submissions.back().LogName, "orvane-service.log");
  form->RenderResult(R"({"job":"poll","logs":"line one\r\nline two"})");
  EXPECT_TRUE(c.LogText->toPlainText().startsWith(QStringLiteral("line one")));

  // While paused, the poll asks for no log, and a result without logs leaves the text in place.
  c.LogPause->setChecked(true);
  form->PollNow();
  EXPECT_EQ(Submissions.back().LogName, "") << "paused: the poll asks for no log";
  form->RenderResult(R"({"job":"poll"})");
  EXPECT_TRUE(c.LogText->toPlainText().startsWith(QStringLiteral("line one")));

  // Off the log page no log is requested even when unpaused.
  form->SelectPage(0);
  c.LogPause->setChecked(false);
  form->PollNow();
  EXPECT_EQ(Submissions.back().LogName, "") << "another page: no log either";
}

TEST_F(ControlFormTest, ClosingHidesAndOnlyAConfirmedExitCloses) {
  auto form = MakeForm();
  form->show();
  // Closing only hides. The show request takes effect on the next tick, and only a confirmed exit
  // marks the form for exit.
  form->close();
  EXPECT_FALSE(form->isVisible());
  EXPECT_FALSE(form->ExitMarked());
  form->RequestShow();
  form->TimerTick();
  EXPECT_TRUE(form->isVisible()) << "the show signal brings the window back";
  form->ExitControlCentre();
  EXPECT_EQ(Confirmations.back(), QStringLiteral("退出控制中心"));
  EXPECT_TRUE(form->ExitMarked());
  EXPECT_FALSE(form->isVisible());
}

TEST(ControlDemoTest, DemoPretendsServiceChangesAndExportsEveryPage) {
  TTempDir dir;
  TControlFormEnvironment environment;
  environment.Dpi = 96;
  // true builds the demonstration form: 127 machines, 109 online, and no worker needed.
  TGatewayControlForm form(dir.Path(), true, environment);
  EXPECT_EQ(form.Controls().Machines->topLevelItemCount(), 127);
  EXPECT_EQ(form.Controls().MachinesValue->text(), QStringLiteral("109 / 127"));
  EXPECT_EQ(form.NoticeText(), QStringLiteral("演示数据 · 未连接真实门店"));
  // In demonstration mode a stop changes only the displayed state and the activity text, then
  // start restores it.
  form.SubmitJob("stop");
  EXPECT_EQ(form.Controls().ServiceValue->text(), QStringLiteral("已停止"));
  EXPECT_TRUE(form.Controls().StartButton->isEnabled());
  EXPECT_TRUE(form.Controls().Activity->toPlainText().contains(QStringLiteral("模拟操作 stop，未修改系统")));
  form.SubmitJob("start");

  form.ExportDemo(QString::fromStdString((dir / "out").string()));
  // Each of the 7 pages is exported at widths 1100 and 900, always 700 high.
  for (int width : {1100, 900})
    for (int page = 0; page < 7; ++page) {
      QImage image(QString::fromStdString(
          (dir / "out" / ("control-" + std::to_string(width) + "-" + std::to_string(page) + ".png")).string()));
      ASSERT_FALSE(image.isNull()) << width << " " << page;
      EXPECT_EQ(image.width(), width);
      EXPECT_EQ(image.height(), 700);
    }
  EXPECT_NE(dir.Read("out/control-tree.txt").find("TControlHeader 0,0 "), std::string::npos);
  EXPECT_EQ(dir.Read("out/demo-scope.txt"),
            "原生 VCL 自身绘制导出；合成数据，不代表 Windows 服务安装、现场网关或真实资金测试。");

  TGatewayControlForm normal(dir.Path(), false, environment);
  // A non-demonstration form refuses to export.
  EXPECT_THROW(normal.ExportDemo(QString::fromStdString((dir / "no").string())), EOrvane);
}

TEST_F(ControlFormTest, SettingsPageSavesThroughTheEditorOnlyWhenAllowed) {
  // The secret is 40 characters so it counts as a real credential.
  const std::string ini = "[Orvane]\nNetBarId=OLD-1\n[Security]\nBackendClientSecret=" + std::string(40, 'k') + "\n";
  Dir.Write("Orvane.ini", ini);
  auto form = MakeForm(/*elevated=*/false);
  auto* netBar = qobject_cast<QLineEdit*>(form->Editor("Orvane.NetBarId"));
  ASSERT_NE(netBar, nullptr);
  EXPECT_EQ(netBar->text(), QStringLiteral("OLD-1"));
  auto* secret = qobject_cast<QLineEdit*>(form->Editor("Security.BackendClientSecret"));
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->echoMode(), QLineEdit::Password) << "secrets start masked";

  netBar->setText(QStringLiteral("NEW-2"));
  EXPECT_EQ(form->NoticeText(), QStringLiteral("有未保存的修改：先停止服务再保存，启动后生效。"));
  auto* save = form->Controls().SettingsPages[0]->findChild<TControlButton*>(QStringLiteral("saveSettings"));
  ASSERT_NE(save, nullptr);
  // Without elevation the save is refused and the file keeps its original bytes.
  save->click();
  EXPECT_EQ(form->NoticeText(), QStringLiteral("请先进入管理员模式再保存配置。"));
  EXPECT_EQ(Dir.Read("Orvane.ini"), ini);

  auto elevated = MakeForm(/*elevated=*/true);
  elevated->RenderResult(std::string("{\"job\":\"poll\",") + kRunningService + "}");
  qobject_cast<QLineEdit*>(elevated->Editor("Orvane.NetBarId"))->setText(QStringLiteral("NEW-2"));
  auto* save2 = elevated->Controls().SettingsPages[0]->findChild<TControlButton*>(QStringLiteral("saveSettings"));
  save2->click();
  // Elevated but with the service running and owned, the save is still refused. After a render
  // showing no installed service it writes the file.
  EXPECT_EQ(elevated->NoticeText(), QStringLiteral("请先在“运行总览”停止本目录的网关服务，再保存配置。"));
  elevated->RenderResult(
      R"({"job":"poll","service":{"text":"未安装","name":"","pid":0,"state":0,"installed":false,"owned":false}})");
  save2->click();
  EXPECT_EQ(elevated->NoticeText(), QStringLiteral("配置已安全保存，请启动网关服务以应用。"))
      << elevated->NoticeText().toStdString();
  EXPECT_NE(Dir.Read("Orvane.ini").find("NetBarId=NEW-2"), std::string::npos);
}

TEST_F(ControlFormTest, MaximisedWindowOffersRestore) {
  auto form = MakeForm();
  form->show();
  const auto& c = form->Controls();
  // The chrome value switches when the window is maximised and back when restored, together with
  // the tooltip.
  EXPECT_EQ(c.MaximiseButton->Chrome(), 2);
  EXPECT_EQ(c.MaximiseButton->toolTip(), QStringLiteral("最大化"));
  form->showMaximized();
  QApplication::processEvents();
  EXPECT_EQ(c.MaximiseButton->Chrome(), 4);
  EXPECT_EQ(c.MaximiseButton->toolTip(), QStringLiteral("还原"));
  form->showNormal();
  QApplication::processEvents();
  EXPECT_EQ(c.MaximiseButton->Chrome(), 2);
  // The header's buttons sit at its right edge, the admin button 16 left of them.
  EXPECT_EQ(c.CloseButton->geometry().right(), c.Header->width() - 1);
  EXPECT_EQ(c.MinimiseButton->x() - 16, c.AdminButton->geometry().right() + 1);
  form->hide();
}

TEST_F(ControlFormTest, DeclinedPrivilegePromptKeepsTheWindowRunning) {
  std::function<void()> declined;
  TControlFormEnvironment environment;
  environment.IsElevated = [] { return false; };
  environment.CreateWorker = [this](const std::filesystem::path&) -> std::unique_ptr<IControlJobs> {
    auto jobs = std::make_unique<TScriptedJobs>(Submissions);
    Jobs = jobs.get();
    return jobs;
  };
  // Keeps the decline callback and reports that the prompt was started.
  environment.StartElevated = [&](std::function<void()> onDeclined) {
    declined = onDeclined;
    return true;
  };
  environment.Dpi = 96;
  TGatewayControlForm form(Dir.Path(), false, environment);
  form.Controls().AdminButton->click();
  ASSERT_TRUE(declined);
  EXPECT_FALSE(form.ExitMarked());
  // A declined prompt leaves the form running. Only YieldToElevatedInstance marks it for exit.
  declined();
  EXPECT_EQ(form.NoticeText(), QStringLiteral("未进入管理员模式，当前控制中心继续运行。"));
  form.YieldToElevatedInstance();
  EXPECT_TRUE(form.ExitMarked());

  Jobs = nullptr;
  TGatewayControlForm demo(Dir.Path(), true, environment);
  // A demonstration form never asks for elevation.
  demo.EnterAdminMode();
  EXPECT_EQ(demo.NoticeText(), QStringLiteral("演示模式不发起系统提权。"));
}
