/*
 * Builds signed update packages for tests. TTestSigningKey keeps only a 32-byte Ed25519 seed, read
 * from the fixture PEM or drawn from RandomBytes, and rebuilds the OpenSSL key from it for each
 * signature. TTestPackage collects entries, starting with manifest.json. Write calls Texts, which
 * hashes the listed entries into a file list, hashes that list into the manifest, and signs the
 * manifest, with an Edit hook between the stages so a test can alter exactly one piece. Write then
 * stores the three texts and every entry in a ZIP through libzip.
 */
#include "tests/support/uUpdatePackage.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/uCrypto.h"

namespace {

using TPkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Any 32 bytes are a valid Ed25519 seed; OpenSSL returns null for other lengths, which becomes an
// exception here.
TPkey KeyFromSeed(const std::string& seed) {
  TPkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                         seed.size()),
            &EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot make an Ed25519 key");
  return key;
}

// Both raw readers pass a 32-byte buffer and throw unless OpenSSL reports exactly 32 bytes back,
// the fixed Ed25519 seed and public key size.
std::string RawPrivate(EVP_PKEY* key) {
  std::string seed(32, '\0');
  size_t length = seed.size();
  if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(seed.data()), &length) != 1 || length != 32)
    throw std::runtime_error("cannot read the Ed25519 private key");
  return seed;
}

std::string RawPublic(EVP_PKEY* key) {
  std::string bytes(32, '\0');
  size_t length = bytes.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(bytes.data()), &length) != 1 || length != 32)
    throw std::runtime_error("cannot read the Ed25519 public key");
  return bytes;
}

// Streams the file in 1 MiB (1 << 20) chunks so large SourceFile entries are never held whole, and
// reports the byte count through `size`.
std::string FileSha256Hex(const std::filesystem::path& path, uint64_t& size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  TSha256 hash;
  std::vector<char> buffer(1 << 20);
  size = 0;
  // The last read hits end of file and leaves a short gcount, which is still hashed before the
  // loop ends. For a 2.5 MiB file the reads give 1048576, 1048576 and 524288 bytes, so size is
  // 2621440.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<size_t>(in.gcount());
    hash.Update(buffer.data(), got);
    size += got;
  }
  return hash.FinalHex();
}

}  // namespace

TTestSigningKey TTestSigningKey::Fixture() {
  const std::string path = std::string(ORVANE_TEST_FIXTURES) + "/release-test-key.pem";
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "r"), &fclose);
  if (!file) throw std::runtime_error("missing " + path);
  TPkey key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot read " + path);
  TTestSigningKey result;
  result.FPrivate = RawPrivate(key.get());
  result.FPublic.PublicKey = RawPublic(key.get());
  // The key id is the first 16 hex digits, 8 bytes, of the SHA-256 of the raw public key.
  result.FPublic.KeyId = Sha256Hex(result.FPublic.PublicKey).substr(0, 16);
  return result;
}

TTestSigningKey TTestSigningKey::Generate() {
  TTestSigningKey result;
  result.FPrivate.resize(32);
  // Random bytes serve directly as the seed, so no build trusts the resulting public key.
  RandomBytes(result.FPrivate.data(), result.FPrivate.size());
  result.FPublic.PublicKey = RawPublic(KeyFromSeed(result.FPrivate).get());
  result.FPublic.KeyId = Sha256Hex(result.FPublic.PublicKey).substr(0, 16);
  return result;
}

std::string TTestSigningKey::Sign(std::string_view message) const {
  // The key is rebuilt from the seed on each call, so the object holds nothing but strings.
  TPkey key = KeyFromSeed(FPrivate);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 signatures are always 64 bytes, so the buffer is sized up front. A null digest is what
  // EVP_DigestSignInit requires for Ed25519's one-shot signing.
  std::string signature(64, '\0');
  size_t length = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  return signature;
}

std::string TTestSigningKey::KeyText() const {
  // Gives "ed25519 ", the 16-digit key id, a space, then the 32-byte public key in Base64, which
  // is 44 characters.
  return "ed25519 " + FPublic.KeyId + " " + Base64Encode(FPublic.PublicKey);
}

TTestPackage::TTestPackage(std::string component, std::string version, int64_t versionCode)
    : FComponent(std::move(component)), FVersion(std::move(version)), FVersionCode(versionCode) {
  TJsonValue manifest = TJsonValue::Object();
  manifest.Add("component", TJsonValue::String(FComponent));
  manifest.Add("version", TJsonValue::String(FVersion));
  manifest.Add("version_code", TJsonValue::Int(FVersionCode));
  // manifest.json becomes an ordinary first entry, so it is listed, hashed and zipped like any
  // other file.
  Add("manifest.json", WriteJson(manifest));
}

TTestPackage& TTestPackage::Add(std::string name, std::string content) {
  TPackageEntry entry;
  entry.Name = std::move(name);
  entry.Content = std::move(content);
  return AddEntry(std::move(entry));
}

TTestPackage& TTestPackage::AddEntry(TPackageEntry entry) {
  FEntries.push_back(std::move(entry));
  return *this;
}

