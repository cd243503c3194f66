#pragma once
// The gateway server and composition root: one object, created from a copy of the
// configuration on every service start, that owns the LAN HTTP listener, the LAN protocol
// kit (admission of connections and bodies, request budgets, replay cache, verifier), the
// gateway log, the one cloud client with its circuit breaker and the store's confirmed
// profile, and every worker of the gateway. It creates the workers, wires what one feature
// needs of another (the hooks), and builds the route table (uRoutes.h) that binds each
// endpoint to its objects. Start once, Stop once (the destructor stops too); it is not
// restartable.
//
// A new worker: a std::unique_ptr member declared below (forward-declare its class), created
// in the constructor in the documented order, started in Start, stopped in Stop or the
// destructor; its endpoints become rows of BuildRouteTable.
//
// The LAN listener binds ListenAddress:WebPort and, unless that already is a wildcard or
// the loopback address, 127.0.0.1:WebPort too, so that the cashier on the gateway PC
// always reaches the loopback endpoints.
//
// Thread safety: Start, Stop and destruction run on the owner's thread; everything else
// may be called from the HTTP connection threads and the workers concurrently.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/cloud/uCircuitBreaker.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/cloud/uStoreProfile.h"
#include "gateway/host/uConfig.h"
#include "gateway/host/uGatewayLog.h"
#include "gateway/host/uServiceLog.h"
#include "gateway/http/uAdmission.h"
#include "gateway/http/uReplayCache.h"
#include "gateway/http/uRequestBudget.h"
#include "gateway/http/uRequestSigning.h"
#include "gateway/http/uRouteContext.h"
#include "gateway/uControlStatus.h"
#include "gateway/uRoutes.h"
#include "net/uHttpServer.h"

class TNoticeFetch;
class TGatewayInstance;
class TNoticeRelay;
class TPresenceMonitor;
class TReachSweep;
class TWolSender;
class TEdgeSync;
class TWebCaches;
class TGameRelay;
class TNetfeeProbe;
class TFileHashCache;
class TDistributionUpdater;

class TOrvane : private THttpHooks {
 public:
  // Copies `config`. Logs and state files go below `programDir`. Raises
  // "MaxConnectionsPerIP 允许范围为 1-1024。" when that limit is out of range (0 means 32).
  explicit TOrvane(const TOrvaneConfig& config, const std::filesystem::path& programDir);
  ~TOrvane() override;
  TOrvane(const TOrvane&) = delete;
  TOrvane& operator=(const TOrvane&) = delete;

  // Logs GATEWAY_STARTED and opens the listener. A bind failure raises to the caller
  // (EHttpServerError, whose message carries "bind" and the system's text).
  void Start();
  // Stops the distribution updater, logs GATEWAY_STOPPING, closes the listener and waits
  // for the running requests.
  void Stop();

  // Creates and starts the distribution updater, which keeps every component of the store
  // current and writes its UPDATE_… lines through `log` (the service log, or the console
  // log in console mode). Its cloud calls carry the gateway identity's headers. Called
  // once, after Start; Stop and the destructor stop it before anything else.
  void StartUpdater(TUpdateLogProc log);

  // One line of the daily gateway log; never raises. Safe from any thread.
  void Log(std::string_view event, std::string_view peerIP, std::string_view computer, std::string_view detail);

  // The configured WebPort.
  uint16_t Port() const { return FConfig.WebPort; }
  // The port bound by the first binding (differs from Port only when WebPort is 0).
  uint16_t BoundPort() const { return FServer->BoundPort(0); }

  // Routes one request as the listener does (tests inject peers this way).
  void Route(const THttpRequest& request, THttpResponse& response);

