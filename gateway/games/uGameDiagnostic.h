#pragma once
// Game diagnostics: a seat's short, strictly shaped report of why it could not produce a
// verified game record. The gateway checks the seat's envelope and the diagnostic against
// fixed rules, forwards it once (TGameRelay::RelayDiagnostic) and maps the cloud's answer
// to a small fixed set of seat answers whose "retryable" tells the seat whether to report
// again: true for transport problems, overload and unexpected answers, false for every
// definite outcome.
//
// Texts are counted in Unicode code points; every text of the envelope and the diagnostic
// is valid UTF-8 (surrogates only in valid pairs) without characters below U+0020 or
// U+007F.
//
// Thread safety: pure functions; safe from any thread.
#include <cstdint>
#include <string>

#include "core/uJson.h"

// Longest diagnostic (its compact UTF-8 text) and longest cloud answer, in bytes.
inline constexpr size_t kDiagnosticMaxBytes = 8192;

// Seat answers with fixed bodies.
inline constexpr const char* kDiagnosticNoSecretBody =
    R"({"ok":false,"status":"unavailable","retryable":false,"message":"网关暂未配置采集情况转发"})";
inline constexpr const char* kDiagnosticInvalidBody =
    R"({"ok":false,"status":"invalid","retryable":false,"message":"采集情况只接受固定安全字段"})";
inline constexpr const char* kDiagnosticIdentityChangedBody =
    R"({"ok":false,"status":"identity_changed","retryable":false,"message":"会员身份已变化，旧采集情况已丢弃"})";
inline constexpr const char* kDiagnosticRetryingBody =
    R"({"ok":false,"status":"retrying","retryable":true,"message":"采集情况暂未送达，请稍后重试"})";

// The seat's /gameDiagnostic body: exactly "computer" (1–64 characters, at most 256
// bytes), "ip" (1–64, 64 bytes), "mac" (0–32, 32 bytes), "nonce" (1–40, 40 bytes), "ts"
// (an integer > 0) and "diagnostic" (an object), each once.
bool IsValidDiagnosticEnvelope(const TJsonValue& body);

// The diagnostic object at Unix time `now`: "game", "member_hint", "member_at",
// "local_session" and "reason_code" required; "match_id", "player_key", "ended_at",
// "duration" optional; "binding_id" and "binding_revision" required for "game_wwqy" and
// "game_sjz"; nothing else, each at most once.
bool IsValidDiagnostic(const TJsonValue& diagnostic, int64_t now);

struct TDiagnosticAnswer {
  int Status = 502;
  std::string Body;
};

// The seat's answer to the cloud's answer (`status` 0 when none arrived):
//   200 with {"ok":true, "diagnostic_id" > 0, "rewards":[]}   200, the acceptance body
//   409 with "status" "identity_changed"                         409, identity changed
//   401, 403 / 404 / 409 / 413, 415, 422                         same status, a refusal
//   429                                                          429, retrying
//   anything else (other 200s included)                          502, retrying
TDiagnosticAnswer MapDiagnosticAnswer(int status, const std::string& text);
