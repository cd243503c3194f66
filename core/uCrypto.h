#pragma once
// Cryptographic helpers on OpenSSL: the HMAC text form every signature uses, hashes,
// the constant-time comparison, random keys and identifiers, Base64.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/uErrors.h"

ORVANE_DECLARE_EXCEPTION(ECryptoError, EOrvane);

// HMAC-SHA-256 of the message bytes under the key bytes, as 64 lower-case hex characters.
std::string SignHex(std::string_view message, std::string_view key);
// True when the received signature text, trimmed and lower-cased, is exactly 64
// characters and equals SignHex(message, key) under a constant-time comparison. An empty
// key never matches (an empty HMAC key is known to everyone).
bool SignatureMatches(std::string_view received, std::string_view message, std::string_view key);
std::string Sha256Hex(std::string_view data);
std::vector<uint8_t> Sha256(std::string_view data);

// Streaming SHA-256 for files and downloads.
class TSha256 {
 public:
  TSha256();
  ~TSha256();
  TSha256(const TSha256&) = delete;
  TSha256& operator=(const TSha256&) = delete;
  void Update(const void* data, size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  std::vector<uint8_t> Final();
  std::string FinalHex();

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

// Equal lengths, then the XOR of all byte pairs accumulated and tested once.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Fills the buffer from the system's cryptographic generator; raises ECryptoError.
void RandomBytes(void* buffer, size_t size);
// 64 lower-case hex characters from 32 random bytes (the buffer zeroed before and after).
// Raises ECryptoError with the café-facing message when no random bytes can be had.
std::string GenerateLanKey();
// Random GUID in lower case: 36 characters with hyphens, or 32 hex characters without.
std::string NewGuid();
std::string NewGuidHex();

std::string HexLower(const void* data, size_t size);
std::string HexLower(const std::vector<uint8_t>& bytes);
// Zeroes memory in a way the compiler may not remove.
void SecureZero(void* data, size_t size);

// Ed25519 verification (RFC 8032, OpenSSL's implementation): true when `signature` (64
// bytes) is a valid signature of `message` under `publicKey` (32 bytes). False for other
// lengths, a key that does not decode to a curve point, an S at or above the group order
// L, or a signature that does not hold. The first call of the process checks OpenSSL's
// Ed25519 once against a known answer and raises ECryptoError "Ed25519 基点初始化失败"
// when it cannot be used, "Ed25519 基点自检失败" when it answers wrongly. Thread-safe.
bool VerifyEd25519(std::string_view signature, std::string_view message, std::string_view publicKey);

std::string Base64Encode(std::string_view bytes);
// Strict standard Base64 (with padding); raises ECryptoError on anything else.
std::string Base64Decode(std::string_view text);
