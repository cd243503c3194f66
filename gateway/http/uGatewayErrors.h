#pragma once
// The error classes that gateway endpoints raise. Each carries the client-visible message;
// the route layer turns the class into the HTTP status noted beside it. Any other EOrvane
// (or other exception) is a malformed request and answers 400. The cloud's classes
// (502, 503, origin pending) come from gateway/cloud/uCloudErrors.h.
#include "core/uErrors.h"
#include "gateway/cloud/uCloudErrors.h"

// A signature is missing or wrong, or a needed key is not configured. 401.
ORVANE_DECLARE_EXCEPTION(EGatewayUnauthorized, EOrvane);
// Authenticated but refused: clock skew, replay, budget, cloud refusal. 403.
ORVANE_DECLARE_EXCEPTION(EGatewayForbidden, EOrvane);
// An endpoint's own request budget is spent. 429.
ORVANE_DECLARE_EXCEPTION(EGatewayRateLimited, EOrvane);
