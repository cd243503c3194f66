/*
 * Seals login payloads and opens encrypted answers by wrapping a random-key AES step and an RSA
 * step in small guarded helpers. Aes and Rsa check sizes before and after each provider call.
 * Sealed wraps each whole operation, so that any provider exception other than EBillingError
 * becomes "Account wire encryption failed". Key texts along the way live in TSecret, so they are
 * zeroed when the lambda returns or throws.
 */
#include "gateway/netfee/uBillingEnvelope.h"

#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/netfee/uBillingErrors.h"

namespace {

constexpr size_t kMaxPayloadChars = 8192;
// Base64 length of kMaxAesOutput: 1 048 608 bytes are 349 536 groups of three, each written as
// four characters, which gives 1 398 144.
constexpr size_t kMaxEnvelopeBodyChars = 1398144;
constexpr size_t kMaxEncryptKeyChars = 1024;
constexpr size_t kAesKeyBytes = 32;
constexpr size_t kMaxAesInput = 1048576;
constexpr size_t kMaxAesOutput = 1048608;
// Bounds both RSA input and output, and 512 bytes is the block size of a 4096-bit key.
constexpr size_t kMaxRsaBytes = 512;
constexpr std::string_view kKeyAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A string that is zeroed when it goes out of scope.
struct TSecret {
  std::string Text;
  // Zeroes the characters before the string releases its buffer, so a key text does not stay in
  // freed memory.
  ~TSecret() { SecureZero(Text.data(), Text.size()); }
};

void Require(bool ok, const char* message) {
  if (!ok) throw EBillingError(message);
}

bool InRange(size_t size, size_t low, size_t high) { return size >= low && size <= high; }

std::string AesKeyText() {
  unsigned char random[kAesKeyBytes];
  RandomBytes(random, sizeof random);
  std::string key(kAesKeyBytes, '\0');
  // Each random byte picks a character by remainder: byte 200 gives 200 % 62 = 14, the letter 'o'.
  // Because every character is one ASCII byte, the 32 characters are used directly as the 32-byte
  // AES-256 key.
  for (size_t i = 0; i < kAesKeyBytes; ++i) key[i] = kKeyAlphabet[random[i] % kKeyAlphabet.size()];
  // The raw bytes determine the key, so they are wiped as well.
  SecureZero(random, sizeof random);
  return key;
}

std::string Aes(std::string_view key, std::string_view input, bool encrypt) {
  Require(key.size() == kAesKeyBytes && InRange(input.size(), 1, kMaxAesInput), "Account AES input refused");
  std::string output = encrypt ? Aes256EcbEncrypt(key, input) : Aes256EcbDecrypt(key, input);
  // An empty or oversized result is zeroed before the throw, so no partial plain text is left
  // behind.
  if (!InRange(output.size(), 1, kMaxAesOutput)) {
    SecureZero(output.data(), output.size());
    throw EBillingError("Account AES result refused");
  }
  return output;
}

std::string Rsa(const TRsaKey& key, std::string_view input, bool encrypt) {
  Require(InRange(input.size(), 1, kMaxRsaBytes), "Account RSA input refused");
  std::string output = encrypt ? key.EncryptPkcs1(input) : key.DecryptPkcs1(input);
  if (!InRange(output.size(), 1, kMaxRsaBytes)) {
    SecureZero(output.data(), output.size());
    throw EBillingError("Account RSA result refused");
  }
  return output;
}

// Runs `step`, turning any failure of the cryptographic provider into the one text.
template <typename TStep>
auto Sealed(TStep step) {
  try {
    return step();
  } catch (const EBillingError&) {
    throw;
  } catch (const std::exception&) {
    throw EBillingError("Account wire encryption failed");
  }
}

TRsaKey KeyOrNone(std::string_view text, TRsaKey (*parse)(std::string_view)) {
  // A blank text, or one the parser rejects, yields a default key instead of an exception, so
  // construction never fails on key parsing.
  if (Trim(text).empty()) return {};
  try {
    return parse(text);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

TBillingEnvelope TBillingEnvelope::FromKeyTexts(std::string_view publicKey, std::string_view privateKey) {
  return TBillingEnvelope(KeyOrNone(publicKey, &TRsaKey::ParsePublic), KeyOrNone(privateKey, &TRsaKey::ParsePrivate));
}

std::string TBillingEnvelope::EncryptLoginPayload(std::string_view json, std::string& encryptKey) const {
  Require(InRange(CharCount(json), 1, kMaxPayloadChars), "Account login payload refused");
  return Sealed([&] {
    TSecret key{AesKeyText()};
    TSecret keyText{Base64Encode(key.Text)};
    const std::string body = Base64Encode(Aes(key.Text, json, true));
    // The RSA input is the Base64 text of the key (32 bytes become 44 characters). `encryptKey` is
    // written only after the body has been encrypted.
    encryptKey = Base64Encode(Rsa(FPublicKey, keyText.Text, true));
    return body;
  });
}

std::string TBillingEnvelope::DecryptEnvelope(std::string_view body, std::string_view encryptKey) const {
  Require(CharCount(body) <= kMaxEnvelopeBodyChars && InRange(CharCount(encryptKey), 1, kMaxEncryptKeyChars),
          "Account response envelope refused");
  return Sealed([&] {
    // Reverses the sealing steps: the header opens to the key's Base64 text, which decodes to the
    // raw key; Aes then rejects it unless it is 32 bytes.
    TSecret keyText{Rsa(FPrivateKey, Base64Decode(encryptKey), false)};
    TSecret key{Base64Decode(keyText.Text)};
    return Aes(key.Text, Base64Decode(body), false);
  });
}
