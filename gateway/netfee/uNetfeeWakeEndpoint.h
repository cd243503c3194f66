#pragma once
// "/netfee/wake" (POST): a seat asks for an early net-fee exchange, for example right after
// a payment at the seat. The body is the signed seat request {"purpose":"netfee-wake",
// "ts","nonce"} and nothing else; 60 wakes per peer and minute are accepted. A wake only
// schedules an exchange: it never authorises a funds operation, which the answer states
// ("funds_authorized": false). Every answer, errors included, is signed for the seat with
// the request's nonce; error bodies are {"ok":false}.
#include "gateway/http/uRouteContext.h"

class TNetfeeProbe;

inline constexpr const char* kNetfeeWakePath = "/netfee/wake";
inline constexpr int64_t kNetfeeWakeBodyLimit = 2048;
inline constexpr int64_t kNetfeeWakesPerMinute = 60;

// `probe` may be null (the wake is then answered but wakes nothing).
void HandleNetfeeWake(TRouteContext& context, TNetfeeProbe* probe);
