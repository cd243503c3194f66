#pragma once
// The notice endpoints of the LAN gateway:
//
//   POST /getNotice    the seat's periodic poll: its heartbeat, its refusal of a seat lock,
//                      its "shown" reports of net-fee receipts; answered with the cloud's
//                      notice answer cut for this seat. Seat-signed, the nonce is not
//                      recorded (a seat may poll with the same nonce again); only the 200
//                      answer carries the response signature.
//   POST /waitNotice   the seat's long-poll on the notice relay (up to 20 s). Seat-signed
//                      with the replay check; every answer is signed once the nonce is known.
//   POST /relayNotice  the cashier hands over one cloud-signed notice. Cashier-signed
//                      (unsigned only from the gateway PC itself), at most 36 per minute
//                      and address; every answer is signed once the nonce is known.
//
// Refusals answer {"ok":false,"error":<message>}: 401 for a signature, 403 for other
// refusals of the signing scheme, the /waitNotice body checks and ENoticeReceipt, 429 with
// "Retry-After" "3" for ENoticeCapacity, 400 for anything else.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/uJson.h"
#include "gateway/http/uRouteContext.h"

class TNoticeRelay;
class TNoticeFetch;

inline constexpr int64_t kNoticeRelayBudget = 36;
inline constexpr size_t kMaxShownReports = 16;
inline constexpr size_t kMaxShownKeyChars = 32;
inline constexpr size_t kMaxSeatNameChars = 64;
inline constexpr size_t kMaxStreamEpochChars = 40;
inline constexpr int64_t kMaxIdleSeconds = 34560000;
inline constexpr const char* kNoticeRetryAfter = "3";

// What a /getNotice body reports. Missing or malformed optional members are left at
// "not given": empty texts, -1 for idle and lock state.
struct TNoticePoll {
  std::string Computer;  // trimmed; empty when over 64 characters or holding CR or LF
  std::string Mac;       // upper-cased, only 0-9 and A-F kept
  std::string Gateway;
  std::string BootAt;
  std::string Version;
  int64_t Idle = -1;     // 0..34560000 seconds
  int64_t LockScr = -1;  // 0 or 1
  std::optional<std::string> SeatRefuse;
  std::vector<std::string> Shown;  // of the first 16 string entries, those of at most 32 characters
};

TNoticePoll ReadNoticePoll(const TJsonValue& body);

// A checked /waitNotice body.
struct TNoticeWait {
  std::string Computer;
  std::string Epoch;
  int64_t Cursor = 0;
};

// Checks the body against the connection's normalised `peerIP`; raises EGatewayForbidden
// with the reason.
TNoticeWait ReadNoticeWait(const std::string& body, const std::string& peerIP);

// What /getNotice is bound to: the relay, the cloud notice with its receipt fallback, and
// the heartbeat that every poll is.
struct TNoticePollTargets {
  TNoticeRelay& Relay;
  TNoticeFetch& Fetch;
  TSeatHeartbeatHook Heartbeat;
};

void HandleGetNotice(TRouteContext& context, const TNoticePollTargets& targets);
void HandleWaitNotice(TRouteContext& context, TNoticeRelay& relay);
void HandleRelayNotice(TRouteContext& context, TNoticeRelay& relay);
