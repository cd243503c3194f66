#include "gateway/uOrvane.h"

#include <algorithm>
#include <utility>

#include "core/uClock.h"
#include "core/uPeerAddress.h"
#include "gateway/edge/uEdgeSync.h"
#include "gateway/games/uGameRelay.h"
#include "gateway/host/uCloudRoot.h"
#include "gateway/host/uStartSummary.h"
#include "gateway/netfee/uGatewayInstance.h"
#include "gateway/netfee/uInstanceFile.h"
#include "gateway/netfee/uInstanceStatusFile.h"
#include "gateway/netfee/uNetfeeProbe.h"
#include "gateway/notices/uNoticeFetch.h"
#include "gateway/notices/uNoticeRelay.h"
#include "gateway/presence/uPresenceMonitor.h"
#include "gateway/presence/uReachProbe.h"
#include "gateway/presence/uReachSweep.h"
#include "gateway/presence/uWolSender.h"
#include "gateway/updates/uDistributionUpdater.h"
#include "gateway/updates/uFileHashCache.h"
#include "gateway/webcache/uCacheEndpoint.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kServerSoftware = "Orvane/1.0";
constexpr const char* kLocalPeer = "127.0.0.1";
constexpr int32_t kDefaultMaxConnectionsPerIP = 32;
constexpr int32_t kLoopbackReservedSlots = 8;

TOrvaneConfig CheckedCopy(const TOrvaneConfig& config) {
  TOrvaneConfig copy = config;
  if (copy.MaxConnectionsPerIP == 0) copy.MaxConnectionsPerIP = kDefaultMaxConnectionsPerIP;
  if (copy.MaxConnectionsPerIP < 1 || copy.MaxConnectionsPerIP > 1024)
    throw EOrvane("MaxConnectionsPerIP 允许范围为 1-1024。");
  return copy;
}

// A kill during a publication leaves a temporary copy beside the file (the instance file's
// holds its secret). Nothing runs yet that could be writing one of these.
void RemoveStateLeftovers(const fs::path& stateDir, const fs::path& programDir) {
  for (const fs::path& published :
       {stateDir / "receipt-shown.json", stateDir / "seat-brand.json", stateDir / "wol-sent.json",
        stateDir / kInstanceFileName, programDir / kInstanceStatusFileName})
    RemovePublicationLeftovers(published);
}

THttpServerOptions ServerOptions(const TOrvaneConfig& config) {
  THttpServerOptions options;
  options.ServerName = kServerSoftware;
  options.MaxConnections = config.MaxConcurrent;
  // The gateway PC's own programs (cashier, control centre, health check) keep a way in
  // while the LAN holds every other slot.
  options.ReservedSlots = std::min(kLoopbackReservedSlots, config.MaxConcurrent / 4);
  options.ReservedPeer = [](const std::string& peerIP) { return IsLoopbackPeer(peerIP); };
  options.Bindings.emplace_back(config.ListenAddress, config.WebPort);
  const std::string& address = config.ListenAddress;
  if (address != "0.0.0.0" && address != "127.0.0.1" && address != "::")
    options.Bindings.emplace_back("127.0.0.1", config.WebPort);
  return options;
}

}  // namespace

