#include "gateway/http/uOrvane.h"

#include <utility>

#include "core/uClock.h"
#include "gateway/host/uCloudRoot.h"
#include "gateway/host/uStartSummary.h"
#include "gateway/http/uPeerAddress.h"
#include "gateway/http/uRoutes.h"
#include "gateway/presence/uReachProbe.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kServerSoftware = "Orvane/1.0";
constexpr const char* kLocalPeer = "127.0.0.1";
constexpr int32_t kDefaultMaxConnectionsPerIP = 32;

TOrvaneConfig CheckedCopy(const TOrvaneConfig& config) {
  TOrvaneConfig copy = config;
  if (copy.MaxConnectionsPerIP == 0) copy.MaxConnectionsPerIP = kDefaultMaxConnectionsPerIP;
  if (copy.MaxConnectionsPerIP < 1 || copy.MaxConnectionsPerIP > 1024)
    throw EOrvane("MaxConnectionsPerIP 允许范围为 1-1024。");
  return copy;
}

THttpServerOptions ServerOptions(const TOrvaneConfig& config) {
  THttpServerOptions options;
  options.ServerName = kServerSoftware;
  options.MaxConnections = config.MaxConcurrent;
  options.Bindings.emplace_back(config.ListenAddress, config.WebPort);
  const std::string& address = config.ListenAddress;
  if (address != "0.0.0.0" && address != "127.0.0.1" && address != "::")
    options.Bindings.emplace_back("127.0.0.1", config.WebPort);
  return options;
}

}  // namespace

// Members are built in declaration order: the configuration copy, the connection map, the
// budgets, the replay cache, the log and the circuit breaker. The workers follow in the
// body, the HTTP server last.
TOrvane::TOrvane(const TOrvaneConfig& config, const fs::path& programDir)
    : FConfig(CheckedCopy(config)),
      FProgramDir(programDir),
      FAdmission(FConfig.MaxConnectionsPerIP),
      FNonces(TReplayCache::CapacityFor(FConfig.MaxConcurrent)),
      FLog(programDir),
      FCloud(FConfig, kBuiltInExtraCaFile),
      FVerifier(FConfig, FNonces) {
  // The workers, in this order; the file-hash cache of the update endpoints comes first
  // once it exists.
  const fs::path stateDir = programDir / "state";
  FNoticeFetch = std::make_unique<TNoticeFetch>(FConfig, FCloud, FLog.WorkerProc());
  TGatewayInstanceOptions identity;
  identity.ProgramDir = programDir;
  identity.ExtraCaFile = kBuiltInExtraCaFile;
  identity.OnStoreProfile = [this](const std::string& profile) { FStoreProfile.Set(profile); };
  FInstance = std::make_unique<TGatewayInstance>(FConfig, FLog.WorkerProc(), std::move(identity));

  FNoticeRelay = std::make_unique<TNoticeRelay>(FConfig.NetBarId, FConfig.BackendClientSecret,
                                                NoticeWaiterLimit(FConfig.MaxConcurrent));
  FNoticeRelay->SetOnLog(FLog.WorkerComputerProc());
  FNoticeRelay->UseShownFile(stateDir / "receipt-shown.json");
  FNoticeRelay->UseSeatBrandFile(stateDir / "seat-brand.json");

  FPresence = std::make_unique<TPresenceMonitor>(FConfig, FLog.WorkerComputerProc(), kBuiltInExtraCaFile);
  FReach = std::make_unique<TReachSweep>(FLog.WorkerComputerProc());
  FReach->SetTracked([this](const std::string& computer) { return FPresence->IsTracked(computer); });
  FPresence->SetSweep(FReach.get());

  // The game relay and the net-fee probe come here once they exist.
  FWolSender = std::make_unique<TWolSender>(stateDir / "wol-sent.json", FLog.WorkerComputerProc());
  std::string localIp, localMac, localMask;
  SelectLocalAdapter(localIp, localMac, localMask);
  FWolSender->SetLocalNetwork(localIp, localMask);
  // Then the edge sync when EdgeEnabled (a failure logs EDGE_DISABLED_SAFE_FALLBACK and the
  // gateway goes on without it), and the web-cache lock, map and prefetch list.
  FServer = std::make_unique<THttpServer>(ServerOptions(FConfig), static_cast<THttpHooks&>(*this));
}

TOrvane::~TOrvane() {
  try {
    Stop();
  } catch (...) {
  }
  // The prefetch threads, the web caches, the edge sync and the net-fee probe go first
  // once they exist; the game relay after the wake-on-LAN sender.
  FWolSender.reset();
  FReach->Shutdown();
  FPresence->SetSweep(nullptr);
  FPresence.reset();
  FReach.reset();
  FNoticeRelay.reset();
  FInstance.reset();  // stops adding its headers to cloud calls
  FServer.reset();
}

void TOrvane::Start() {
  FStartedTick = TickMs();
  Log("GATEWAY_STARTED", kLocalPeer, "", BuildStartSummary(FConfig, FProgramDir));
  FNoticeRelay->Resume();
  FServer->Start();
  // Game relay and net-fee probe start between the sweep and the identity once they exist,
  // and the edge sync last when EdgeBackgroundSync is on.
  FPresence->Start();
  FReach->Start();
  FInstance->Start();
}

void TOrvane::Stop() {
  if (FStopped) return;
  FStopped = true;
  Log("GATEWAY_STOPPING", kLocalPeer, "", FNoticeRelay->StatsText());
  FNoticeRelay->Shutdown();  // releases the waiting seats
  // The edge sync shuts down here once it exists.
  FInstance->Shutdown();
  FServer->Stop();
  // Then no new web cache may be created.
}

void TOrvane::Log(std::string_view event, std::string_view peerIP, std::string_view computer,
                  std::string_view detail) {
  FLog.Write(event, peerIP, computer, detail);
}

bool TOrvane::OnConnect(THttpConnection& connection) { return FAdmission.Admit(connection); }

void TOrvane::OnDisconnect(THttpConnection& connection) { TConnectionAdmission::Leave(connection); }

void TOrvane::OnHeaders(const THttpConnection& connection, THttpRequestHead& head) {
  ApplyHeaderStage(NormalizePeerIP(connection.PeerIP), head);
}

int64_t TOrvane::BodyLimit(const THttpConnection&, const THttpRequestHead& head) {
  return AdmittedBodyLimit(FConfig.MaxBodyBytes, head.Headers);
}

void TOrvane::OnRequest(const THttpRequest& request, THttpResponse& response) {
  RouteRequest(*this, request, response);
}
