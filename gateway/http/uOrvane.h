#pragma once
// The gateway server: one object, created from a copy of the configuration on every
// service start, that owns the LAN HTTP listener and the gateway log. Start once, Stop
// once (the destructor stops too); it is not restartable.
//
// The LAN listener binds ListenAddress:WebPort and, unless that already is a wildcard or
// the loopback address, 127.0.0.1:WebPort too, so that the cashier on the gateway PC
// always reaches the loopback endpoints.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "gateway/host/uConfig.h"
#include "gateway/host/uGatewayLog.h"
#include "net/uHttpServer.h"

class TOrvane : private THttpHooks {
 public:
  // Copies `config`. Logs and state files go below `programDir`. Raises when a limit of the
  // record is out of range.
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

 private:
  int64_t BodyLimit(const THttpConnection& connection, const THttpRequestHead& head) override;
  void OnRequest(const THttpRequest& request, THttpResponse& response) override;

  TOrvaneConfig FConfig;
  std::filesystem::path FProgramDir;
  TGatewayLog FLog;
  uint64_t FStartedTick = 0;
  bool FStopped = false;
  std::unique_ptr<THttpServer> FServer;
};