// Members are built in declaration order: the configuration copy, the connection map, the
// budgets, the replay cache, the log, the circuit breaker and the cloud client. The
// workers follow in the body, then the route table, the HTTP server last.
TOrvane::TOrvane(const TOrvaneConfig& config, const fs::path& programDir)
    : FConfig(CheckedCopy(config)),
      FProgramDir(programDir),
      FAdmission(FConfig.MaxConnectionsPerIP),
      FNonces(TReplayCache::CapacityFor(FConfig.MaxConcurrent)),
      FLog(programDir),
      FCloud(FConfig, kBuiltInExtraCaFile,
             [this](const std::string& body, TCloudHeaders& headers) { AppendIdentityHeaders(body, headers); }),
      FHashCache(std::make_unique<TFileHashCache>()),
      FVerifier(FConfig, FNonces),
      FLan{FConfig, FLog, FRate, FNonces, FVerifier} {
  // The workers, in this order. No thread runs before Start, so the identity provider of
  // the cloud client sees FInstance either empty or complete.
  const fs::path stateDir = programDir / "state";
  RemoveStateLeftovers(stateDir, programDir);
  FNoticeFetch = std::make_unique<TNoticeFetch>(FConfig, FCloud, FLog.WorkerProc());
  TGatewayInstanceOptions identity;
  identity.ProgramDir = programDir;
  identity.MachineIdentity = [] { return GetMachineIdentity(); };
  identity.OnStoreProfile = [this](const std::string& profile) { FStoreProfile.Set(profile); };
  FInstance = std::make_unique<TGatewayInstance>(FConfig, FLog.WorkerProc(), FCloud, std::move(identity));

  FNoticeRelay = std::make_unique<TNoticeRelay>(FConfig.NetBarId, FConfig.BackendClientSecret,
                                                NoticeWaiterLimit(FConfig.MaxConcurrent));
  FNoticeRelay->SetOnLog(FLog.WorkerComputerProc());
  FNoticeRelay->UseShownFile(stateDir / "receipt-shown.json");
  FNoticeRelay->UseSeatBrandFile(stateDir / "seat-brand.json");

  FPresence = std::make_unique<TPresenceMonitor>(FConfig, FLog.WorkerComputerProc(), FCloud);
  FReach = std::make_unique<TReachSweep>(FLog.WorkerComputerProc());
  FReach->SetTracked([this](const std::string& computer) { return FPresence->IsTracked(computer); });
  FPresence->SetSweep(FReach.get());
  FGameRelay = std::make_unique<TGameRelay>(FCloud, FConfig.NetBarId, FConfig.BackendClientSecret,
                                            programDir / "queue" / "games", FLog.WorkerComputerProc());

  TNetfeeProbeOptions netfee;
  netfee.BillingExtraCaFile = kBuiltInExtraCaFile;  // the journal folder is the default one
  FNetfee = std::make_unique<TNetfeeProbe>(FConfig, FCloud, std::move(netfee));

  FWolSender = std::make_unique<TWolSender>(stateDir / "wol-sent.json", FLog.WorkerComputerProc());
  std::string localIp, localMac, localMask;
  SelectLocalAdapter(localIp, localMac, localMask);
  FWolSender->SetLocalNetwork(localIp, localMask);
  if (kBuiltInWolLoopbackPort != 0) FWolSender->SetSendFunc(RedirectedWolSend("127.0.0.1", kBuiltInWolLoopbackPort));
  WireNetfee();

  // The gateway runs without the edge projection when it cannot start.
  if (FConfig.EdgeEnabled) {
    try {
      FEdgeSync = std::make_unique<TEdgeSync>(FConfig, FCloud, FLog.WorkerProc(), TEdgeSyncOptions{programDir});
    } catch (const std::exception& e) {
      Log("EDGE_DISABLED_SAFE_FALLBACK", kLocalPeer, "", std::string(ExceptionClassName(e)) + " reason=" + e.what());
    }
  }
  TWebCacheSettings cacheSettings = TWebCacheSettings::FromConfig(FConfig, kBuiltInExtraCaFile);
  // A record built in memory (not loaded from Orvane.ini) may leave the folder empty: the
  // loader's default then, never the working directory.
  if (cacheSettings.Dir.empty()) cacheSettings.Dir = programDir / "cache" / "web";
  FWebCaches = std::make_unique<TWebCaches>(std::move(cacheSettings), FLog.WorkerProc());
  FRoutes = BuildRouteTable(*this);
  FServer = std::make_unique<THttpServer>(ServerOptions(FConfig), static_cast<THttpHooks&>(*this));
}

TOrvane::~TOrvane() {
  try {
    Stop();
  } catch (...) {
  }
  FUpdater.reset();
  FWebCaches.reset();  // waits for the prefetch threads and running prunes
  FEdgeSync.reset();   // waits for its thread
  FNetfee.reset();     // waits for its thread, which feeds the relay and the wake-on-LAN sender
  FWolSender.reset();
  FGameRelay.reset();
  FReach->Shutdown();
  FPresence->SetSweep(nullptr);
  FPresence.reset();
  FReach.reset();
  FNoticeRelay.reset();
  // No thread is left that calls the cloud but the hello's, which reads FInstance through
  // the cloud client's identity provider: it ends before the pointer is cleared.
  FInstance->Join();
  FInstance.reset();
  FServer.reset();
}

void TOrvane::Start() {
  FStartedTick = TickMs();
  Log("GATEWAY_STARTED", kLocalPeer, "", BuildStartSummary(FConfig, FProgramDir));
  FNoticeRelay->Resume();
  FServer->Start();
  FPresence->Start();
  FReach->Start();
  FGameRelay->Start();
  FNetfee->Start();
  FInstance->Start();
  if (FConfig.EdgeBackgroundSync && FEdgeSync) FEdgeSync->Start();
}

