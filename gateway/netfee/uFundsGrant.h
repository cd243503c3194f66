#pragma once
// The checks a funds grant of the cloud ("execution_grant": a cash recharge, a gift or a
// booking gift debit) must pass before the gateway keeps or executes it, and its frozen
// form: the exact text that is submitted to the billing system.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/uJson.h"

// The writer version every grant must carry.
inline constexpr std::string_view kFundsWriterVersion = "tolvek-money-once-v3";
// How far in the future a grant may expire, in seconds.
inline constexpr int64_t kGrantExpiryWindowSeconds = 120;
// The largest frozen form text, in characters.
inline constexpr size_t kFrozenFormChars = 8192;

// Checks `grant` as it stands at Unix time `nowUnix` and returns its frozen form text:
// "form_json" when present, else the serialisation of "form". Raises EFundsGrantError with
// the short English reason ("Gift amount refused", "Cash grant expired", "Frozen funds form
// hash mismatch", ...) at the first failed rule, in the fixed order: wallet preparation,
// operation, writer version and permission, task and attempt identity, expiry, the form's
// member set, its identity, its amounts, then the frozen form.
std::string ValidateGrant(const TJsonValue& grant, int64_t nowUnix);

// An amount text of the billing system: "^(0|[1-9][0-9]{0,6})\.[0-9]{2}$" and above 0
// ("0.10" yes; "0.1", "00.10", "10000000.00", "0.00" no).
bool IsPositiveAmount(std::string_view text);
// 32 lower-case hexadecimal characters (task numbers, attempt keys, wallet epochs).
bool IsKey32(std::string_view text);
