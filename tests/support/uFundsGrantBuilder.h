#pragma once
// Funds grants as the cloud issues them, for tests, benchmarks and the development cloud:
// valid for the mock billing API's seeded merchant, with a form, its frozen text and hash,
// the service-token credentials and the funds query window of today.
#include <cstdint>
#include <string>

#include "core/uJson.h"

struct TGrantFields {
  std::string Operation = "recharge";  // "recharge", "gift" or "booking_gift_debit"
  std::string TaskNo{};                // 32 lower-case hex; empty = a new one
  std::string AttemptKey{};            // likewise
  int64_t MemberId = 11;
  std::string Card = "11010119900101123X";
  std::string Amount = "10.00";
  int64_t ExpiresAt = 0;     // 0 = now + 60 s
  bool AccountMode = false;  // booking debits through the assistant login
};

// A grant that passes every check now.
TJsonValue BuildGrant(const TGrantFields& fields);
// Sets the grant's "form" to `form` and recomputes "form_hash" (no "form_json").
void SetGrantForm(TJsonValue& grant, const TJsonValue& form);