void TOrvane::Stop() {
  if (FStopped) return;
  FStopped = true;
  if (FUpdater) FUpdater->Stop();  // aborts a download, waits for the thread
  Log("GATEWAY_STOPPING", kLocalPeer, "", FNoticeRelay->StatsText());
  FNoticeRelay->Shutdown();  // releases the waiting seats
  if (FEdgeSync) FEdgeSync->Shutdown();
  FInstance->Shutdown();
  FServer->Stop();
  FNetfee->Shutdown();  // a funds operation in progress stops before its submission
  FWebCaches->Stop();   // no request is left that could create a cache
}

void TOrvane::StartUpdater(TUpdateLogProc log) {
  if (FUpdater) return;
  TUpdaterOptions options;
  options.ProgramDir = FProgramDir;
  options.ExtraCaFile = kBuiltInExtraCaFile;
  options.IdentityHeaders = [this](const std::string& body, TCloudHeaders& headers) {
    AppendIdentityHeaders(body, headers);
  };
  options.LocalIP = [] {
    std::string ip, mac, mask;
    SelectLocalAdapter(ip, mac, mask);
    return ip;
  };
  FUpdater = std::make_unique<TDistributionUpdater>(FConfig, std::move(log), std::move(options));
  FUpdater->Start();
}

void TOrvane::Log(std::string_view event, std::string_view peerIP, std::string_view computer, std::string_view detail) {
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

void TOrvane::OnRequest(const THttpRequest& request, THttpResponse& response) { Route(request, response); }

void TOrvane::Route(const THttpRequest& request, THttpResponse& response) {
  RouteRequest(FRoutes, FLan, request, response);
}

void TOrvane::AppendIdentityHeaders(const std::string& body, TCloudHeaders& headers) const {
  if (FInstance) FInstance->AppendHeaders(body, headers);
}

// The net-fee exchange feeds the notice relay (reward notices, seat locks, refusal
// acknowledgements), the wake-on-LAN sender and the store's confirmed profile.
void TOrvane::WireNetfee() {
  TNoticeRelay* relay = FNoticeRelay.get();
  TProbeNoticeRelay hooks;
  hooks.SeatRev = [relay] { return relay->SeatRev(); };
  hooks.SeatRefusalsJson = [relay] { return relay->SeatRefusalsJson(); };
  hooks.AckSeatRefusals = [relay](const TJsonValue& acknowledged) { relay->AckSeatRefusals(acknowledged); };
  hooks.UpdateSeatLocks = [relay](const TJsonValue& locks) { relay->UpdateSeatLocks(locks); };
  hooks.Publish = [relay](const std::string& receipt, const std::string& signature) {
    relay->Publish(receipt, signature);
  };
  hooks.StatsText = [relay] { return relay->StatsText(); };
  FNetfee->SetNoticeRelay(std::move(hooks));
  TWolSender* wol = FWolSender.get();
  FNetfee->SetWolSender([wol](const TJsonValue& commands) { wol->Handle(commands); });
  FNetfee->SetOnStoreProfile([this](const std::string& profile) { FStoreProfile.Set(profile); });
  FNetfee->SetOnLog(FLog.WorkerComputerProc());
}

TSeatHeartbeatHook TOrvane::SeatHeartbeatHook() {
  TPresenceMonitor* presence = FPresence.get();
  return [presence](const std::string& computer, const std::string& peerIP, const std::string& mac,
                    const std::string& gateway, const std::string& bootAt, const std::string& version, int64_t idle,
                    int64_t lockScr) {
    presence->Heartbeat(computer, peerIP, mac, gateway, bootAt, version, idle, lockScr);
  };
}

TEarlyHelloHook TOrvane::EarlyHelloHook() {
  TGatewayInstance* instance = FInstance.get();
  return [instance] { instance->RequestHello(); };
}

TGatewayStatusSources TOrvane::StatusSources() {
  TGatewayInstance* instance = FInstance.get();
  TPresenceMonitor* presence = FPresence.get();
  return {FProgramDir, [this] { return StartedTick(); }, [instance] { return instance->Status(); },
          [presence](int64_t page, const std::string& query) { return presence->ControlSnapshot(page, query); }};
}
