#pragma once
// The gateway server: one object, created from a copy of the configuration on every
// service start, that owns the LAN HTTP listener, the admission of connections and bodies,
// the request budgets, the replay cache, the circuit breaker, the store's confirmed
// profile, the cloud-call helper, the gateway log and (as they are added) every worker of
// the gateway. Start once, Stop once (the destructor stops too); it is not restartable.
//
// The LAN listener binds ListenAddress:WebPort and, unless that already is a wildcard or
// the loopback address, 127.0.0.1:WebPort too, so that the cashier on the gateway PC
// always reaches the loopback endpoints. Every request goes through RouteRequest
// (uRoutes).
//
// Thread safety: Start, Stop and destruction run on the owner's thread; everything else
// may be called from the HTTP connection threads and the workers concurrently.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/host/uConfig.h"
#include "gateway/host/uGatewayLog.h"
#include "gateway/http/uAdmission.h"
#include "gateway/http/uCircuitBreaker.h"
#include "gateway/http/uCloudCall.h"
#include "gateway/http/uReplayCache.h"
#include "gateway/http/uRequestBudget.h"
#include "gateway/http/uRequestSigning.h"
#include "gateway/http/uStoreProfile.h"
#include "gateway/netfee/uGatewayInstance.h"
#include "gateway/notices/uNoticeFetch.h"
#include "gateway/notices/uNoticeRelay.h"
#include "gateway/presence/uPresenceMonitor.h"
#include "gateway/presence/uReachSweep.h"
#include "gateway/presence/uWolSender.h"
#include "net/uHttpServer.h"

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
  // Logs GATEWAY_STOPPING, closes the listener and waits for the running requests.
  void Stop();

  // One line of the daily gateway log; never raises. Safe from any thread.
  void Log(std::string_view event, std::string_view peerIP, std::string_view computer, std::string_view detail);

  // The configured WebPort.
  uint16_t Port() const { return FConfig.WebPort; }
  // The port bound by the first binding (differs from Port only when WebPort is 0).
  uint16_t BoundPort() const { return FServer->BoundPort(0); }

  // What the routes and endpoints share.
  const TOrvaneConfig& Config() const { return FConfig; }
  const std::filesystem::path& ProgramDir() const { return FProgramDir; }
  uint64_t StartedTick() const { return FStartedTick.load(); }
  bool AllowRequest(const std::string& key, int64_t limit) { return FRate.AllowRequest(key, limit); }
  bool AcceptNonce(const std::string& key) { return FNonces.AcceptNonce(key); }
  TRequestVerifier& Verifier() { return FVerifier; }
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

 private:
  bool OnConnect(THttpConnection& connection) override;
  void OnDisconnect(THttpConnection& connection) override;
  void OnHeaders(const THttpConnection& connection, THttpRequestHead& head) override;
  int64_t BodyLimit(const THttpConnection& connection, const THttpRequestHead& head) override;
  void OnRequest(const THttpRequest& request, THttpResponse& response) override;

  const TOrvaneConfig FConfig;
  const std::filesystem::path FProgramDir;
  TConnectionAdmission FAdmission;  // FConnections under FConnectionLock
  TRequestBudget FRate;             // under FRateLock
  TReplayCache FNonces;             // FNonceCapacity entries at most, under FNonceLock
  TGatewayLog FLog;                 // under FLogLock
  TCircuitBreaker FCircuit;         // under FCircuitLock
  TStoreProfile FStoreProfile;
  TCloudClient FCloud;
  TRequestVerifier FVerifier;
  std::unique_ptr<TNoticeFetch> FNoticeFetch;  // the last cloud notice and the receipt fallback
  std::unique_ptr<TGatewayInstance> FInstance;
  std::unique_ptr<TNoticeRelay> FNoticeRelay;
  std::unique_ptr<TPresenceMonitor> FPresence;
  std::unique_ptr<TReachSweep> FReach;
  std::unique_ptr<TWolSender> FWolSender;
  std::atomic<uint64_t> FStartedTick{0};
  bool FStopped = false;
  std::unique_ptr<THttpServer> FServer;
};
