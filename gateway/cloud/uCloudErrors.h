#pragma once
// The failures of the gateway's side of the cloud: a call that failed, the open circuit
// breaker, the store's web origin not (yet) confirmed. Each carries the client-visible
// message; the LAN route layer (gateway/http/uGatewayErrors.h gathers every class) turns
// the class into the HTTP status noted beside it.
#include "core/uErrors.h"

// A cloud call failed: transport, time-out, refused answer. 502.
ORVANE_DECLARE_EXCEPTION(EUpstreamGatewayError, EOrvane);
// The circuit breaker in front of the cloud is open. 503.
ORVANE_DECLARE_EXCEPTION(ECircuitOpenError, EUpstreamGatewayError);
// The store's web origin is not (yet) confirmed, has changed, or the gateway is stopping.
// 503 with "Retry-After" set to kOriginPendingRetryAfter.
ORVANE_DECLARE_EXCEPTION(EGatewayOriginPending, EOrvane);

inline constexpr const char* kOriginPendingRetryAfter = "3";
