/*
 * Checks a seat's diagnostic envelope and diagnostic object against fixed shapes, and turns the
 * cloud's answer to a forwarded diagnostic into a seat answer. Small helpers each test one member:
 * an exact member set without duplicates, bounded printable UTF-8 text, positive integers, and
 * optional time and duration members judged against the caller's `now`. All functions are pure and
 * share no state. MapDiagnosticAnswer parses the cloud's text only up to kDiagnosticMaxBytes, and
 * it rebuilds an accepted 200 body instead of passing the cloud's text through.
 */
#include "gateway/games/uGameDiagnostic.h"

#include <array>
#include <optional>
#include <set>
#include <string_view>

#include "core/uText.h"
#include "gateway/games/uGameObservation.h"

namespace {

// ended_at may lie up to one day before `now` and up to 600 s after it; with now = 1000000, values
// 913600 through 1000600 pass.
constexpr int64_t kEndedAtPastSeconds = 86400;
constexpr int64_t kEndedAtFutureSeconds = 600;
constexpr int64_t kMaxDurationSeconds = 86400;
constexpr const char* kRefusalMessage = "采集情况未被接受，本次已停止重报";

// "game" must equal one of these exactly, case included; IsValidDiagnostic rejects every other
// value before HasValidBinding runs.
constexpr std::array<std::string_view, 6> kDiagnosticGames = {"game_lol",  "game_pubg", "game_sjz",
                                                              "game_wwqy", "game_csgo", "game_yjwj"};
constexpr std::array<std::string_view, 11> kReasonCodes = {
    "api_transport_exhausted", "api_schema",      "detail_missing",   "identity_mismatch",
    "mode_unverified",         "time_unverified", "local_incomplete", "authorization_expired",
    "read_waiting_login",      "record_rejected", "field_conflict"};

template <size_t N>
bool IsOneOf(const std::optional<std::string>& text, const std::array<std::string_view, N>& allowed) {
  // An absent or non-string member never matches, so a required enum member is also checked for
  // presence here.
  if (!text) return false;
  for (std::string_view candidate : allowed)
    if (*text == candidate) return true;
  return false;
}

// A string member within the character and byte limits, valid and printable.
bool IsBoundedText(const TJsonValue& object, std::string_view name, size_t minChars, size_t maxChars, size_t maxBytes) {
  const std::optional<std::string> text = object.GetString(name);
  // A missing or non-string member fails, so a minimum of 0 characters still requires the member.
  // Bytes and code points are limited separately: for "computer", 64 three-byte characters (192
  // bytes) pass, and 65 one-byte characters fail on the character count.
  if (!text || !IsValidUtf8(*text) || !IsPrintableText(*text) || text->size() > maxBytes) return false;
  const size_t chars = CharCount(*text);
  return chars >= minChars && chars <= maxChars;
}

bool IsPositiveInt64(const TJsonValue& object, std::string_view name) {
  const std::optional<int64_t> value = object.GetInt64(name);
  return value && *value > 0;
}

bool HasExactlyTheseMembersOnce(const TJsonValue& object, std::initializer_list<std::string_view> names,
                                bool allRequired) {
  // Duplicates are rejected first. That makes the size test below sufficient: with six allowed
  // names, six members that are all allowed and all distinct must be exactly those six.
  if (!object.IsObject() || object.HasDuplicateMembers()) return false;
  const std::set<std::string_view> allowed(names);
  for (const TJsonMember& member : object.Members())
    if (!allowed.contains(member.Name)) return false;
  return !allRequired || object.Members().size() == allowed.size();
}

bool IsOptionalText(const TJsonValue& object, std::string_view name) {
  // When present, the text must be a string of at most 96 characters and 384 bytes; an empty
  // string passes.
  return !object.Find(name) || IsBoundedText(object, name, 0, 96, 384);
}

bool IsOptionalEndedAt(const TJsonValue& object, int64_t now) {
  // A present "ended_at" that is not an integer fails, just as one outside the window does.
  if (!object.Find("ended_at")) return true;
  const std::optional<int64_t> at = object.GetInt64("ended_at");
  return at && *at > 0 && *at >= now - kEndedAtPastSeconds && *at <= now + kEndedAtFutureSeconds;
}

bool IsOptionalDuration(const TJsonValue& object) {
  if (!object.Find("duration")) return true;
  const std::optional<int64_t> duration = object.GetInt64("duration");
  return duration && *duration > 0 && *duration <= kMaxDurationSeconds;
}

bool HasValidBinding(const TJsonValue& object, const std::string& game) {
  // For "game_wwqy" and "game_sjz" both members are required. For other games each is optional,
  // but any one that is present must still be a positive integer.
  const bool required = game == "game_wwqy" || game == "game_sjz";
  for (std::string_view name : {"binding_id", "binding_revision"}) {
    if (!object.Find(name) && !required) continue;
    if (!IsPositiveInt64(object, name)) return false;
  }
  return true;
}

// The status is inserted unescaped; only the fixed words passed in MapDiagnosticAnswer reach it.
std::string RefusalBody(std::string_view status) {
  return std::string(R"({"ok":false,"status":")") + std::string(status) + R"(","retryable":false,"message":")" +
         kRefusalMessage + R"("})";
}

