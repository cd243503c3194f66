/*
 * Wraps OpenSSL for the program's hashing, HMAC signing, random values, Base64 and Ed25519
 * verification, with HexLower as the common text form of digests and keys. SignHex passes the key
 * to a per-thread cache of keyed HMAC contexts, each duplicated from one process-wide template, so
 * repeated signatures under the same key skip both the algorithm lookup and the key setup.
 * SignatureMatches normalises the received text and compares it with SignHex output in constant
 * time. VerifyEd25519 runs a known-answer self-check before its first verification and rejects
 * out-of-range S values itself before handing the rest to OpenSSL.
 */
#include "core/uCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "core/uText.h"

namespace {
const char kHexDigits[] = "0123456789abcdef";
}

// Each byte becomes two digits, high nibble first: 0xA7 gives "a7". The output is exactly 2 * size
// characters, and size 0 gives an empty string.
std::string HexLower(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string HexLower(const std::vector<uint8_t>& bytes) { return HexLower(bytes.data(), bytes.size()); }

void SecureZero(void* data, size_t size) { OPENSSL_cleanse(data, size); }

namespace {

using TMacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// HMAC-SHA-256 context with the algorithm and digest already looked up, made once. OpenSSL's
// one-shot HMAC() looks both up by name on every call, which costs more than the MAC itself
// for the short texts signed here.
const EVP_MAC_CTX& HmacSha256Template() {
  // A function-local static, so the lookup happens on the first call and concurrent first calls
  // wait for it; if it throws, the next call tries again. The context is never freed or changed
  // afterwards, because every keyed context is a duplicate of it.
  static const EVP_MAC_CTX* const context = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* made = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context keeps its own reference
    // The array is writable because OSSL_PARAM_construct_utf8_string takes a non-const pointer;
    // the size 0 lets OpenSSL measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (made == nullptr || EVP_MAC_CTX_set_params(made, params) != 1) throw ECryptoError("HMAC-SHA-256 unavailable");
    return made;
  }();
  return *context;
}

// The few keys a thread signs with, each with a context that has already absorbed the key:
// a signature then only restarts it (OpenSSL keeps the keyed state), hashes the message and
// finishes. Per thread, so no lock; keys leave the cache zeroed.
class TKeyedMacCache {
 public:
  ~TKeyedMacCache() {
    for (auto& entry : FEntries) SecureZero(entry.Key.data(), entry.Key.size());
  }

  // Looks the key up by exact byte comparison, and a hit returns the stored context with that key
  // still absorbed. On a miss with kMaxKeys entries, the oldest entry (front) is evicted after its
  // key copy is zeroed; hits do not refresh an entry's place. A new context is then duplicated
  // from the template and keyed. The returned reference stays valid until later misses push that
  // entry out or the cache is destroyed.
  EVP_MAC_CTX& For(std::string_view key) {
    for (auto& entry : FEntries)
      if (entry.Key == key) return *entry.Context;
    if (FEntries.size() == kMaxKeys) {
      SecureZero(FEntries.front().Key.data(), FEntries.front().Key.size());
      FEntries.erase(FEntries.begin());
    }
    static const unsigned char kNoKey = 0;  // OpenSSL reads a null key as "keep the previous one"
    TMacContext context(EVP_MAC_CTX_dup(&HmacSha256Template()), &EVP_MAC_CTX_free);
    // For an empty key, a pointer to a zero byte is passed with length 0, so OpenSSL receives an
    // empty key rather than a null one.
    const auto* keyBytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    if (!context || EVP_MAC_init(context.get(), keyBytes, key.size(), nullptr) != 1)
      throw ECryptoError("HMAC-SHA-256 failed");
    // Each context lives in its own heap block owned by the unique_ptr, so growing the vector
    // moves the pointer, not the context. References returned earlier therefore still point at a
    // live context.
    return *FEntries.emplace_back(TEntry{std::string(key), std::move(context)}).Context;
  }

 private:
  static constexpr size_t kMaxKeys = 4;
  struct TEntry {
    std::string Key;
    TMacContext Context;
  };
  std::vector<TEntry> FEntries;
};

}  // namespace

