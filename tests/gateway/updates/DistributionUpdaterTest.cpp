// The distribution updater against the TLS mock cloud, with packages built and signed in
// the test: publication by kind, refusals before and after the download, the remembered
// rejections, the gateway package rule, the back-off of its thread and an aborted download.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/uCrypto.h"
#include "core/uIni.h"
#include "core/uJson.h"
#include "gateway/updates/uPublicationRecord.h"
#include "gateway/updates/uUpdateLayout.h"
#include "platform/uFiles.h"
#include "tests/gateway/updates/UpdaterTestSupport.h"
#include "tests/support/uFaultFileSystem.h"

namespace fs = std::filesystem;

namespace {

// Gives a mock reply with a JSON content type and the given status and body.
TMockAnswer JsonAnswer(int status, const std::string& body) {
  return TMockAnswer{.Status = status, .Body = body, .Headers = {{"Content-Type", "application/json"}}};
}

// Reads "component" from a check request. A body that is not JSON, or has no such field, gives "",
// which matches no row.
std::string CheckComponent(const TMockRequest& request) {
  return TryParseJson(request.Body).value_or(TJsonValue()).GetString("component").value_or("");
}

// One cycle handles three kinds. Tillmere is unpacked into its own folder, Sonvire is only
// recorded, and Orvane is staged and passed to the gateway updater instead of being unpacked here.
TEST_F(UpdaterTest, PublishesEachKindOfComponentAndThenIsCurrent) {
  OfferPackage("Tillmere", "2.1.0", 2100);
  OfferPackage("Sonvire", "1.0", 10);
  OfferPackage("Orvane", "3.0.0", 20400);
  auto updater = MakeUpdater();

  ASSERT_TRUE(updater->RunCycle()) << Log.Text();

  EXPECT_EQ(Program.Read("Tillmere/Tillmere.exe"), "Tillmere 2.1.0");
  EXPECT_EQ(Program.Read("Tillmere/data/readme.txt"), "read me");
  EXPECT_EQ(Program.Read("Tillmere/.version-code"), "2100");
  // .version starts with a UTF-8 byte order mark, while .version-code holds plain digits.
  EXPECT_EQ(Program.Read("Tillmere/.version"),
            "\xEF\xBB\xBF"
            "2.1.0");
  const TIniFile cashierIni(Program.Read("Tillmere/Tillmere.ini"));
  EXPECT_EQ(cashierIni.ReadString("Tillmere", "OrvaneAddress", ""), "192.168.1.2");
  EXPECT_EQ(cashierIni.ReadString("Tillmere", "CashierAccessKey", ""), Config.CashierAccessKey);
  // Tovrin and Chimeon were not offered, yet their INI files already exist after the cycle.
  EXPECT_TRUE(fs::exists(Program / "Tovrin" / "Tovrin.ini")) << "INI files are written before any package";
  EXPECT_TRUE(fs::exists(Program / "Chimeon" / "Chimeon.ini"));

  // The record points to the package inside updates and stores its version code and the SHA-256 of
  // the file as written.
  const auto record = LoadPublicationRecord(Program / "updates", "Tillmere");
  ASSERT_TRUE(record);
  const fs::path package = *record->GetString("file");
  EXPECT_EQ(package.parent_path(), Program / "updates");
  EXPECT_EQ(record->GetInt64("version_code"), 2100);
  EXPECT_EQ(FileSha256(package), record->GetString("sha256"));
  EXPECT_EQ(Program.Read("updates/Tillmere.latest.json").substr(0, 3), "\xEF\xBB\xBF");

  const auto voice = LoadPublicationRecord(Program / "updates", "Sonvire");
  ASSERT_TRUE(voice);
  EXPECT_FALSE(fs::exists(Program / "Sonvire")) << "a voice pack is only recorded";

  // GatewayUpdates is what the fixture's gateway starter received: a stage directly under the temp
  // folder, the program folder as install target, and the version code.
  ASSERT_EQ(GatewayUpdates.size(), 1u);
  EXPECT_EQ(ReadWholeFile(GatewayUpdates[0].Stage / "Orvane").value_or(""), "gateway 3.0.0");
  EXPECT_EQ(GatewayUpdates[0].Stage.parent_path(), Temp.Path());
  EXPECT_EQ(GatewayUpdates[0].InstallDir, Program.Path());
  EXPECT_EQ(GatewayUpdates[0].VersionCode, 20400);
  EXPECT_TRUE(Log.Has("UPDATE_ORVANE_INSTALLING version=3.0.0 code=20400")) << Log.Text();
  EXPECT_TRUE(Log.Has("UPDATE_DISTRIBUTION_OK component=Tillmere version=2.1.0 code=2100"));
  EXPECT_TRUE(
      Log.Has("UPDATE_SIGNATURE_OK component=Tillmere code=2100 key=" + TTestSigningKey::Fixture().Public().KeyId));
  EXPECT_TRUE(Log.HasPrefix("UPDATE_DOWNLOADED component=Tillmere bytes="));
  // Benchwick had no offer, so it idles and reports current version 0.
  EXPECT_TRUE(Log.Has("UPDATE_IDLE component=Benchwick current=0 reason=暂无可用更新"));

  // Each distribution's reports end at succeeded, while Orvane stops at installing because its
  // install is left to the gateway updater.
  std::vector<std::string> states;
  for (const auto& report : UpdateCloud.Reports()) states.push_back(report.Component + ":" + report.State);
  EXPECT_EQ(states, (std::vector<std::string>{"Tillmere:downloading", "Tillmere:succeeded", "Sonvire:downloading",
                                              "Sonvire:succeeded", "Orvane:downloading", "Orvane:installing"}));

  // The next cycle sends the published versions and finds nothing to do.
  Program.Write("Orvane.version-code", "20400");
  // With Orvane.version-code written, the second cycle must send every published code and download
  // nothing. Components never published send 0.
  Cloud.ClearRequests();
  ASSERT_TRUE(updater->RunCycle()) << Log.Text();
  EXPECT_EQ(Downloads(), 0u);
  for (const auto& request : Cloud.RequestsTo("/pc-update/check")) {
    const auto body = *TryParseJson(request.Body);
    const std::string component = *body.GetString("component");
    const int64_t expected = component == "Tillmere"  ? 2100
                             : component == "Sonvire" ? 10
                             : component == "Orvane"  ? 20400
                                                      : 0;
    EXPECT_EQ(body.GetInt64("current_version_code"), expected) << component;
    EXPECT_EQ(body.GetString("store"), "STORE_01");
    // Each check carries a 36-character nonce. Its X-PC-Signature is computed over the exact body
    // with the client secret.
    EXPECT_EQ(body.GetString("nonce")->size(), 36u);
    EXPECT_EQ(request.Headers.Value("X-PC-Signature"), SignHex(request.Body, Config.BackendClientSecret));
  }
}

// Each row is a complete offer that is wrong in exactly one field, and it must be refused before
// any download request.
TEST_F(UpdaterTest, RefusesBadOffersBeforeDownloading) {
  const std::string sha = std::string(64, 'a');
  struct TRow {
    const char* Label;
    std::string Url;
    std::string Sha;
  };
  const TRow rows[] = {
      {"another host", "https://127.0.0.2:" + std::to_string(Cloud.Port()) + "/pc-update/download?component=Tillmere",
       sha},
      {"another path", Cloud.Url() + "/files/Tillmere.zip", sha},
      {"short hash", Cloud.Url() + "/pc-update/download?component=Tillmere", sha.substr(1)},
      {"not hex", Cloud.Url() + "/pc-update/download?component=Tillmere", std::string(64, 'g')},
  };
  for (const auto& row : rows) {
    TJsonValue offer = TJsonValue::Object();
    offer.Add("ok", TJsonValue::Boolean(true));
    offer.Add("update", TJsonValue::Boolean(true));
    offer.Add("download_url", TJsonValue::String(row.Url));
    offer.Add("sha256", TJsonValue::String(row.Sha));
    offer.Add("version", TJsonValue::String("9"));
    offer.Add("version_code", TJsonValue::Int(9));
    Cloud.QueueAnswer("/pc-update/check", JsonAnswer(200, WriteJson(offer)));
    // A fresh updater for each row keeps rejections remembered by an earlier one out of the
    // result.
    auto updater = MakeUpdater();
    EXPECT_FALSE(updater->RunCycle()) << row.Label;
    EXPECT_TRUE(Log.Has("UPDATE_FAILED component=Tillmere EUpdateError: 云端更新元数据无效")) << row.Label;
    // Only check and status requests may appear, so any download attempt raises the total above
    // their sum.
    EXPECT_EQ(Cloud.RequestCount(),
              Cloud.RequestsTo("/pc-update/check").size() + Cloud.RequestsTo("/pc-update/status").size())
        << row.Label << ": nothing else was requested";
  }
}

// The same HTTP 400 answer means different things by component. For Benchwick it is an idle with a
// reason and the cycle still completes. For Tillmere it fails the cycle.
TEST_F(UpdaterTest, CheckAnswersThatFailOrIdle) {
  struct TRow {
    const char* Label;
    std::string Component;
    TMockAnswer Answer;
    bool Completed;
    std::string Line;
  };
  const TRow rows[] = {
      {"seat machine unknown to the cloud", "Benchwick", JsonAnswer(400, R"({"ok":false,"error":"组件无效"})"), true,
       "UPDATE_IDLE component=Benchwick reason=云端尚未支持机位图自动更新"},
      {"the same answer for the cashier", "Tillmere", JsonAnswer(400, R"({"ok":false,"error":"组件无效"})"), false,
       "UPDATE_FAILED component=Tillmere EUpdateError: Tillmere 云端检查失败 HTTP 400 组件无效"},
      {"server error without JSON", "Chimeon", JsonAnswer(502, "bad gateway"), false,
       "UPDATE_FAILED component=Chimeon EUpdateError: Chimeon 云端检查失败 HTTP 502 "},
      {"not JSON", "Tovrin", JsonAnswer(200, "<html>"), false,
       "UPDATE_FAILED component=Tovrin EUpdateError: 云端更新响应不是JSON"},
      {"refused with a reason", "Sonvire", JsonAnswer(200, R"({"ok":false,"error":"门店已停用"})"), false,
       "UPDATE_FAILED component=Sonvire EUpdateError: 门店已停用"},
      {"refused without a reason", "Orvane", JsonAnswer(200, R"({"ok":false})"), false,
       "UPDATE_FAILED component=Orvane EUpdateError: 云端拒绝更新检查"},
  };
  for (const auto& row : rows) {
    // The row's component gets the row's answer and every other component gets "no update". The
    // cycle's outcome therefore depends on that row alone.
    Cloud.SetHandler("/pc-update/check", [&](const TMockRequest& request) {
      if (CheckComponent(request) == row.Component) return row.Answer;
      return JsonAnswer(200, R"({"ok":true,"update":false,"reason":"x"})");
    });
    auto updater = MakeUpdater();
    // A single failing component is enough for RunCycle to return false.
    EXPECT_EQ(updater->RunCycle(), row.Completed) << row.Label;
    EXPECT_TRUE(Log.Has(row.Line)) << row.Label << "\n" << Log.Text();
  }
}

TEST_F(UpdaterTest, DownloadFailuresLeaveNothingBehind) {
  struct TRow {
    const char* Label;
    TMockAnswer Download;
    std::string Message;
  };
  // 314572801 is 300 × 1024 × 1024 + 1, one byte over the limit. Only the declared length is that
  // large, since the body is one byte.
  const TRow rows[] = {
      {"not found", TMockAnswer{.Status = 404, .Body = "gone"}, "Tillmere 下载失败 HTTP 404"},
      {"other content", TMockAnswer{.Body = "not the announced package"}, "Tillmere 更新包SHA-256不匹配"},
      {"over 300 MiB", TMockAnswer{.Body = "x", .DeclaredLength = 314572801}, "更新包超过300MB限制"},
  };
  OfferPackage("Tillmere", "2.1.0", 2100);
  for (const auto& row : rows) {
    Cloud.QueueAnswer("/pc-update/download", row.Download);
    auto updater = MakeUpdater();
    EXPECT_FALSE(updater->RunCycle()) << row.Label;
    EXPECT_TRUE(Log.Has("UPDATE_FAILED component=Tillmere EUpdateError: " + row.Message)) << row.Label << "\n"
                                                                                          << Log.Text();
    // Any file left in updates after a failed download fails the row.
    for (const auto& name : DefaultFileSystem().ListFolder(Program / "updates"))
      ADD_FAILURE() << row.Label << ": left " << name;
  }
  // The last report comes from the over-limit row: a failed state carrying the same message as the
  // log.
  EXPECT_EQ(UpdateCloud.Reports().back().State, "failed");
  EXPECT_EQ(UpdateCloud.Reports().back().Message, "更新包超过300MB限制");
}

TEST_F(UpdaterTest, ARejectedPackageIsDeletedAndRememberedForTheProcess) {
  // The package is signed with a freshly generated key instead of the fixture key, so its
  // signature check fails after the download.
  OfferPackage("Tillmere", "2.1.0", 2100, [](TTestPackage& p) { p.Key = TTestSigningKey::Generate(); });
  auto updater = MakeUpdater();
  EXPECT_FALSE(updater->RunCycle());
  EXPECT_TRUE(
      Log.HasPrefix("UPDATE_SIGNATURE_REJECTED component=Tillmere code=2100 reason=更新包不是用认可的私钥签名的"));
  EXPECT_TRUE(DefaultFileSystem().ListFolder(Program / "updates").empty()) << "the refused package is deleted";
  EXPECT_EQ(Downloads(), 1u);

  // The same updater remembers the rejection. It does not download again and still reports the
  // signature reason.
  EXPECT_FALSE(updater->RunCycle());
  EXPECT_EQ(Downloads(), 1u) << "not downloaded again";
  const std::string last = UpdateCloud.Reports().back().Message;
  EXPECT_EQ(last.rfind("Tillmere 更新包签名核对不通过：更新包不是用认可的私钥签名的", 0), 0u) << last;

  // The rejection is held only in the updater object, so a new one downloads the package again.
  auto restarted = MakeUpdater();
  EXPECT_FALSE(restarted->RunCycle());
  EXPECT_EQ(Downloads(), 2u) << "a new process tries again";
}

// The boundary is traced at 20377, which is accepted without Orvanedesk, and 20378, which is
// refused for lacking it.
TEST_F(UpdaterTest, GatewayPackagesFromCode20378OnMustBringTheControlCentre) {
  struct TRow {
    int64_t Code;
    bool Accepted;
  };
  for (const TRow row : {TRow{20377, true}, TRow{20378, false}}) {
    GatewayUpdates.clear();
    OfferPackage("Orvane", "3.0", row.Code, [](TTestPackage& p) { p.Remove("Orvanedesk"); });
    auto updater = MakeUpdater();
    EXPECT_EQ(updater->RunCycle(), row.Accepted) << row.Code;
    EXPECT_EQ(GatewayUpdates.size(), row.Accepted ? 1u : 0u) << row.Code;
    if (!row.Accepted) {
      EXPECT_TRUE(Log.Has(
          "UPDATE_FAILED component=Orvane EUpdateError: 网关控制中心与服务须成套更新，当前包缺少 Orvanedesk.exe"));
    }
  }
  // Counts the entries in the temp folder, where gateway stages are created.
  const auto stages = [&] { return DefaultFileSystem().ListFolder(Temp.Path()).size(); };
  const size_t before = stages();
  // With the starter failing, the cycle fails, and the stage it created must be removed so the
  // count is unchanged.
  GatewayUpdaterStarts = false;
  OfferPackage("Orvane", "3.1", 20500);
  EXPECT_FALSE(MakeUpdater()->RunCycle());
  EXPECT_TRUE(Log.Has("UPDATE_FAILED component=Orvane EUpdateError: 无法启动Orvane更新器"));
  EXPECT_EQ(stages(), before) << "the stage of a failed start is removed";
}

TEST_F(UpdaterTest, AFailedRecordPublicationKeepsThePreviousRecord) {
  OfferPackage("Tillmere", "2.1.0", 2100);
  ASSERT_TRUE(MakeUpdater()->RunCycle());
  const std::string before = Program.Read("updates/Tillmere.latest.json");

  class TRecordRenameFails : public TFileSystemWrapper {
   public:
    TRecordRenameFails() : TFileSystemWrapper(DefaultFileSystem()) {}
    void Rename(const fs::path& from, const fs::path& to) override {
      // Only renames onto the record file fail, so the second publication breaks exactly when
      // replacing Tillmere.latest.json.
      if (to.filename() == "Tillmere.latest.json") throw EOSError("injected rename failure");
      TFileSystemWrapper::Rename(from, to);
    }
  } failing;
  OfferPackage("Tillmere", "2.2.0", 2200);
  TUpdaterOptions options = Options();
  options.Files = &failing;
  TDistributionUpdater updater(Config, Log.Proc(), options);
  EXPECT_FALSE(updater.RunCycle());
  EXPECT_EQ(Program.Read("updates/Tillmere.latest.json"), before);
  // The package named by the kept record must survive the failed publication of the newer one.
  EXPECT_TRUE(fs::exists(*LoadPublicationRecord(Program / "updates", "Tillmere")->GetString("file")))
      << "the package of the kept record is still there";
}

// Every check answers 500 until the seventh wait. The delays then run 60, 120, 240, 480 and 960 s,
// are capped at 1800 s for the sixth and seventh, and the eighth, after a successful cycle, is the
// normal 30-minute interval.
TEST_F(UpdaterTest, ThreadBacksOffAfterFailedCyclesAndResetsAfterASuccess) {
  Cloud.SetHandler("/pc-update/check", [](const TMockRequest&) { return JsonAnswer(500, "{}"); });
  std::mutex lock;
  std::condition_variable done;
  std::vector<uint32_t> waits;
  bool finished = false;
  TUpdaterOptions options = Options();
  // The callback returns true for the first seven waits, letting the thread run another cycle. On
  // the eighth it returns false, which ends the thread and wakes the test.
  options.Wait = [&](uint32_t ms) {
    std::lock_guard guard(lock);
    waits.push_back(ms);
    if (waits.size() == 7)
      Cloud.SetHandler("/pc-update/check", [](const TMockRequest&) {
        return JsonAnswer(200, R"({"ok":true,"update":false,"reason":"x"})");
      });
    if (waits.size() < 8) return true;
    finished = true;
    done.notify_all();
    return false;
  };
  TDistributionUpdater updater(Config, Log.Proc(), options);
  updater.Start();
  {
    std::unique_lock guard(lock);
    // The 60-second limit keeps a thread that never reaches the eighth wait from hanging the test.
    ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(60), [&] { return finished; }));
  }
  updater.Stop();
  EXPECT_EQ(waits, (std::vector<uint32_t>{60000, 120000, 240000, 480000, 960000, 1800000, 1800000, 1800000}));
  const auto lines = Log.Lines();
  EXPECT_EQ(lines.front(), "UPDATE_SERVICE_STARTED interval=30min");
  std::vector<std::string> retries;
  for (const auto& line : lines)
    if (line.rfind("UPDATE_RETRY_IN", 0) == 0) retries.push_back(line);
  // There are only seven retry lines, because the eighth wait follows a success and is not a
  // retry.
  EXPECT_EQ(retries, (std::vector<std::string>{"UPDATE_RETRY_IN 60 s", "UPDATE_RETRY_IN 120 s", "UPDATE_RETRY_IN 240 s",
                                               "UPDATE_RETRY_IN 480 s", "UPDATE_RETRY_IN 960 s",
                                               "UPDATE_RETRY_IN 1800 s", "UPDATE_RETRY_IN 1800 s"}));
}

