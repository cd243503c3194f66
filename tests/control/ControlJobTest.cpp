// The worker's jobs end to end: service operations and the service state against fake
// systemctl/nft, the signed snapshot from a real gateway server on loopback and from a
// misbehaving one, and the log reader.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "control/uControlProtocol.h"
#include "control/uControlWorker.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uMutex.h"
#include "net/uHttpServer.h"
#include "platform/uFileSystem.h"
#include "platform/uFirewall.h"
#include "platform/uServiceControl.h"
#include "tests/control/FakeSystemTools.h"
#include "tests/gateway/http/GatewayTestServer.h"
#include "tests/support/uTempDir.h"

namespace {

// Long enough to pass the secret check that an empty or 20-character secret fails below.
const std::string kSecret = "backend-secret-of-at-least-32-characters";

// A loopback HTTP server whose answers the test writes.
class TScriptedGateway : public THttpHooks {
 public:
  using TResponder = std::function<void(const THttpRequest&, THttpResponse&)>;
  // Binds to port 0 on loopback so the system picks a free port, which Port reads back for the
  // config file.
  explicit TScriptedGateway(TResponder responder) : FResponder(std::move(responder)) {
    THttpServerOptions options;
    options.Bindings = {{"127.0.0.1", 0}};
    options.MaxConnections = 8;
    FServer = std::make_unique<THttpServer>(options, *this);
    FServer->Start();
  }
  // Stops the server before any member goes away, so no request still runs against the responder
  // or the lock.
  ~TScriptedGateway() override { FServer->Stop(); }
  uint16_t Port() const { return FServer->BoundPort(); }
  int64_t BodyLimit(const THttpConnection&, const THttpRequestHead&) override { return 65536; }
  // Runs on the server's thread; body and signature header are kept under FLock because the test
  // reads them from its own thread.
  void OnRequest(const THttpRequest& request, THttpResponse& response) override {
    {
      TMutexLock lock(FLock);
      FLastBody = request.Body;
      FLastSignature = request.Headers.Value("X-Control-Signature");
    }
    FResponder(request, response);
  }
  std::string LastBody() {
    TMutexLock lock(FLock);
    return FLastBody;
  }
  std::string LastSignature() {
    TMutexLock lock(FLock);
    return FLastSignature;
  }