std::string SignHex(std::string_view message, std::string_view key) {
  // Each thread has its own cache because a context carries mutable state between init and final,
  // so threads cannot share one.
  thread_local TKeyedMacCache cache;
  EVP_MAC_CTX& context = cache.For(key);
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  size_t macLength = 0;
  // Init with a null key restarts the context with the key that For absorbed. For SHA-256,
  // macLength comes back as 32, which gives 64 hex characters.
  if (EVP_MAC_init(&context, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(&context, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      EVP_MAC_final(&context, mac.data(), &macLength, mac.size()) != 1)
    throw ECryptoError("HMAC-SHA-256 failed");
  return HexLower(mac.data(), macLength);
}

bool SignatureMatches(std::string_view received, std::string_view message, std::string_view key) {
  constexpr size_t kSignatureChars = 64;
  // An empty key is refused before any hashing, whatever the received text is.
  if (key.empty()) return false;
  // Trimming and lower-casing let a signature sent with surrounding spaces or upper-case hex still
  // match. The length check then rejects anything that cannot be a 32-byte hex MAC before any MAC
  // is computed.
  const std::string signature = LowerAscii(Trim(received));
  if (signature.size() != kSignatureChars) return false;
  return ConstantTimeEqual(signature, SignHex(message, key));
}

struct TSha256::TState {
  EVP_MD_CTX* Context = nullptr;
};

TSha256::TSha256() : FState(std::make_unique<TState>()) {
  FState->Context = EVP_MD_CTX_new();
  if (FState->Context == nullptr || EVP_DigestInit_ex(FState->Context, EVP_sha256(), nullptr) != 1)
    throw ECryptoError("SHA-256 init failed");
}

TSha256::~TSha256() { EVP_MD_CTX_free(FState->Context); }

void TSha256::Update(const void* data, size_t size) {
  if (EVP_DigestUpdate(FState->Context, data, size) != 1) throw ECryptoError("SHA-256 update failed");
}

std::vector<uint8_t> TSha256::Final() {
  // The buffer is sized for the largest OpenSSL digest, then trimmed to the reported length, which
  // is 32 bytes for SHA-256.
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(FState->Context, digest.data(), &length) != 1) throw ECryptoError("SHA-256 final failed");
  digest.resize(length);
  return digest;
}

std::string TSha256::FinalHex() { return HexLower(Final()); }

std::vector<uint8_t> Sha256(std::string_view data) {
  TSha256 hash;
  hash.Update(data);
  return hash.Final();
}

std::string Sha256Hex(std::string_view data) { return HexLower(Sha256(data)); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; unequal lengths return at once. Every byte
  // pair is XORed into diff with no early exit, so for example "ab" against "ac" leaves diff 0x01
  // and returns false.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void RandomBytes(void* buffer, size_t size) {
  if (RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(size)) != 1)
    throw ECryptoError("random bytes unavailable");
}

std::string GenerateLanKey() {
  std::array<uint8_t, 32> buffer{};
  SecureZero(buffer.data(), buffer.size());
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
    SecureZero(buffer.data(), buffer.size());
    throw ECryptoError("Windows 加密安全随机数生成失败，无法自动生成局域网访问密钥。");
  }
  // After the raw bytes are wiped, the hex string is the only remaining form of the key.
  std::string key = HexLower(buffer.data(), buffer.size());
  SecureZero(buffer.data(), buffer.size());
  return key;
}

std::string NewGuidHex() {
  std::array<uint8_t, 16> bytes{};
  RandomBytes(bytes.data(), bytes.size());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return HexLower(bytes.data(), bytes.size());
}

