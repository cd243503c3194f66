#pragma once
// The signature of billing merchant requests and the stamp and nonce that go with it.
#include <string>
#include <string_view>

#include "core/uJson.h"

// Lower-case hex SHA-256 (a plain hash, not an HMAC) of
//   name=value&name=value&...&key=<key>
// over every member of the flat object `data` except "sign", nulls and empty strings, plus
// "timestamp" = stamp and "nonce" = nonce (replacing members of those names, ignoring
// case), sorted by name without regard to ASCII case. A string gives its text, a number
// its exact JSON text, a boolean true/false. Raises EBillingError "Read-only probe
// requires flat fields" for an object or array member, or when `data` is no object.
std::string SignedFields(const TJsonValue& data, std::string_view stamp, std::string_view nonce, std::string_view key);

// Unix seconds times 1000, in decimal (the last three digits are always 0).
std::string MerchantStamp();
// A new GUID in lower case without hyphens.
std::string MerchantNonce();
