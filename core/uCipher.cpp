/*
 * Wraps OpenSSL for RSA with PKCS#1 v1.5 padding and AES-256-ECB. Key text is reduced to DER by
 * KeyDer, decoded, and kept as a shared EVP_PKEY that frees itself. Encryption and decryption use
 * the provider's two-call pattern: first to learn the size, then to write. Buffers that may hold
 * key or plain-text bytes are zeroed before they are released or shrunk.
 */
#include "core/uCipher.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cctype>

namespace {

using TCipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using TKeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Every failure in this file surfaces as ECryptoError.
[[noreturn]] void Fail(const char* what) { throw ECryptoError(what); }

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The DER bytes of Base64 or PEM text: armour lines ("-----…-----") and blanks dropped.
std::string KeyDer(std::string_view text) {
  std::string base64;
  for (size_t at = 0; at < text.size();) {
    // Skips from one "-----" to the next inclusive, so "-----BEGIN PUBLIC KEY-----" vanishes even
    // when Base64 follows on the same line; an armour with no closing dashes raises.
    if (text.substr(at).starts_with("-----")) {
      const size_t end = text.find("-----", at + 5);
      if (end == std::string_view::npos) Fail("invalid RSA key armour");
      at = end + 5;
      continue;
    }
    const char c = text[at++];
    if (!std::isspace(static_cast<unsigned char>(c))) base64 += c;
  }
  // Text holding only armour and blanks raises before any decoding.
  if (base64.empty()) Fail("empty RSA key");
  return Base64Decode(base64);
}

// Takes ownership of `key`: a null key raises, and a non-RSA key is freed before raising.
std::shared_ptr<evp_pkey_st> Owned(EVP_PKEY* key) {
  if (key == nullptr) Fail("invalid RSA key");
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    Fail("not an RSA key");
  }
  return std::shared_ptr<evp_pkey_st>(key, &EVP_PKEY_free);
}

// i2d allocates the buffer when given a null pointer; it is cleared before freeing because
// private-key DER passes through it.
std::string Der(int (*encode)(const EVP_PKEY*, unsigned char**), const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int size = encode(key, &der);
  if (size <= 0) Fail("RSA key export failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_clear_free(der, static_cast<size_t>(size));
  return out;
}

int EncodePublic(const EVP_PKEY* key, unsigned char** out) { return i2d_PUBKEY(key, out); }
int EncodePrivate(const EVP_PKEY* key, unsigned char** out) { return i2d_PrivateKey(key, out); }

std::string Aes256Ecb(std::string_view key, std::string_view input, bool encrypt) {
  if (key.size() != 32) Fail("AES-256 key must be 32 bytes");
  TCipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context ||
      EVP_CipherInit_ex(context.get(), EVP_aes_256_ecb(), nullptr, Bytes(key), nullptr, encrypt ? 1 : 0) != 1)
    Fail("AES-256-ECB unavailable");
  // The output is 16 bytes larger than the input, room for the one padding block that
  // EVP_CipherFinal_ex may add.
  std::string out(input.size() + 16, '\0');
  auto* target = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int last = 0;
  const bool ok =
      EVP_CipherUpdate(context.get(), target, &written, Bytes(input), static_cast<int>(input.size())) == 1 &&
      EVP_CipherFinal_ex(context.get(), target + written, &last) == 1;
  if (!ok) {
    SecureZero(out.data(), out.size());
    Fail(encrypt ? "AES-256-ECB encryption failed" : "AES-256-ECB decryption failed");
  }
  // Zeroes the unused slack before shrinking, so no stale bytes remain in the capacity.
  SecureZero(out.data() + written + last, out.size() - static_cast<size_t>(written + last));
  out.resize(static_cast<size_t>(written + last));
  return out;
}

}  // namespace

TRsaKey TRsaKey::ParsePublic(std::string_view text) {
  const std::string der = KeyDer(text);
  const unsigned char* at = Bytes(der);
  // SubjectPublicKeyInfo is tried first, then PKCS#1; `at` is reset because d2i advances it.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size()));
  if (key == nullptr) {
    at = Bytes(der);
    key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &at, static_cast<long>(der.size()));
  }
  TRsaKey result;
  result.FKey = Owned(key);
  return result;
}

TRsaKey TRsaKey::ParsePrivate(std::string_view text) {
  std::string der = KeyDer(text);
  const unsigned char* at = Bytes(der);
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(der.size()));
  // The DER copy is zeroed before Owned can raise, so it is cleared on failure too.
  SecureZero(der.data(), der.size());
  TRsaKey result;
  result.FKey = Owned(key);
  result.FPrivate = true;
  return result;
}

TRsaKey TRsaKey::Generate(int bits) {
  TRsaKey result;
  // A failed generation returns null, which Owned turns into an error.
  result.FKey = Owned(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  result.FPrivate = true;
  return result;
}

size_t TRsaKey::Size() const {
  if (!FKey) Fail("no RSA key");
  // Bytes of the modulus, e.g. 256 for a 2048-bit key.
  return static_cast<size_t>(EVP_PKEY_get_size(FKey.get()));
}

std::string TRsaKey::PublicBase64() const {
  if (!FKey) Fail("no RSA key");
  return Base64Encode(Der(&EncodePublic, FKey.get()));
}

std::string TRsaKey::PrivateBase64() const {
  if (!FKey || !FPrivate) Fail("no RSA private key");
  std::string der = Der(&EncodePrivate, FKey.get());
  std::string text = Base64Encode(der);
  SecureZero(der.data(), der.size());
  return text;
}

std::string TRsaKey::EncryptPkcs1(std::string_view plain) const {
  if (!FKey) Fail("no RSA key");
  TKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, FKey.get(), nullptr), &EVP_PKEY_CTX_free);
  size_t size = 0;
  if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(context.get(), nullptr, &size, Bytes(plain), plain.size()) != 1)
    Fail("RSA encryption unavailable");
  std::string out(size, '\0');
  if (EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(out.data()), &size, Bytes(plain),
                       plain.size()) != 1)
    Fail("RSA encryption failed");
  out.resize(size);
  return out;
}

std::string TRsaKey::DecryptPkcs1(std::string_view cipher) const {
  if (!FKey || !FPrivate) Fail("no RSA private key");
  TKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, FKey.get(), nullptr), &EVP_PKEY_CTX_free);
  size_t size = 0;
  if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(context.get(), nullptr, &size, Bytes(cipher), cipher.size()) != 1)
    Fail("RSA decryption unavailable");
  std::string out(size, '\0');
  if (EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(out.data()), &size, Bytes(cipher),
                       cipher.size()) != 1) {
    // On failure the buffer is zeroed, since it may hold partly decrypted bytes.
    SecureZero(out.data(), out.size());
    Fail("RSA decryption failed");
  }
  // Plain text can be shorter than the first size estimate; the slack is zeroed before shrinking.
  SecureZero(out.data() + size, out.size() - size);
  out.resize(size);
  return out;
}

std::string Aes256EcbEncrypt(std::string_view key, std::string_view plain) { return Aes256Ecb(key, plain, true); }

std::string Aes256EcbDecrypt(std::string_view key, std::string_view cipher) { return Aes256Ecb(key, cipher, false); }