TTestPackage& TTestPackage::SetComponentManifest(std::string json) {
  // Every entry with that name is replaced. After Remove("manifest.json") this does nothing.
  for (auto& entry : FEntries)
    if (entry.Name == "manifest.json") entry.Content = std::move(json);
  return *this;
}

TTestPackage& TTestPackage::Remove(std::string_view name) {
  std::erase_if(FEntries, [&](const TPackageEntry& entry) { return entry.Name == name; });
  return *this;
}

TPackageTexts TTestPackage::Texts() const {
  TJsonValue files = TJsonValue::Object();
  for (const auto& entry : FEntries) {
    // Unlisted entries are still written to the ZIP by Write; they only lack a file-list record.
    if (!entry.Listed) continue;
    uint64_t size = entry.Content.size();
    // Size starts as the content length; for a SourceFile entry FileSha256Hex overwrites it with
    // the file's length.
    const std::string sha = entry.SourceFile.empty() ? Sha256Hex(entry.Content) : FileSha256Hex(entry.SourceFile, size);
    TJsonValue item = TJsonValue::Object();
    item.Add("sha256", TJsonValue::String(sha));
    item.Add("size", TJsonValue::Int(static_cast<int64_t>(size)));
    files.Add(entry.Name, std::move(item));
  }
  TJsonValue fileList = TJsonValue::Object();
  fileList.Add("files", std::move(files));

  // The hook runs before the list is serialised, so files_sha256, the file count and the signature
  // all cover the edited list.
  if (EditFileList) EditFileList(fileList);
  TPackageTexts texts;
  texts.FileList = WriteJson(fileList);
  TJsonValue manifest = TJsonValue::Object();
  manifest.Add("format", TJsonValue::String("vxna-component-package-1"));
  manifest.Add("component", TJsonValue::String(FComponent));
  manifest.Add("version", TJsonValue::String(FVersion));
  manifest.Add("version_code", TJsonValue::Int(FVersionCode));
  // The manifest binds the file list by hashing its exact serialised text.
  manifest.Add("files_sha256", TJsonValue::String(Sha256Hex(texts.FileList)));
  const TJsonValue* listed = fileList.GetObject("files");
  // Counts the members of "files" after the hook; 0 if the hook removed "files".
  manifest.Add("files", TJsonValue::Int(listed ? static_cast<int64_t>(listed->Members().size()) : 0));
  if (EditManifest) EditManifest(manifest);
  texts.SignedManifest = WriteJson(manifest);

  TJsonValue signature = TJsonValue::Object();
  signature.Add("alg", TJsonValue::String("ed25519"));
  signature.Add("key", TJsonValue::String(Key.Public().KeyId));
  // Signs the exact bytes of SignedManifest, so EditSignature and AfterSigning can change what is
  // written without the signature following.
  signature.Add("sig", TJsonValue::String(Base64Encode(Key.Sign(texts.SignedManifest))));
  if (EditSignature) EditSignature(signature);
  texts.Signature = WriteJson(signature);
  // Runs last: any change here is covered by neither the signature nor files_sha256.
  if (AfterSigning) AfterSigning(texts);
  return texts;
}

void TTestPackage::Write(const std::filesystem::path& zipPath, bool store) const {
  const TPackageTexts texts = Texts();
  int error = 0;
  // ZIP_TRUNCATE replaces any archive already at the path.
  zip_t* zip = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("cannot create " + zipPath.string());
  auto add = [&](const std::string& name, const std::string* content, const std::filesystem::path& file) {
    // zip_source_buffer with freep 0 does not own the data, so texts and FEntries must outlive
    // zip_close; both do.
    zip_source_t* source = content != nullptr ? zip_source_buffer(zip, content->data(), content->size(), 0)
                                              : zip_source_file(zip, file.c_str(), 0, -1);
    const zip_int64_t index = source ? zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    // If zip_file_add fails, the source is still ours to free. The archive is discarded so no
    // partial ZIP is written before throwing.
    if (index < 0) {
      if (source) zip_source_free(source);
      const std::string why = zip_strerror(zip);
      zip_discard(zip);
      throw std::runtime_error("cannot add " + name + ": " + why);
    }
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    return static_cast<zip_uint64_t>(index);
  };
  // Archive order: signed manifest, signature (left out when Unsigned), file list, then the
  // entries in the order they were added.
  add("update-manifest.json", &texts.SignedManifest, {});
  if (!Unsigned) add("update-manifest.sig", &texts.Signature, {});
  add("update-files.json", &texts.FileList, {});
  for (const auto& entry : FEntries) {
    const zip_uint64_t index = add(entry.Name, entry.SourceFile.empty() ? &entry.Content : nullptr, entry.SourceFile);
    if (entry.SymbolicLink)
      zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  // zip_close does the actual writing. On failure the handle is still open, so it is discarded
  // after the message is read.
  if (zip_close(zip) != 0) {
    const std::string why = zip_strerror(zip);
    zip_discard(zip);
    throw std::runtime_error("cannot write " + zipPath.string() + ": " + why);
  }
}
