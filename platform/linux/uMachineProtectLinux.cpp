/*
 * Seals and opens data with AES-256-GCM under a 32-byte key kept in the file machine-key inside
 * the configured key directory. Protect loads the key, creating it on first use, and Seal writes
 * kMagic, a random 12-byte nonce, the ciphertext and a 16-byte tag. Unprotect only reads an
 * existing key, and Open reverses that layout. The caller's entropy is bound as associated data,
 * so opening needs the same entropy and the same key file. Key copies live in TKeyBytes and are
 * wiped when they leave scope.
 */
#include <openssl/evp.h>

#include <memory>
#include <system_error>

#include "core/uCrypto.h"
#include "core/uText.h"
#include "platform/uFiles.h"
#include "platform/uMachineProtect.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "OMP1";
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr const char* kKeyFileName = "machine-key";

struct TCipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using TCipher = std::unique_ptr<EVP_CIPHER_CTX, TCipherFree>;

// Wipes the key copy when it goes out of scope.
struct TKeyBytes {
  std::string Bytes;
  ~TKeyBytes() { SecureZero(Bytes.data(), Bytes.size()); }
  const unsigned char* Data() const { return reinterpret_cast<const unsigned char*>(Bytes.data()); }
};

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* Bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Initialises in two steps because the nonce length must be set on the GCM context before the key
// and nonce are applied. Any OpenSSL failure throws ECryptoError, and the unique_ptr frees the
// context.
TCipher NewCipher(bool encrypt, const TKeyBytes& key, std::string_view nonce) {
  TCipher context(EVP_CIPHER_CTX_new());
  if (!context) throw ECryptoError("EVP_CIPHER_CTX_new failed");
  const int ok = encrypt ? EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                         : EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (ok != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
    throw ECryptoError("AES-256-GCM set-up failed");
  const int keyed = encrypt ? EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.Data(), Bytes(nonce))
                            : EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.Data(), Bytes(nonce));
  if (keyed != 1) throw ECryptoError("AES-256-GCM key set-up failed");
  return context;
}

// GCM adds no padding, so 5 plain bytes give 4 + 12 + 5 + 16 = 37 sealed bytes. A fresh random
// nonce on each call keeps two seals of the same text different.
std::string Seal(const TKeyBytes& key, std::string_view plain, std::string_view label) {
  std::string nonce(kNonceBytes, '\0');
  RandomBytes(nonce.data(), nonce.size());
  TCipher context = NewCipher(true, key, nonce);
  int length = 0;
  // The label goes in as associated data only (null output), so it is authenticated but not
  // stored. Open must be given the same label.
  if (EVP_EncryptUpdate(context.get(), nullptr, &length, Bytes(label), static_cast<int>(label.size())) != 1)
    throw ECryptoError("AES-256-GCM associated data failed");
  std::string cipher(plain.size() + kTagBytes, '\0');
  if (EVP_EncryptUpdate(context.get(), Bytes(cipher), &length, Bytes(plain), static_cast<int>(plain.size())) != 1)
    throw ECryptoError("AES-256-GCM encryption failed");
  int tail = 0;
  // Adds tail so the final length is exact; the tag can be read only after this call.
  if (EVP_EncryptFinal_ex(context.get(), Bytes(cipher) + length, &tail) != 1)
    throw ECryptoError("AES-256-GCM encryption failed");
  cipher.resize(static_cast<size_t>(length + tail));
  std::string tag(kTagBytes, '\0');
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) != 1)
    throw ECryptoError("AES-256-GCM tag failed");
  return std::string(kMagic) + nonce + cipher + tag;
}