std::optional<TJsonValue> ParseSmallObject(const std::string& text) {
  // An oversized answer is treated as unparsable. For status 200 this leads to the 502 retrying
  // answer.
  if (text.size() > kDiagnosticMaxBytes) return std::nullopt;
  std::optional<TJsonValue> parsed = TryParseJson(text);
  if (!parsed || !parsed->IsObject()) return std::nullopt;
  return parsed;
}

// The cloud's clean acceptance: "ok" true, a positive integer "diagnostic_id", no rewards.
std::optional<std::string> AcceptanceBody(const TJsonValue& answer) {
  const std::optional<int64_t> id = answer.GetInt64("diagnostic_id");
  const TJsonValue* rewards = answer.GetArray("rewards");
  // The answer is rejected when "ok" is not exactly true, when "rewards" is missing or not an
  // array, or when "rewards" has any element.
  if (answer.GetBoolean("ok") != true || !id || *id <= 0 || !rewards || !rewards->Items().empty()) return std::nullopt;
  // Only these members reach the seat. {"ok":true,"diagnostic_id":7,"rewards":[],"extra":1}
  // becomes {"ok":true,"diagnostic_id":7,"rewards":[],"retryable":false}, and "dup" is copied only
  // when it is true.
  TJsonValue body = TJsonValue::Object();
  body.Add("ok", TJsonValue::Boolean(true));
  body.Add("diagnostic_id", TJsonValue::Int(*id));
  if (answer.GetBoolean("dup") == true) body.Add("dup", TJsonValue::Boolean(true));
  body.Add("rewards", TJsonValue::Array());
  body.Add("retryable", TJsonValue::Boolean(false));
  return WriteJson(body);
}

}  // namespace

bool IsValidDiagnosticEnvelope(const TJsonValue& body) {
  // "diagnostic" is only checked here for being an object; IsValidDiagnostic checks its contents
  // separately.
  if (!HasExactlyTheseMembersOnce(body, {"computer", "ip", "mac", "ts", "nonce", "diagnostic"}, true)) return false;
  return IsBoundedText(body, "computer", 1, 64, 256) && IsBoundedText(body, "ip", 1, 64, 64) &&
         IsBoundedText(body, "mac", 0, 32, 32) && IsBoundedText(body, "nonce", 1, 40, 40) &&
         IsPositiveInt64(body, "ts") && body.GetObject("diagnostic") != nullptr;
}

bool IsValidDiagnostic(const TJsonValue& diagnostic, int64_t now) {
  if (!HasExactlyTheseMembersOnce(diagnostic,
                                  {"game", "member_hint", "member_at", "local_session", "reason_code", "match_id",
                                   "player_key", "ended_at", "duration", "binding_id", "binding_revision"},
                                  false))
    return false;
  const std::optional<std::string> game = diagnostic.GetString("game");
  // The && chain stops at IsOneOf when "game" is absent or unknown, so *game is dereferenced only
  // after it is known to be present.
  return IsOneOf(game, kDiagnosticGames) && IsPositiveInt64(diagnostic, "member_hint") &&
         IsMemberTimeText(diagnostic.GetString("member_at").value_or("")) &&
         IsLocalSessionText(diagnostic.GetString("local_session").value_or("")) &&
         IsOneOf(diagnostic.GetString("reason_code"), kReasonCodes) && IsOptionalText(diagnostic, "match_id") &&
         IsOptionalText(diagnostic, "player_key") && IsOptionalEndedAt(diagnostic, now) &&
         IsOptionalDuration(diagnostic) && HasValidBinding(diagnostic, *game);
}

TDiagnosticAnswer MapDiagnosticAnswer(int status, const std::string& text) {
  const std::optional<TJsonValue> answer = ParseSmallObject(text);
  // A 200 without a clean acceptance body becomes 502 retrying, so the seat reports again.
  if (status == 200) {
    if (answer)
      if (std::optional<std::string> body = AcceptanceBody(*answer)) return {200, *body};
    return {502, kDiagnosticRetryingBody};
  }
  // This is checked before the switch; a 409 with any other "status" reaches the switch and
  // becomes diagnostic_rejected.
  if (status == 409 && answer && answer->GetString("status") == "identity_changed")
    return {409, kDiagnosticIdentityChangedBody};
  switch (status) {
    case 401:
    case 403:
      return {status, RefusalBody("unauthorized")};
    case 404:
      return {404, RefusalBody("unavailable")};
    case 409:
      return {409, RefusalBody("diagnostic_rejected")};
    case 413:
    case 415:
    case 422:
      return {status, RefusalBody("invalid")};
    case 429:
      return {429, kDiagnosticRetryingBody};
    // This covers status 0 (no answer), 5xx, 408 and every other status not listed.
    default:
      return {502, kDiagnosticRetryingBody};
  }
}
