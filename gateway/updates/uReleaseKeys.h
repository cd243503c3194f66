#pragma once
// The Ed25519 public keys the gateway trusts for update packages. The keys are build
// constants in their text form "ed25519 <key id> <Base64 of the 32 key bytes>", where the
// key id is the first 16 hex characters of the SHA-256 of the key bytes. Shipped builds
// carry the release key; test builds add a test key whose private half lives in
// tests/fixtures.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/uErrors.h"

// A release key text that is malformed, of the wrong length or with a mismatched id.
ORVANE_DECLARE_EXCEPTION(EReleaseKeyError, EOrvane);

struct TReleaseKey {
  std::string KeyId;      // 16 lower-case hex characters
  std::string PublicKey;  // the 32 raw key bytes
};

// Parses one key text. Raises EReleaseKeyError "公钥格式不对" unless it has exactly three
// parts separated by single blanks, "ed25519" first and a 16-character id second;
// "公钥长度不对" unless the Base64 decodes to 32 bytes; "公钥编号与公钥不符" unless the id
// equals (case ignored) the key's SHA-256 prefix. The id is returned lower-cased.
TReleaseKey ParseReleaseKey(std::string_view text);

// Every key built into this program, parsed.
std::vector<TReleaseKey> ReleaseKeys();

// The key texts of the build (gateway/updates/keys, compiled once per build variant).
extern const char* const kBuiltInReleaseKeys[];
extern const size_t kBuiltInReleaseKeyCount;