std::string NewGuid() {
  // Splits the 32 hex digits as 8-4-4-4-12 with hyphens between, giving the 36-character form.
  const std::string hex = NewGuidHex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string Base64Encode(std::string_view bytes) {
  // Every started group of three input bytes becomes four characters, so 5 bytes give 4 * ((5 + 2)
  // / 3) = 8. EVP_EncodeBlock returns the count it wrote, and the resize keeps exactly that many.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string Base64Decode(std::string_view text) {
  // The length check and the character check below decide alone which texts are accepted, before
  // EVP_DecodeBlock sees the text.
  if (text.size() % 4 != 0) throw ECryptoError("invalid Base64");
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // '=' is accepted only in the last two positions, and in the second-to-last position only when
    // the last is '=' too. "TQ==" and "TWE=" pass, while "TW=A" fails.
    const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alphabet && !padding) throw ECryptoError("invalid Base64");
  }
  // EVP_DecodeBlock writes three bytes per four characters and counts padding as zero bytes, so
  // this is its exact output size.
  std::string out(3 * text.size() / 4, '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (written < 0) throw ECryptoError("invalid Base64");
  size_t padding = 0;
  // The padding bytes are cut off here: "TWE=" decodes to 3 bytes, and its one '=' removes one
  // byte, leaving "Ma". Index size - 2 exists because a non-empty text that got this far has at
  // least four characters.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(written) - padding);
  return out;
}

namespace {

using TPkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using TMdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<uint8_t, 32> kEd25519Order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S (little-endian) < L, compared from the most significant byte down.
bool IsBelowGroupOrder(const uint8_t* s) {
  // Compares from byte 31 downward, and the first byte that differs decides. Equality all the way
  // means S == L, which does not count as below.
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kEd25519Order[i]) return s[i] < kEd25519Order[i];
  }
  return false;
}

// 1 = valid, 0 = invalid, -1 = the key could not be made into an Ed25519 key.
int OpenSslEd25519Verify(std::string_view signature, std::string_view message, std::string_view publicKey) {
  // Returns -1 when OpenSSL will not build the public key or initialise the context. Ed25519 uses
  // no separate digest, so the digest arguments are null and the whole message goes through the
  // one-shot EVP_DigestVerify.
  TPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()),
            &EVP_PKEY_free);
  if (!key) return -1;
  TMdContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return -1;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1
             ? 1
             : 0;
}

std::string FromHex(std::string_view hex) {
  // Converts two hex digits per byte; its only input is the constant strings in the self-check
  // below.
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// RFC 8032 section 7.1, TEST 1 (empty message): it must verify, and the same signature
// with one bit of R flipped must not.
void CheckEd25519Once() {
  // Static initialisation runs the check once, and a throw leaves it uninitialised, so the next
  // VerifyEd25519 call checks again. The first call separates an implementation that cannot take
  // the key (-1) from one that answers wrongly.
  static const bool checked = [] {
    const std::string key = FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    std::string signature = FromHex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
        "24655141438e7a100b");
    if (OpenSslEd25519Verify(signature, "", key) < 0) throw ECryptoError("Ed25519 基点初始化失败");
    const bool good = OpenSslEd25519Verify(signature, "", key) == 1;
    // Flipping the low bit of byte 0 changes R, the first half of the signature, so a working
    // verifier must now return 0.
    signature[0] = static_cast<char>(signature[0] ^ 1);
    if (!good || OpenSslEd25519Verify(signature, "", key) != 0) throw ECryptoError("Ed25519 基点自检失败");
    return true;
  }();
  (void)checked;
}

}  // namespace

bool VerifyEd25519(std::string_view signature, std::string_view message, std::string_view publicKey) {
  // The lengths are checked first, so wrong-sized input returns false without running the
  // self-check.
  if (signature.size() != 64 || publicKey.size() != 32) return false;
  CheckEd25519Once();
  // Bytes 32 to 63 hold S. A value at or above L is turned away here, so that case never reaches
  // OpenSSL.
  if (!IsBelowGroupOrder(reinterpret_cast<const uint8_t*>(signature.data()) + 32)) return false;
  return OpenSslEd25519Verify(signature, message, publicKey) == 1;
}
