#pragma once
// Reading the members of a cloud job object the way every net-fee job reads them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/uJson.h"

// A string member's text, a number member's exact text, else "".
std::string JobText(const TJsonValue& job, std::string_view name);
// An integer member (a JSON integer), else nullopt.
std::optional<int64_t> JobInt(const TJsonValue& job, std::string_view name);
// The "code" of a billing answer equals `code` (as a JSON integer).
bool HasCode(const TJsonValue& answer, int64_t code);
// A copy of the members of `from` named in `names` that it has, in the order of `names`.
TJsonValue CopyMembers(const TJsonValue& from, std::initializer_list<std::string_view> names);
// The last `count` characters of a UTF-8 text (all of it when shorter).
std::string LastChars(std::string_view text, size_t count);