TEST_F(UpdaterTest, StopAbortsARunningDownload) {
  OfferPackage("Tillmere", "2.1.0", 2100);
  // The download reply declares 1000000 bytes, sends one and holds for 30 s, so the updater is
  // mid-download when Stop is called.
  Cloud.QueueAnswer("/pc-update/download", TMockAnswer{.Body = "x", .DeclaredLength = 1000000, .HoldMs = 30000});
  TDistributionUpdater updater(Config, Log.Proc(), Options());
  updater.Start();
  ASSERT_TRUE(Cloud.WaitForRequests(1, std::chrono::seconds(20), "/pc-update/download"));
  const auto started = std::chrono::steady_clock::now();
  updater.Stop();
  // Stop has to abort the transfer instead of waiting out the 30-second hold.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(Log.Has("UPDATE_FAILED component=Tillmere EUpdateError: Tillmere 下载已中断：服务正在停止"))
      << Log.Text();
  // The stop ends the cycle, so Tovrin is not attempted afterwards.
  EXPECT_FALSE(Log.HasPrefix("UPDATE_FAILED component=Tovrin")) << "the cycle ends at the stop";
  // The partial download is deleted, leaving the updates folder empty.
  EXPECT_TRUE(DefaultFileSystem().ListFolder(Program / "updates").empty());
}

}  // namespace
