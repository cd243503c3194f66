#pragma once
// Local game-session observations: a seat's own capture of a game session together with
// the member who was logged in, and the seat's request to upload the observations of one
// member capture at once ("flush"). This file holds their acceptance rules and the keys
// that name them; storing and uploading them is the game relay's work (uGameRelay.h).
//
// Thread safety: every function is pure and safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/uJson.h"

// Values of a game record's "kind".
inline constexpr const char* kObservationKind = "local_observation";
inline constexpr const char* kObservationFlushKind = "local_observation_flush";

// How far back a session may have started (35 days), and how far ahead of the gateway's
// clock it may have ended.
inline constexpr int64_t kObservationMaxAgeSeconds = 3024000;
inline constexpr int64_t kObservationFutureSeconds = 60;

// Field shapes shared by observations and diagnostics: "yyyy-mm-dd hh:nn:ss" in decimal
// digits; a session GUID (8-4-4-4-12 hexadecimal digits of either case).
bool IsMemberTimeText(std::string_view text);
bool IsLocalSessionText(std::string_view text);

// The process file of a known game ("game_lol" → "league of legends.exe"); nullopt for
// a game the gateway does not know.
std::optional<std::string_view> GameProcessName(std::string_view game);

// True when `record` is an acceptable local observation at Unix time `now`: only the
// members "kind", "game", "member_hint", "member_at", "capture_generation",
// "local_session", "local_started_at", "local_ended_at", "local_process", each once;
// a known game whose process file equals "local_process" (case ignored); the fixed
// shapes of "member_at", "capture_generation" and "local_session"; positive integer
// "member_hint"; and a session that started within 35 days and ended no later than one
// minute ahead of `now`, not before it started.
bool IsValidObservation(const TJsonValue& record, int64_t now);

// True when `record` is an acceptable flush request: only "kind", "member_hint",
// "member_at" and "capture_generation", each once, the last three valid as above.
bool IsValidObservationFlush(const TJsonValue& record);

// The key of one member capture on one seat: lower-case hex SHA-256 of
//   lower(computer) | ip | lower(mac) | member_hint | member_at | capture_generation.
// `record` is an observation or a flush request that passed its check.
std::string ObservationKey(const std::string& computer, const std::string& ip, const std::string& mac,
                           const TJsonValue& record);

// The id of one observed session (its file name without ".json"): lower-case hex SHA-256
// of observation key | game | lower(local_session) | local_started_at.
std::string ObservationRecordId(const std::string& observationKey, const TJsonValue& observation);
