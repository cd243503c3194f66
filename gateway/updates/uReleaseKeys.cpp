/*
 * Turns the build's key texts into TReleaseKey values. Each text is split on single blanks and
 * must have the format "ed25519 <id> <Base64>". The id is then required to match the SHA-256
 * prefix of the decoded 32 key bytes. ReleaseKeys parses every built-in text and throws on the
 * first bad one.
 */
#include "gateway/updates/uReleaseKeys.h"

#include "core/uCrypto.h"
#include "core/uText.h"

TReleaseKey ParseReleaseKey(std::string_view text) {
  std::vector<std::string_view> parts;
  // Splits on each single blank, so two blanks in a row produce an empty part, and the part count
  // of 4 fails the format check.
  for (size_t start = 0;;) {
    const size_t blank = text.find(' ', start);
    parts.push_back(text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (parts.size() != 3 || parts[0] != "ed25519" || parts[1].size() != 16) throw EReleaseKeyError("公钥格式不对");
  TReleaseKey key;
  key.KeyId = LowerAscii(parts[1]);
  try {
    // The raw key bytes are kept as decoded; Base64 errors are reported as a length error.
    key.PublicKey = Base64Decode(parts[2]);
  } catch (const ECryptoError&) {
    throw EReleaseKeyError("公钥长度不对");
  }
  if (key.PublicKey.size() != 32) throw EReleaseKeyError("公钥长度不对");
  // Binds the id to the key: its 16 characters must equal the first 16 hex characters of the key
  // bytes' SHA-256, compared after the id was lower-cased.
  if (Sha256Hex(key.PublicKey).substr(0, 16) != key.KeyId) throw EReleaseKeyError("公钥编号与公钥不符");
  return key;
}

std::vector<TReleaseKey> ReleaseKeys() {
  std::vector<TReleaseKey> keys;
  for (size_t i = 0; i < kBuiltInReleaseKeyCount; ++i) keys.push_back(ParseReleaseKey(kBuiltInReleaseKeys[i]));
  return keys;
}
