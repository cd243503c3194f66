#pragma once
// One upload of a seat's game record or diagnostic to the cloud: the envelope and the
// single HTTP attempt, classified as final or retryable.
//
// The envelope is built fresh for every attempt, members in this order: "store",
// "computer", "ip", "mac", "ts" (Unix seconds now), "nonce" (32 lower-case hex digits),
// then "record" or "diagnostic" holding the object itself. It is POSTed to
// "/shop/pc/game-record" (5 s to connect, 10 s for the answer) or
// "/shop/pc/game-diagnostic" (3 s, 5 s, answer at most 8192 bytes) with the cloud
// signature, "X-VX-Cashier-Gateway" = the store code and the gateway identity headers.
//
// Thread safety: pure functions over an immutable cloud client; safe from any thread.
#include <cstdint>
#include <string>

#include "core/uJson.h"
#include "gateway/cloud/uCloudCall.h"

inline constexpr const char* kGameRecordPath = "/shop/pc/game-record";
inline constexpr const char* kGameDiagnosticPath = "/shop/pc/game-diagnostic";
inline constexpr const char* kCashierGatewayHeader = "X-VX-Cashier-Gateway";
// Longest record answer kept as it came (characters); a longer one is replaced.
inline constexpr uint64_t kGameRecordAnswerChars = 32768;
inline constexpr const char* kGameRecordAnswerTooLarge = R"({"ok":false,"error":"云端响应过大"})";
inline constexpr uint64_t kGameDiagnosticAnswerBytes = 8192;

enum class TGameUploadKind { Record, Diagnostic };

// Who sent the payload, as the envelope names them.
struct TGameSeat {
  std::string Computer;
  std::string IP;
  std::string Mac;
};

struct TGameUploadResult {
  // A definite answer: any status but 0 (no answer), 401, 429 and 5xx. Everything else
  // is worth another attempt later.
  bool Final = false;
  int Status = 0;  // 0 when no answer arrived
  // The answer as received. Without an answer: the failure's message for a record, ""
  // for a diagnostic.
  std::string Text;
  bool IsSuccess() const { return Status >= 200 && Status <= 299; }
};

// The envelope text of one attempt.
std::string GameUploadEnvelope(const std::string& netBarId, const TGameSeat& seat, TGameUploadKind kind,
                               const TJsonValue& payload);

// Builds a fresh envelope and makes one attempt. Never raises for transport failures.
TGameUploadResult UploadGamePayload(const TCloudClient& cloud, const std::string& netBarId, const TGameSeat& seat,
                                    TGameUploadKind kind, const TJsonValue& payload);