std::string Open(const TKeyBytes& key, std::string_view sealed, std::string_view label) {
  // Input shorter than magic, nonce and tag together (32 bytes), or with another prefix, is
  // rejected before any key work.
  if (sealed.size() < kMagic.size() + kNonceBytes + kTagBytes || sealed.substr(0, kMagic.size()) != kMagic)
    throw EMachineProtectError("not machine-protected data");
  sealed.remove_prefix(kMagic.size());
  const std::string_view nonce = sealed.substr(0, kNonceBytes);
  const std::string_view tag = sealed.substr(sealed.size() - kTagBytes);
  const std::string_view cipher = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  TCipher context = NewCipher(false, key, nonce);
  int length = 0;
  if (EVP_DecryptUpdate(context.get(), nullptr, &length, Bytes(label), static_cast<int>(label.size())) != 1)
    throw EMachineProtectError("associated data refused");
  std::string plain(cipher.size() + kTagBytes, '\0');
  if (EVP_DecryptUpdate(context.get(), Bytes(plain), &length, Bytes(cipher), static_cast<int>(cipher.size())) != 1)
    throw EMachineProtectError("decryption failed");
  std::string expectedTag(tag);
  // The expected tag must be set before DecryptFinal, because that is where it is checked.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, expectedTag.data()) != 1)
    throw EMachineProtectError("tag refused");
  int tail = 0;
  // A wrong key, a different label or any changed byte fails here. The unverified plaintext is
  // wiped before the throw.
  if (EVP_DecryptFinal_ex(context.get(), Bytes(plain) + length, &tail) != 1) {
    SecureZero(plain.data(), plain.size());
    throw EMachineProtectError("data was not sealed on this machine or was changed");
  }
  plain.resize(static_cast<size_t>(length + tail));
  return plain;
}

// The bytes move into TKeyBytes first, so they are wiped even when the size check throws. A key
// file of any length other than 32 bytes counts as damaged.
TKeyBytes CheckedKey(std::string bytes, const fs::path& file) {
  TKeyBytes key{std::move(bytes)};
  if (key.Bytes.size() != kKeyBytes) throw EMachineProtectError("machine key damaged: " + file.string());
  return key;
}

// Places a fresh key file only where none exists: the key is written completely under a
// temporary name and then hard-linked to its final name, which fails when another process
// was first. Never replaces an existing key, which would orphan everything sealed with it.
void CreateKeyFileOnce(const fs::path& keyFile) {
  TKeyBytes fresh{std::string(kKeyBytes, '\0')};
  RandomBytes(fresh.Bytes.data(), fresh.Bytes.size());
  const fs::path temporary = keyFile.string() + ".new-" + NewGuidHex();
  PublishFileAtomic(temporary, fresh.Bytes, /*ownerOnly=*/true);
  std::error_code linkError;
  // file_exists means another process placed its key first. That counts as success, and the caller
  // then reads the winner's key. The temporary file is removed in both cases.
  fs::create_hard_link(temporary, keyFile, linkError);
  std::error_code ignored;
  fs::remove(temporary, ignored);
  if (linkError && linkError != std::errc::file_exists)
    throw EOSError("create " + keyFile.string() + ": " + linkError.message());
}

}  // namespace

TMachineProtect::TMachineProtect(TMachineProtectPaths paths) : FPaths(std::move(paths)) {}

fs::path TMachineProtect::KeyFile() const { return FPaths.KeyDirectory / kKeyFileName; }

std::string TMachineProtect::LoadOrCreateKey() const {
  const fs::path keyFile = KeyFile();
  // After creation the file is read again instead of returning the fresh bytes. This way every
  // process that raced ends up with the one key that was linked.
  if (auto existing = ReadWholeFile(keyFile)) return std::move(*existing);
  CreateOwnerOnlyDirectory(FPaths.KeyDirectory);
  CreateKeyFileOnce(keyFile);
  auto created = ReadWholeFile(keyFile);
  if (!created) throw EOSError("machine key vanished: " + keyFile.string());
  return std::move(*created);
}

std::string TMachineProtect::Protect(std::string_view plain, std::string_view entropy) const {
  const TKeyBytes key = CheckedKey(LoadOrCreateKey(), KeyFile());
  return Seal(key, plain, entropy);
}

std::string TMachineProtect::Unprotect(std::string_view sealed, std::string_view entropy) const {
  // Never creates a key: without one, nothing can have been sealed here.
  auto bytes = ReadWholeFile(KeyFile());
  if (!bytes) throw EMachineProtectError("no machine key on this machine");
  const TKeyBytes key = CheckedKey(std::move(*bytes), KeyFile());
  return Open(key, sealed, entropy);
}

// Returns the trimmed, lower-cased content of the machine id file. It returns an empty string when
// the file is absent or any exception occurs.
std::string TMachineProtect::MachineGuid() const {
  try {
    const auto content = ReadWholeFile(FPaths.MachineIdFile);
    return content ? LowerAscii(Trim(*content)) : std::string();
  } catch (const std::exception&) {
    return {};
  }
}