 private:
  TResponder FResponder;
  TMutex FLock;
  std::string FLastBody GUARDED_BY(FLock);
  std::string FLastSignature GUARDED_BY(FLock);
  std::unique_ptr<THttpServer> FServer;
};

class ControlJobTest : public ::testing::Test {
 protected:
  // Services reads units from the fake tools' unit folder; Dir holds the program file that the
  // service's command line names.
  ControlJobTest() : Services(NewSystemdServiceControl(Fakes.UnitFolder(), DefaultFileSystem())) {
    Firewall = NewNftablesFirewall();
    Dir.Write("Orvane", "#!/bin/sh\n");
  }
  // Writes the config the worker reads: gateway port, backend secret and a speaker key whose value
  // the logs test expects to see masked.
  void WriteConfig(uint16_t port, const std::string& secret) {
    Dir.Write("Orvane.ini", "[Orvane]\nNetBarId=STORE_01\nWebPort=" + std::to_string(port) +
                                "\n[Security]\nBackendClientSecret=" + secret + "\nSpeakerKey=speaker-key-value\n");
  }
  // Registers an active unit whose command is this directory's quoted program, which a poll
  // reports as owned.
  void RunningService() { Fakes.AddUnit("orvanesvc", "\"" + (Dir.Path() / "Orvane").string() + "\"", "active"); }
  // Each job gets a fresh worker; TakeResult is polled every 5 ms for up to 2000 rounds, about ten
  // seconds, and the first non-empty result is parsed.
  TControlResult Run(const TControlJob& job) {
    TControlSystem system;
    system.Services = Services.get();
    system.Firewall = Firewall.get();
    system.IsElevated = [this] { return Elevated; };
    TControlWorker worker(Dir.Path(), system);
    EXPECT_TRUE(worker.Submit(job));
    for (int i = 0; i < 2000; ++i) {
      const std::string result = worker.TakeResult();
      if (!result.empty()) return ParseControlResult(result);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no result for " << job.Job;
    return {};
  }

  TFakeSystemTools Fakes;
  TTempDir Dir;
  std::unique_ptr<TServiceControl> Services;
  std::unique_ptr<TFirewall> Firewall;
  bool Elevated = true;
};

// The snapshot answer of a scripted gateway: body and signature as the mode says.
void AnswerSnapshot(const THttpRequest& request, THttpResponse& response, const std::string& mode) {
  // Echoing the request's nonce makes the good answer match the request; each mode then spoils one
  // part.
  const std::string nonce = *ParseJson(request.Body).GetString("nonce");
  std::string body = R"({"ok":true,"schema":"shop-control-v1","nonce":")" +
                     (mode == "replayed nonce" ? std::string(32, 'a') : nonce) + R"(","machines":{}})";
  if (mode == "wrong schema") body = R"({"ok":true,"schema":"shop-control-v2","nonce":")" + nonce + R"("})";
  if (mode == "not json") body = "<html>ok</html>";
  if (mode == "array") body = "[1]";
  // Padding inserted right after the opening brace keeps the body valid JSON and correctly signed,
  // yet the expected outcome is the signature refusal.
  if (mode == "over 1 MiB") body.insert(1, R"("pad":")" + std::string(1048576, 'p') + R"(",)");
  std::string signature = SignControlMessage(body, kSecret, TControlDirection::Response);
  if (mode == "upper-case signature") signature = UpperAscii(signature);
  if (mode == "63-character signature") signature.pop_back();
  if (mode == "request signature") signature = SignControlMessage(body, kSecret, TControlDirection::Request);
  // For "status 401" only the status changes; body and signature stay good.
  response.Status = mode == "status 401" ? 401 : 200;
  response.Headers.Add("X-Control-Signature", signature);
  response.Body = body;
}

}  // namespace

TEST_F(ControlJobTest, APollFetchesAndVerifiesTheSnapshotOfARunningGateway) {
  TGatewayTestServer gateway;
  WriteConfig(gateway.Port(), gateway.Config.BackendClientSecret);
  RunningService();
  std::string longText;
  for (int i = 0; i < 400; ++i) longText += "机";
  Dir.Write("instance-status.txt", "state=active\r\n" + longText);
  const TControlResult result = Run({"poll", "PC", "", 0});
  EXPECT_EQ(result.Job, "poll");
  EXPECT_FALSE(result.Error.has_value()) << *result.Error;
  ASSERT_TRUE(result.Service.has_value());
  EXPECT_EQ(result.Service->Text, "运行中");
  // Owned holds because the unit's command names this directory's program.
  EXPECT_TRUE(result.Service->Owned);
  ASSERT_TRUE(result.Status.has_value()) << result.StatusError.value_or("");
  EXPECT_FALSE(result.StatusError.has_value());
  EXPECT_EQ(result.Status->GetString("schema"), "shop-control-v1");
  EXPECT_EQ(result.Status->GetString("store"), "STORE_01");
  EXPECT_EQ(result.Status->GetString("nonce")->size(), 32u);
  EXPECT_NE(result.Status->GetObject("machines"), nullptr);
  ASSERT_TRUE(result.InstanceLast.has_value());
  // The status file is cut to 300 characters before the heading is added: the 14 characters of
  // "state=active\r\n" leave 286 of the three-byte 机, so 3 * 286 = 858 bytes of longText.
  EXPECT_EQ(*result.InstanceLast, "上次登记记录：\r\nstate=active\r\n" + longText.substr(0, 3 * (300 - 14)));
}

