#pragma once
// What billing requests leave behind for the cloud: the redaction of personal data and
// secrets, the bounded preview of a body, and the short error text of reports and logs.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/uJson.h"

// The text that replaces a redacted member's value.
inline constexpr std::string_view kRedactedText = "[已脱敏]";
// Largest redacted serialisation a preview holds whole, in characters.
inline constexpr size_t kTracePreviewChars = 6000;
// Largest body a preview parses, in characters.
inline constexpr size_t kTraceBodyChars = 1048576;

// True for a member name whose value is personal data or a secret: the lower-cased name
// contains "token", "credential", "authorization", "secret", "cookie", "password",
// "phone", "mobile", "idcard", "address", "person" or "contact", or is "sign",
// "encrypt-key", "hybridquery", "card", "membercardnumber", "realname", "username" or
// "membername".
bool IsRedactedName(std::string_view name);

// A copy of `value` in which, in every object at any depth, each member with a redacted
// name is removed and a member with the lower-cased name and the value "[已脱敏]" is
// appended to the same object; other members keep their order.
TJsonValue RedactJson(const TJsonValue& value);

// A redacted, size-bounded preview of a body: the redacted JSON object or array when the
// body is one (of at most 1 048 576 characters) and its redacted text has at most 6 000
// characters; a longer one as {"sanitized_preview": its first 6 000 characters,
// "truncated": true, "body_characters", "body_sha256"}; anything else as
// {"body_omitted": true, "body_characters", "body_sha256"}.
TJsonValue TracePreview(std::string_view text);

// One line of at most 200 characters: CR, LF and TAB become blanks, and every "?" with
// what follows it up to the next blank becomes "?…" (query strings of addresses hidden).
std::string CleanError(std::string_view text);
