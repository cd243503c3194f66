/*
 * Checks whether a local game observation or flush request is acceptable, and derives the hash
 * keys that name them. A record passes validation only when it has an exact set of member names
 * with no duplicates, the fixed regex shapes, a game whose known process file matches, and session
 * times inside a window around the caller's clock. ObservationKey hashes the seat identity
 * together with one member capture. ObservationRecordId hashes that key with the session's game,
 * GUID and start time, which gives the observation store its file names. The same session reported
 * again therefore maps to the same file.
 */
#include "gateway/games/uGameObservation.h"

#include <array>
#include <set>
#include <utility>

#include "core/uCrypto.h"
#include "core/uRegex.h"
#include "core/uText.h"

namespace {

// The process names are lower case, and the comparison ignores case, so "CS2.exe" matches
// "game_csgo". Lookup is a linear scan over these six entries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kGameProcesses = {{
    {"game_lol", "league of legends.exe"},
    {"game_csgo", "cs2.exe"},
    {"game_pubg", "tslgame.exe"},
    {"game_wwqy", "valorant-win64-shipping.exe"},
    {"game_sjz", "deltaforceclient-win64-shipping.exe"},
    {"game_yjwj", "narakabladepoint.exe"},
}};

const TRegex& MemberAtShape() {
  // The function-local statics are built once, on first use, and C++ makes that initialization
  // thread-safe. This shape checks only digits and separators.
  static const TRegex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return shape;
}
const TRegex& CaptureGenerationShape() {
  // Only lower-case hex is accepted here, unlike the session GUID below.
  static const TRegex shape("[a-f0-9]{32}");
  return shape;
}
const TRegex& LocalSessionShape() {
  static const TRegex shape("[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}");
  return shape;
}

// Every member is one of `allowed` and none appears twice.
bool HasOnlyMembers(const TJsonValue& object, std::initializer_list<std::string_view> allowed) {
  // Duplicates are rejected outright, so no later lookup by name can be ambiguous. Absent members
  // are not checked here; the later checks require each one.
  if (!object.IsObject() || object.HasDuplicateMembers()) return false;
  const std::set<std::string_view> names(allowed);
  for (const TJsonMember& member : object.Members())
    if (!names.contains(member.Name)) return false;
  return true;
}

bool StringMatches(const TJsonValue& object, std::string_view name, const TRegex& shape) {
  const std::optional<std::string> text = object.GetString(name);
  // An absent member fails, and so does a member that is not a string.
  return text && shape.FullMatch(*text);
}

// The member hint, member time and capture generation that a flush request and an
// observation share.
bool HasValidMemberCapture(const TJsonValue& record) {
  const std::optional<int64_t> hint = record.GetInt64("member_hint");
  // The hint must be an integer above zero, so 0 or a negative value is refused.
  return hint && *hint > 0 && StringMatches(record, "member_at", MemberAtShape()) &&
         StringMatches(record, "capture_generation", CaptureGenerationShape());
}

bool HasKnownGameProcess(const TJsonValue& record) {
  const std::optional<std::string> game = record.GetString("game");
  const std::optional<std::string> process = record.GetString("local_process");
  if (!game || !process) return false;
  const std::optional<std::string_view> expected = GameProcessName(*game);
  return expected && EqualsIgnoreCase(*process, *expected);
}

bool HasPlausibleSessionTimes(const TJsonValue& record, int64_t now) {
  const std::optional<int64_t> started = record.GetInt64("local_started_at");
  const std::optional<int64_t> ended = record.GetInt64("local_ended_at");
  if (!started || !ended) return false;
  // With now = 10,000,000, the start must lie in 6,976,000..ended and the end at most 10,000,060.
  // A zero-length session, where start equals end, passes.
  return *started > 0 && *started >= now - kObservationMaxAgeSeconds && *started <= *ended &&
         *ended <= now + kObservationFutureSeconds;
}

std::string Int64Text(const TJsonValue& record, std::string_view name) {
  // A missing integer hashes as "0".
  return std::to_string(record.GetInt64(name).value_or(0));
}

}  // namespace

bool IsMemberTimeText(std::string_view text) { return MemberAtShape().FullMatch(text); }
bool IsLocalSessionText(std::string_view text) { return LocalSessionShape().FullMatch(text); }

std::optional<std::string_view> GameProcessName(std::string_view game) {
  for (const auto& [name, process] : kGameProcesses)
    if (name == game) return process;
  return std::nullopt;
}

bool IsValidObservation(const TJsonValue& record, int64_t now) {
  if (!HasOnlyMembers(record, {"kind", "game", "member_hint", "member_at", "capture_generation", "local_session",
                               "local_started_at", "local_ended_at", "local_process"}))
    return false;
  // A missing "kind" compares unequal, so the record fails.
  return record.GetString("kind") == kObservationKind && HasValidMemberCapture(record) && HasKnownGameProcess(record) &&
         StringMatches(record, "local_session", LocalSessionShape()) && HasPlausibleSessionTimes(record, now);
}

bool IsValidObservationFlush(const TJsonValue& record) {
  return HasOnlyMembers(record, {"kind", "member_hint", "member_at", "capture_generation"}) &&
         record.GetString("kind") == kObservationFlushKind && HasValidMemberCapture(record);
}

std::string ObservationKey(const std::string& computer, const std::string& ip, const std::string& mac,
                           const TJsonValue& record) {
  // Computer and MAC are lower-cased, so case variants from the same seat hash alike. The IP is
  // hashed as given.
  return Sha256Hex(LowerAscii(computer) + "|" + ip + "|" + LowerAscii(mac) + "|" + Int64Text(record, "member_hint") +
                   "|" + record.GetString("member_at").value_or("") + "|" +
                   record.GetString("capture_generation").value_or(""));
}

std::string ObservationRecordId(const std::string& observationKey, const TJsonValue& observation) {
  // The GUID is lower-cased because its shape allows either case. The start time is part of the
  // id, so a later end for the same start overwrites the same file, while a new start gets a new
  // file.
  return Sha256Hex(observationKey + "|" + observation.GetString("game").value_or("") + "|" +
                   LowerAscii(observation.GetString("local_session").value_or("")) + "|" +
                   Int64Text(observation, "local_started_at"));
}