// Each case has its own scripted gateway; the service state is reported whatever happens to the
// snapshot, and only the good case yields a Status.
TEST_F(ControlJobTest, ASnapshotIsShownOnlyWhenEveryCheckPasses) {
  struct TCase {
    std::string Mode;
    std::string Error;  // empty: accepted
  };
  const TCase cases[] = {
      {"good", ""},
      {"replayed nonce", "本机快照不属于本次请求，已拒绝显示。"},
      {"wrong schema", "本机快照不属于本次请求，已拒绝显示。"},
      {"upper-case signature", "本机快照签名不匹配，已拒绝显示。"},
      {"63-character signature", "本机快照签名不匹配，已拒绝显示。"},
      {"request signature", "本机快照签名不匹配，已拒绝显示。"},
      {"over 1 MiB", "本机快照签名不匹配，已拒绝显示。"},
      {"status 401", "本机状态接口返回 401；请核对服务版本与密钥。"},
      {"not json", "本机快照格式不正确。"},
      {"array", "本机快照格式不正确。"},
  };
  RunningService();
  for (const TCase& c : cases) {
    TScriptedGateway gateway(
        [&](const THttpRequest& request, THttpResponse& response) { AnswerSnapshot(request, response, c.Mode); });
    WriteConfig(gateway.Port(), kSecret);
    // Page 0 and a 100-character query go out as page 1 and the first 80 characters.
    const TControlResult result = Run({"poll", std::string(100, 'q'), "", 0});
    ASSERT_TRUE(result.Service.has_value()) << c.Mode;
    EXPECT_EQ(result.Service->Text, "运行中") << c.Mode;
    EXPECT_EQ(result.Status.has_value(), c.Error.empty()) << c.Mode;
    EXPECT_EQ(result.StatusError.value_or(""), c.Error) << c.Mode;
    // What was sent: a signed body with page 1 and the query cut to 80 characters.
    const TJsonValue sent = ParseJson(gateway.LastBody());
    EXPECT_EQ(sent.GetInt64("page"), 1) << c.Mode;
    EXPECT_EQ(sent.GetString("query"), std::string(80, 'q')) << c.Mode;
    // The request is signed over its exact body in the request direction.
    EXPECT_EQ(gateway.LastSignature(), SignControlMessage(gateway.LastBody(), kSecret, TControlDirection::Request));
  }
}

// With an empty or 20-character secret the poll sends nothing and reports the state with an
// explanatory status error.
TEST_F(ControlJobTest, AShortSecretOrAStoppedServiceGivesNoSnapshotButTheState) {
  TScriptedGateway gateway(
      [](const THttpRequest& request, THttpResponse& response) { AnswerSnapshot(request, response, "good"); });
  RunningService();
  for (const std::string& secret : {std::string(), std::string(20, 's')}) {
    WriteConfig(gateway.Port(), secret);
    const TControlResult result = Run({"poll", "", "", 1});
    ASSERT_TRUE(result.Service.has_value());
    EXPECT_EQ(result.Service->Text, "运行中");
    EXPECT_EQ(result.StatusError, "本机配置未提供有效后台密钥，暂不能读取已签名的运行快照。") << secret;
    EXPECT_FALSE(result.Status.has_value());
  }
  EXPECT_EQ(gateway.LastBody(), "");  // nothing was sent

  WriteConfig(gateway.Port(), kSecret);
  // Adding the unit again as inactive makes the next poll see it stopped; a stopped service gets
  // no snapshot request, no status error and no instance record.
  Fakes.AddUnit("orvanesvc", "\"" + (Dir.Path() / "Orvane").string() + "\"", "inactive");
  const TControlResult stopped = Run({"poll", "", "", 1});
  EXPECT_EQ(stopped.Service->Text, "已停止");
  EXPECT_FALSE(stopped.Status.has_value());
  EXPECT_FALSE(stopped.StatusError.has_value());
  EXPECT_FALSE(stopped.InstanceLast.has_value());
  EXPECT_EQ(gateway.LastBody(), "");
}

