/*
 * Turns a seat's record or diagnostic into one cloud attempt. GameUploadEnvelope wraps the payload
 * with the store, the seat, the current time and a new nonce. UploadCall sets the path, time-outs
 * and answer cap by kind. UploadGamePayload sends the call and classifies the status. A transport
 * failure is caught and becomes status 0, which is retryable.
 */
#include "gateway/games/uGameUpload.h"

#include <exception>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uText.h"

namespace {

// The transport's cut-off for record answers: four bytes per allowed character. An answer
// beyond it never becomes a text at all and counts as no answer.
constexpr uint64_t kGameRecordTransportBytes = kGameRecordAnswerChars * 4;

TCloudCall UploadCall(const std::string& netBarId, TGameUploadKind kind, std::string body) {
  TCloudCall call;
  call.Body = std::move(body);
  call.ExtraHeaders.emplace_back(kCashierGatewayHeader, netBarId);
  call.AnswerLimitChars = 0;
  if (kind == TGameUploadKind::Record) {
    call.Path = kGameRecordPath;
    call.ConnectTimeoutMs = 5000;
    call.ResponseTimeoutMs = 10000;
    // This is 131072 bytes (32768 × 4), so any answer of up to 32768 characters fits even at four
    // UTF-8 bytes each.
    call.AnswerLimitBytes = kGameRecordTransportBytes;
  } else {
    call.Path = kGameDiagnosticPath;
    call.ConnectTimeoutMs = 3000;
    call.ResponseTimeoutMs = 5000;
    call.AnswerLimitBytes = kGameDiagnosticAnswerBytes;
  }
  return call;
}

// Examples: 200 and 404 are final; 0, 401, 429 and 503 are retried later.
bool IsFinalStatus(int status) { return status != 0 && status != 401 && status != 429 && status < 500; }

}  // namespace

std::string GameUploadEnvelope(const std::string& netBarId, const TGameSeat& seat, TGameUploadKind kind,
                               const TJsonValue& payload) {
  TJsonValue envelope = TJsonValue::Object();
  envelope.Add("store", TJsonValue::String(netBarId));
  envelope.Add("computer", TJsonValue::String(seat.Computer));
  envelope.Add("ip", TJsonValue::String(seat.IP));
  envelope.Add("mac", TJsonValue::String(seat.Mac));
  envelope.Add("ts", TJsonValue::Int(UnixNow()));
  envelope.Add("nonce", TJsonValue::String(NewGuidHex()));
  envelope.Add(kind == TGameUploadKind::Record ? "record" : "diagnostic", payload);
  return WriteJson(envelope);
}

TGameUploadResult UploadGamePayload(const TCloudClient& cloud, const std::string& netBarId, const TGameSeat& seat,
                                    TGameUploadKind kind, const TJsonValue& payload) {
  TGameUploadResult result;
  try {
    TCloudAnswer answer = cloud.Call(UploadCall(netBarId, kind, GameUploadEnvelope(netBarId, seat, kind, payload)));
    result.Status = answer.Status;
    result.Text = std::move(answer.Text);
    // Only the text is replaced. A 200 answer with 40000 characters keeps status 200, so it stays
    // final and successful.
    if (kind == TGameUploadKind::Record && CharCount(result.Text) > kGameRecordAnswerChars)
      result.Text = kGameRecordAnswerTooLarge;
  } catch (const std::exception& e) {
    result.Status = 0;
    // A diagnostic failure keeps no message.
    result.Text = kind == TGameUploadKind::Record ? e.what() : "";
  }
  result.Final = IsFinalStatus(result.Status);
  return result;
}
