#pragma once
// What an endpoint sees of one LAN request: the request, the answer it fills, the peer's
// normalised address and the LAN services of the gateway (configuration, log, request
// budgets, replay cache, request verifier). Everything else an endpoint needs — a feature
// object, the cloud, a hook into another feature — is bound to it by the route table of
// the composition root (gateway/uRoutes.h), never reached through the context.
//
// The hooks below are how one feature's endpoint reaches another feature; the root wires
// them. All run on the connection's thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/uHttpServer.h"

struct TOrvaneConfig;
class TGatewayLog;
class TRequestBudget;
class TReplayCache;
class TRequestVerifier;

// The LAN protocol kit of one gateway; every member outlives the requests.
struct TLanServices {
  const TOrvaneConfig& Config;
  TGatewayLog& Log;
  TRequestBudget& Budget;  // the per-key request budgets ("all:", "cashier:", …)
  TReplayCache& Nonces;    // the shared replay cache
  TRequestVerifier& Verifier;

  // One line of the gateway log; never raises.
  void LogEvent(std::string_view event, std::string_view peerIP, std::string_view computer,
                std::string_view detail) const;
  // TRequestBudget::AllowRequest and TReplayCache::AcceptNonce.
  bool AllowRequest(const std::string& key, int64_t limit) const;
  bool AcceptNonce(const std::string& key) const;
};

// One request as an endpoint sees it.
struct TRouteContext {
  TLanServices& Lan;
  const THttpRequest& Request;
  THttpResponse& Response;
  std::string PeerIP;  // normalised

  const TOrvaneConfig& Config() const { return Lan.Config; }
  void Log(std::string_view event, std::string_view computer, std::string_view detail) const {
    Lan.LogEvent(event, PeerIP, computer, detail);
  }
};

using TRouteHandler = std::function<void(TRouteContext& context)>;

// A seat showed that it is on: (computer, peer address, MAC, default gateway, boot time,
// client version, idle seconds or -1, screen locked 0/1 or -1). Wired to the presence
// monitor; a notice poll and an accepted registration are heartbeats.
using TSeatHeartbeatHook = std::function<void(
    const std::string& computer, const std::string& peerIP, const std::string& mac, const std::string& gateway,
    const std::string& bootAt, const std::string& version, int64_t idle, int64_t lockScr)>;

// Asks the gateway identity for an early hello (the hello brings the store's current
// profile); wired to the gateway identity. Cheap and never raises.
using TEarlyHelloHook = std::function<void()>;
