#pragma once
// The requests the load generator sends, each built anew so that signed requests carry a
// fresh time stamp and nonce (the gateway refuses a nonce it has seen).
//
//   get      GET <path>                       (health, nginx's static file); "{seq}" in the
//            path becomes a number used once per process (a new cache key per request)
//   seat     POST <path> {"ts":..,"nonce":..} signed like a seat client: "X-Gateway-Signature"
//            = HMAC-SHA-256 hex of the raw body under GatewayAccessKey (/getClient)
//   control  POST /__gateway/control-status with the control centre's "shop-control-v1"
//            body, "X-Control-Signature" under BackendClientSecret
//
// Every request asks for "Connection: close"; the servers close after each answer.
#include <string>
#include <string_view>

enum class TRequestKind { Get, Seat, Control };

struct TRequestPlan {
  TRequestKind Kind = TRequestKind::Get;
  std::string Path;
  std::string HostHeader;
  std::string GatewayAccessKey;
  std::string BackendClientSecret;
};

// "get", "seat" or "control"; raises std::invalid_argument otherwise.
TRequestKind ParseRequestKind(std::string_view name);

// The complete request bytes, with a new time stamp and nonce for the signed kinds.
std::string BuildRequest(const TRequestPlan& plan);

// A seat request's body with a new time stamp and nonce, and its "X-Gateway-Signature"; for
// clients that cannot sign (wrk), signed ahead.
struct TSignedBody {
  std::string Body;
  std::string Signature;
};
TSignedBody SignedSeatBody(const std::string& gatewayAccessKey);
