#pragma once
// The control centre's side of the local status exchange ("shop-control-v1") with the
// running gateway on 127.0.0.1: signing, the request body, and the fetch that accepts a
// snapshot only when its status, signature, size, shape, nonce and schema all check out.
//
// Everything here is stateless and safe to call from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/uErrors.h"
#include "core/uJson.h"

// A snapshot could not be obtained; the message is the text the window shows.
ORVANE_DECLARE_EXCEPTION(EControlStatusError, EOrvane);

enum class TControlDirection { Request, Response };

// HMAC-SHA-256 under `key` of "shop-control-v1\n" + "request"/"response" + "\n" + body,
// as 64 lower-case hexadecimal characters (what the gateway computes for the same message).
std::string SignControlMessage(std::string_view body, std::string_view key, TControlDirection direction);

// True only when `received` is exactly 64 characters long and equals `expected` character
// for character (compared without early exit). Case matters: an upper-case signature is
// not the same signature.
bool SameSignature(std::string_view received, std::string_view expected);

// {"schema":"shop-control-v1","nonce":…,"ts":<now>,"page":…,"query":…}: "page" is 1 when
// `page` is not above 0, "query" its first 80 characters; written compact and pure ASCII.
std::string BuildStatusRequest(std::string_view nonce, int64_t page, std::string_view query);

// The loopback exchange with the gateway listening on `port`.
struct TStatusFetch {
  uint16_t Port = 58001;
  std::string Key;  // [Security] BackendClientSecret
  int64_t Page = 1;
  std::string Query;
  uint32_t ConnectTimeoutMs = 1500;
  uint32_t ResponseTimeoutMs = 2500;
};

// Posts a fresh signed request to http://127.0.0.1:<port>/__gateway/control-status and
// returns the verified snapshot object unchanged. Raises EControlStatusError with the
// window's text on every refusal (short key, status, signature or size, format, nonce or
// schema) and on transport failures (the transport's own message).
TJsonValue FetchStatusSnapshot(const TStatusFetch& fetch);
