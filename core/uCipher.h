#pragma once
// Ciphers on OpenSSL for peers that dictate them: RSA with PKCS#1 v1.5 padding and
// AES-256 in ECB mode with PKCS#7 padding. Both are what an outside service speaks, not a
// choice of this system; nothing of our own should pick them.
//
// Every function raises ECryptoError on any failure of the provider or of its input. All
// calls are safe from any thread; a TRsaKey may be shared between threads.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/uCrypto.h"

struct evp_pkey_st;

class TRsaKey {
 public:
  TRsaKey() = default;  // no key: every operation raises

  // A public key as Base64 of its DER (SubjectPublicKeyInfo or PKCS#1 RSAPublicKey), or as
  // PEM text (the armour lines may stand on one line with the Base64; blanks are ignored).
  static TRsaKey ParsePublic(std::string_view text);
  // A private key the same way: Base64 DER (PKCS#8 or PKCS#1 RSAPrivateKey) or PEM text.
  static TRsaKey ParsePrivate(std::string_view text);
  // A new private key of `bits` bits (for tests and tools).
  static TRsaKey Generate(int bits);

  bool Empty() const { return !FKey; }
  bool IsPrivate() const { return FPrivate; }
  // Modulus size in bytes: the length of every ciphertext.
  size_t Size() const;
  // Base64 DER of the public half (SubjectPublicKeyInfo) and, for a private key, of the
  // whole key (PKCS#8). The private text is secret: the caller must not log it.
  std::string PublicBase64() const;
  std::string PrivateBase64() const;

  std::string EncryptPkcs1(std::string_view plain) const;
  // Needs a private key.
  std::string DecryptPkcs1(std::string_view cipher) const;

 private:
  std::shared_ptr<evp_pkey_st> FKey;
  bool FPrivate = false;
};

// `key` must be exactly 32 bytes. The caller owns zeroing key and plain-text buffers.
std::string Aes256EcbEncrypt(std::string_view key, std::string_view plain);
std::string Aes256EcbDecrypt(std::string_view key, std::string_view cipher);