  // What the route table binds.
  const TOrvaneConfig& Config() const { return FConfig; }
  const std::filesystem::path& ProgramDir() const { return FProgramDir; }
  uint64_t StartedTick() const { return FStartedTick.load(); }
  TLanServices& Lan() { return FLan; }
  TCircuitBreaker& Circuit() { return FCircuit; }
  TStoreProfile& StoreProfile() { return FStoreProfile; }
  const TCloudClient& Cloud() const { return FCloud; }
  const TConnectionAdmission& Admission() const { return FAdmission; }
  // The workers; each lives from construction to destruction of the server.
  TNoticeFetch& NoticeFetch() { return *FNoticeFetch; }
  TGatewayInstance& Instance() { return *FInstance; }
  TNoticeRelay& NoticeRelay() { return *FNoticeRelay; }
  TPresenceMonitor& Presence() { return *FPresence; }
  TReachSweep& Reach() { return *FReach; }
  TWolSender& WolSender() { return *FWolSender; }
  TGameRelay& GameRelay() { return *FGameRelay; }
  TNetfeeProbe& Netfee() { return *FNetfee; }
  // The edge projection; null when it is off or could not start.
  TEdgeSync* EdgeSync() { return FEdgeSync.get(); }
  // The web caches of the store's origins (each hands out nothing while CacheEnabled is off).
  TWebCaches& WebCaches() { return *FWebCaches; }
  // The SHA-256 cache of the update packages the LAN update endpoints serve.
  TFileHashCache& HashCache() { return *FHashCache; }
  // The distribution updater; null before StartUpdater.
  TDistributionUpdater* Updater() { return FUpdater.get(); }

  // The hooks between features, bound to this server's workers.
  TSeatHeartbeatHook SeatHeartbeatHook();  // the presence monitor's heartbeat
  TEarlyHelloHook EarlyHelloHook();        // the gateway identity's early hello
  TGatewayStatusSources StatusSources();   // what the control and health endpoints report

 private:
  bool OnConnect(THttpConnection& connection) override;
  void OnDisconnect(THttpConnection& connection) override;
  void OnHeaders(const THttpConnection& connection, THttpRequestHead& head) override;
  int64_t BodyLimit(const THttpConnection& connection, const THttpRequestHead& head) override;
  void OnRequest(const THttpRequest& request, THttpResponse& response) override;
  void WireNetfee();
  // The identity provider of the cloud client: the gateway identity's headers.
  void AppendIdentityHeaders(const std::string& body, TCloudHeaders& headers) const;

  const TOrvaneConfig FConfig;
  const std::filesystem::path FProgramDir;
  TConnectionAdmission FAdmission;  // FConnections under FConnectionLock
  TRequestBudget FRate;             // under FRateLock
  TReplayCache FNonces;             // FNonceCapacity entries at most, under FNonceLock
  TGatewayLog FLog;                 // under FLogLock
  TCircuitBreaker FCircuit;         // under FCircuitLock
  TStoreProfile FStoreProfile;
  TCloudClient FCloud;                         // the one client of every cloud call; adds the identity headers
  std::unique_ptr<TFileHashCache> FHashCache;  // FHashCache under FHashLock
  TRequestVerifier FVerifier;
  TLanServices FLan;
  std::unique_ptr<TNoticeFetch> FNoticeFetch;  // the last cloud notice and the receipt fallback
  std::unique_ptr<TGatewayInstance> FInstance;
  std::unique_ptr<TNoticeRelay> FNoticeRelay;
  std::unique_ptr<TPresenceMonitor> FPresence;
  std::unique_ptr<TReachSweep> FReach;
  std::unique_ptr<TGameRelay> FGameRelay;  // finished games, observations and diagnostics
  std::unique_ptr<TNetfeeProbe> FNetfee;   // the net-fee exchange and the billing jobs
  std::unique_ptr<TWolSender> FWolSender;
  std::unique_ptr<TEdgeSync> FEdgeSync;  // only with EdgeEnabled and a successful start
  std::unique_ptr<TWebCaches> FWebCaches;
  std::unique_ptr<TDistributionUpdater> FUpdater;  // from StartUpdater on
  TRouteTable FRoutes;
  std::atomic<uint64_t> FStartedTick{0};
  bool FStopped = false;
  std::unique_ptr<THttpServer> FServer;
};
