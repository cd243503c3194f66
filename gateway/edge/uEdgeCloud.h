#pragma once
// The edge projection's exchange with the cloud: one signed POST to "/gateway/edge/sync"
// per channel, answered with one page of that channel. The answer counts only when it is
// bound to the request (header "X-Edge-Nonce" and the signed member "request_nonce" both
// equal the request's nonce) and signed ("X-Edge-Signature" = HMAC-SHA256 of the exact
// answer text under BackendClientSecret). A private page carries the scope of the grant it
// was fetched with, which must match the grant, the computer and the session that asked.
//
// Channels: "catalog" for the store's catalog; for the private kinds the kind, ":" and the
// lower-case hex SHA-256 of the session grant, so one grant is one channel.
//
// Pure functions apart from the network call; safe from any thread.
#include <cstdint>
#include <string>

#include "core/uJson.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/edge/uEdgeErrors.h"

inline constexpr const char* kEdgeSyncPath = "/gateway/edge/sync";
inline constexpr uint32_t kEdgeConnectTimeoutMs = 2500;
inline constexpr uint64_t kEdgeMaxAnswerBytes = 1048576;
inline constexpr const char* kEdgeNonceHeader = "X-Edge-Nonce";
inline constexpr const char* kEdgeSignatureHeader = "X-Edge-Signature";
inline constexpr int64_t kEdgeMaxGrantSeconds = 120;
inline constexpr int64_t kEdgeMaxPrivateLeaseSeconds = 5;

// The cloud answered 404 or 429: it asks the gateway to leave the edge sync alone for a
// while ("Edge cloud HTTP 429").
ORVANE_DECLARE_EXCEPTION(EEdgeCloudPaused, EEdgeError);

// The holder of a private channel and the end of its grant (Unix seconds).
struct TEdgeScope {
  std::string Computer;
  std::string Session;
  int64_t ExpiresAt = 0;
};

// "catalog" for the catalog; kind + ":" + SHA-256(grant) for a private kind.
std::string EdgeChannel(const std::string& kind, const std::string& grant);

// The request body: {"store","ts","nonce","channel","grant","epoch","cursor","version"},
// the last three from the channel's stored State().
std::string EdgeSyncBody(const std::string& store, int64_t ts, const std::string& nonce, const std::string& channel,
                         const std::string& grant, const TJsonValue& state);

// Posts `body` (connect time-out 2.5 s, response time-out `responseTimeoutMs`, no user
// agent of its own, answers over 1 MiB refused) and returns the checked answer object.
// Raises EEdgeCloudPaused for 404 and 429, EEdgeError ("Edge response limit", "Edge cloud
// response limit", "Edge cloud HTTP <status>", "Edge cloud header nonce mismatch", "Edge
// cloud signature invalid", "Edge invalid JSON", "Edge signed nonce mismatch"), or the
// cloud client's EUpstreamGatewayError for transport failures and time-outs.
TJsonValue FetchEdgePage(const TCloudClient& cloud, const std::string& body, const std::string& nonce,
                         uint32_t responseTimeoutMs, const std::string& secret);

// Checks the "scope" of a private page against the grant, kind, computer and session that
// asked at Unix time `now`, and caps the page's "lease_seconds" so the lease ends at least
// a second before the grant. Returns the scope to keep. Raises EEdgeError "Edge scope
// required", "Edge private scope mismatch", "Edge grant expired" (over or more than 120 s
// ahead), "Edge private lease exceeded" (6 s or more), "Edge grant too near expiry" (less
// than 2 s left).
TEdgeScope CheckPrivateScope(TJsonValue& page, const std::string& kind, const std::string& grant,
                             const std::string& computer, const std::string& session, int64_t now);
