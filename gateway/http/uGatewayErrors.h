#pragma once
// The error classes that gateway endpoints raise. Each carries the client-visible message;
// the route layer turns the class into the HTTP status noted beside it. Any other EOrvane
// (or other exception) is a malformed request and answers 400.
#include "core/uErrors.h"

// A cloud call failed: transport, time-out, refused answer. 502.
ORVANE_DECLARE_EXCEPTION(EUpstreamGatewayError, EOrvane);
// The circuit breaker in front of the cloud is open. 503.
ORVANE_DECLARE_EXCEPTION(ECircuitOpenError, EUpstreamGatewayError);
// A signature is missing or wrong, or a needed key is not configured. 401.
ORVANE_DECLARE_EXCEPTION(EGatewayUnauthorized, EOrvane);
// Authenticated but refused: clock skew, replay, budget, cloud refusal. 403.
ORVANE_DECLARE_EXCEPTION(EGatewayForbidden, EOrvane);
// An endpoint's own request budget is spent. 429.
ORVANE_DECLARE_EXCEPTION(EGatewayRateLimited, EOrvane);
// The store's web origin is not (yet) confirmed, has changed, or the gateway is stopping.
// 503 with "Retry-After" set to kOriginPendingRetryAfter.
ORVANE_DECLARE_EXCEPTION(EGatewayOriginPending, EOrvane);

inline constexpr const char* kOriginPendingRetryAfter = "3";
