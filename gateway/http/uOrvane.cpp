#include "gateway/http/uOrvane.h"

#include <utility>

#include "core/uClock.h"
#include "gateway/host/uCloudRoot.h"
#include "gateway/host/uStartSummary.h"
#include "gateway/http/uPeerAddress.h"
#include "gateway/http/uRoutes.h"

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
  // The workers are created here, in this order, each with a log callback from
  // FLog.WorkerProc():
  //   the file-hash cache of the update endpoints and the last-notice lock;
  //   the receipt fallback;
  //   the gateway identity (it installs SetInstanceHeadersHook for FCloud's calls);
  //   the notice relay (waiters: MaxConcurrent - clamp(MaxConcurrent div 8, 3, 32), at
  //     least 1; state/receipt-shown.json and state/seat-brand.json);
  //   the presence monitor;
  //   the reach sweep, wired both ways with the presence monitor;
  //   the game relay (queue/games);
  //   the net-fee probe, fed to the notice relay;
  //   the wake-on-LAN sender (state/wol-sent.json, the local adapter's network), given to
  //     the net-fee probe;
  //   the edge sync when EdgeEnabled (a failure logs EDGE_DISABLED_SAFE_FALLBACK and the
  //     gateway goes on without it);
  //   the web-cache lock, map and prefetch list.
  FServer = std::make_unique<THttpServer>(ServerOptions(FConfig), static_cast<THttpHooks&>(*this));
}

TOrvane::~TOrvane() {
  try {
    Stop();
  } catch (...) {
  }
  // Freed here before the HTTP server, in this order: the prefetch threads (each shut down
  // and waited for), the web caches, the edge sync, the net-fee probe, the wake-on-LAN
  // sender, the game relay, the reach sweep (shut down first), the presence monitor, the
  // gateway identity (its cloud header hook removed first).
  FServer.reset();
}

void TOrvane::Start() {
  FStartedTick = TickMs();
  Log("GATEWAY_STARTED", kLocalPeer, "", BuildStartSummary(FConfig, FProgramDir));
  // The notice relay resumes here, before the listener opens.
  FServer->Start();
  // Then, each once: presence monitor, reach sweep, game relay, net-fee probe, gateway
  // identity; and the edge sync when EdgeBackgroundSync is on.
}

void TOrvane::Stop() {
  if (FStopped) return;
  FStopped = true;
  // The detail is the notice relay's statistics once the relay exists.
  Log("GATEWAY_STOPPING", kLocalPeer, "", "");
  // The notice relay (releasing waiting seats), the edge sync and the gateway identity shut
  // down here, before the listener closes.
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
