#pragma once
// POST /edge/read: seats and the cashier read confirmed cloud pages from the gateway.
//
// The caller's role is the cashier when the header "X-Edge-Role" is "cashier" (any case),
// a seat otherwise. The request is a JSON body of at most 8192 bytes, signed with the
// role's key (CashierAccessKey in "X-Cashier-Signature", GatewayAccessKey in
// "X-Gateway-Signature") over "POST\n/edge/read\n" + body; its "ts" must lie within 60 s
// and its "nonce" (32-40 of 0-9, a-f, "-") is accepted once (replay key "edge-read:").
//
// Answers (status 200): the projection's answer (TEdgeSync::Read) with "cloud_fallback"
// added, or without a projection {"ok":false,"confirmed":false,"source":"cloud-required",
// "reason":"edge-disabled","retryable":true}. Refusals: 401 {"ok":false,"confirmed":false,
// "reason":"edge-auth-required"} for the signature, 403 {...,"reason":"edge-request-rejected"}
// for the time, the nonce or a replay, 400 {...,"reason":"edge-read-invalid"} for anything
// else. Every answer carries the role's response signature once the request's nonce is
// known.
//
// Thread safety: called on the HTTP connection threads concurrently.
#include <cstdint>

#include "gateway/edge/uEdgeSync.h"
#include "gateway/http/uRouteContext.h"

inline constexpr const char* kEdgeReadPath = "/edge/read";
inline constexpr const char* kEdgeRoleHeader = "X-Edge-Role";
inline constexpr int64_t kEdgeReadBodyLimit = 8192;
inline constexpr int64_t kEdgeReadWindowSeconds = 60;

// Serves one request. `sync` is null when the projection is off or failed to start.
void HandleEdgeRead(TRouteContext& context, TEdgeSync* sync);
