#pragma once
// The game endpoints of the LAN gateway, for the seat program; all POST a JSON body signed
// by the seat ("X-Gateway-Signature" under GatewayAccessKey over the raw body) and carry
// "computer", "ip" (the seat's own view of its address), "ts" and "nonce":
//
//   /gameRecord         a finished game, a local observation or a flush request ("record"),
//                       handed to the game relay. At most 30 per minute and address.
//   /gameDiagnostic     why a game could not be verified ("diagnostic", with "mac"),
//                       forwarded once by the relay. At most 12 per minute and address.
//   /gameRead           the cloud reads a member's game results ("query").
//   /gameAuthorization  a member's confirmation of the game-read authorization
//                       ("authorization"). The two share 12 per minute and address.
//
// Each checks its budget, the content type, the body, the signature, the time stamp
// (±300 s), the nonce (recorded under "game:" or "game-read:") and that the reported "ip"
// is the connection's own address, in that order. Every answer is JSON and carries the
// seat response signature once the request's nonce is known; the budget refusals of the
// last three routes are signed with the nonce read from the body for that purpose.
//
// /gameRead and /gameAuthorization forward the seat's object with "store", "ip" and "ts"
// replaced by the gateway's own values, and pass an object answer of the cloud through
// with the cloud's status (408 becomes 503).
//
// Thread safety: the handlers run on the HTTP connection threads, any number at once.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "gateway/http/uRouteContext.h"

class TCloudClient;
class TGameRelay;

inline constexpr int64_t kGameRecordBudget = 30;
inline constexpr int64_t kGameDiagnosticBudget = 12;
inline constexpr int64_t kGameReadBudget = 12;
inline constexpr const char* kGameReadPath = "/shop/pc/game-read";
inline constexpr const char* kGameAuthorizationPath = "/shop/pc/game-authorization";
inline constexpr const char* kGameReadUserAgent = "Orvane/game-read";
inline constexpr uint64_t kGameReadAnswerBytes = 131072;

void HandleGameRecord(TRouteContext& context, TGameRelay& relay);
void HandleGameDiagnostic(TRouteContext& context, TGameRelay& relay);
void HandleGameRead(TRouteContext& context, const TCloudClient& cloud);
void HandleGameAuthorization(TRouteContext& context, const TCloudClient& cloud);