// Without elevation the five service changes and the firewall job fail with their own messages,
// while a poll still reads the service.
TEST_F(ControlJobTest, WithoutElevationEveryChangeFailsAndAPollStillReportsTheService) {
  WriteConfig(58001, kSecret);
  Fakes.AddUnit("orvanesvc", "\"" + (Dir.Path() / "Orvane").string() + "\"", "inactive");
  Elevated = false;
  for (const char* job : {"install", "start", "stop", "restart", "uninstall"}) {
    // A refused change carries no Service, unlike a poll.
    const TControlResult result = Run({job, "", "", 1});
    EXPECT_EQ(result.Error, "请先点“管理员模式”，再管理 Windows 服务。") << job;
    EXPECT_FALSE(result.Service.has_value()) << job;
  }
  EXPECT_EQ(Run({"firewall", "", "", 1}).Error, "请先进入管理员模式。");
  const TControlResult poll = Run({"poll", "", "", 1});
  ASSERT_TRUE(poll.Service.has_value());
  EXPECT_EQ(poll.Service->Text, "已停止");
  EXPECT_TRUE(poll.Service->Owned);
  // The fake tools' logs show that no start call and no nft command ran.
  EXPECT_EQ(Fakes.Calls().find("start"), std::string::npos);
  EXPECT_EQ(Fakes.NftLog(), "");

  Elevated = true;
  // Once elevated, start succeeds and the firewall job adds a drop rule for the configured port
  // 58001.
  const TControlResult started = Run({"start", "", "", 1});
  EXPECT_EQ(started.Operation, "操作完成，请核对最新服务状态。");
  EXPECT_EQ(started.Service->Text, "运行中");
  const TControlResult firewall = Run({"firewall", "", "", 1});
  EXPECT_EQ(firewall.Operation, "局域网防火墙规则已配置，仅开放专用/域网络本地子网。");
  EXPECT_NE(Fakes.NftLog().find("tcp dport 58001 drop"), std::string::npos) << Fakes.NftLog();
}

// Only files inside the logs folder are read; an upper-case .LOG and a rotated .log.1 are
// accepted, and both the backend secret and the speaker key from the config are masked.
TEST_F(ControlJobTest, OnlyLogFilesOfTheLogsFolderAreReadWithSecretsMasked) {
  WriteConfig(58001, kSecret);
  Dir.Write("logs/orvane-service.log.1", "started with " + kSecret + " and speaker-key-value\n");
  Dir.Write("logs/gateway-2026-01-01.LOG", "line\n");
  Dir.Write("Orvane.ini.log", "outside\n");
  struct TCase {
    const char* Name;
    std::optional<std::string> Logs;
  };
  // A name that leaves the folder, or an empty name, gives no Logs at all rather than an error.
  const TCase cases[] = {
      {"orvane-service.log.1", "started with [已隐藏] and [已隐藏]\n"},
      {"gateway-2026-01-01.LOG", "line\n"},
      {"..\\Orvane.ini", std::nullopt},
      {"../Orvane.ini", std::nullopt},
      {"../Orvane.ini.log", "暂无日志。服务启动后会自动记录运行事件。"},  // only logs/Orvane.ini.log is looked at
      {"missing.log", "暂无日志。服务启动后会自动记录运行事件。"},
      {"", std::nullopt},
  };
  for (const TCase& c : cases) {
    const TControlResult result = Run({"logs", "", c.Name, 1});
    EXPECT_FALSE(result.Error.has_value()) << c.Name;
    EXPECT_EQ(result.Logs, c.Logs) << c.Name;
    // A logs job reports the service state as well.
    EXPECT_TRUE(result.Service.has_value()) << c.Name;
  }
}
