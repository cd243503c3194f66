#pragma once
// Seat client registration. A seat's client program first asks where the store's cloud shop
// is and how to register (/getClient, GET or POST, seat-signed), then registers its PC
// (POST /register).
//
// The gateway does not trust the seat's description of itself: /register checks the body
// signature (GatewayAccessKey), the computer name, the MAC, the time stamp and the nonce,
// insists that the IP the seat reports is the address it connects from, replaces "store"
// and "ip" with the store code and that address, signs the body with BackendClientSecret
// and relays it to the cloud ("/shop/pc/register") behind the circuit breaker. A 2xx
// answer reaches the seat only when its shop entry lies under "/shop" on the web origin it
// names, for this store, and that origin is the store's confirmed one; a different origin
// answers origin-pending and asks the gateway identity for an early hello, so the change
// is learnt within seconds. An accepted registration counts as a heartbeat of the seat.
// Other cloud statuses reach the seat unchanged. From the moment the nonce is known every
// answer carries the seat response signature.
//
// Both handlers run on the connection's thread and hold no lock across the cloud call.
#include <functional>
#include <string>
#include <string_view>

#include "core/uUrl.h"
#include "gateway/cloud/uStoreCloud.h"
#include "gateway/http/uRouteContext.h"

inline constexpr const char* kRegisterCloudPath = "/shop/pc/register";
inline constexpr const char* kLanProtocol = "2";

// The store's shop entry: origin + "/shop?NetBarId=" + the encoded store code.
std::string ShopEntryUrl(std::string_view origin, std::string_view netBarId);

// A MAC as registrations carry it: upper-cased, every character other than 0–9 and A–F
// dropped ("aa-bb-cc-dd-ee-ff" gives "AABBCCDDEEFF").
std::string NormalizeSeatMac(std::string_view text);

// What /register is bound to: the cloud, the heartbeat an accepted registration counts
// as, and the early hello a changed origin asks for.
struct TSeatRegistrationTargets {
  TStoreCloud Cloud;
  TSeatHeartbeatHook Heartbeat;
  TEarlyHelloHook EarlyHello;
};

// GET or POST /getClient: where the store's shop is and how to register, seat-signed.
// Prepares the web cache of the store's confirmed web origin, so that a seat's first cache
// requests find it (bound by the route table; raises what creating the cache raises).
using TPrepareWebCache = std::function<void(const std::string& origin)>;
void HandleGetClient(TRouteContext& context, const TStoreProfile& profile, const TPrepareWebCache& prepareCache = {});
// POST /register: the checked registration relayed to the cloud.
void HandleRegister(TRouteContext& context, const TSeatRegistrationTargets& targets);
