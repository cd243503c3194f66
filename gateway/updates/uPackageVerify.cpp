/*
 * Checks an update package ZIP in a fixed order and reports the first failure as text instead of
 * throwing. VerifyPackage runs a one-shot TVerifier. It indexes file entries by lower-cased name
 * in FEntries, reads the three signature files under size bounds, verifies the Ed25519 signature
 * over the signed manifest's exact bytes, and matches that manifest to the expected component,
 * version code and file-list hash. It then hashes every listed file. Listed files and signature
 * files are removed from FEntries, so any entry left over is an unlisted file and fails the
 * package. manifest.json is compared with the signed manifest last.
 */
#include "gateway/updates/uPackageVerify.h"

#include <map>
#include <optional>
#include <vector>

#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "gateway/updates/uPackageZip.h"

namespace {

// Each bound applies twice: to the size the ZIP directory states, and again to the bytes actually
// read.
constexpr uint64_t kSignedManifestLimit = 65536;
constexpr uint64_t kSignatureLimit = 4096;
// The file list is read whole before anything is verified; this bound keeps an unsigned
// archive from making the gateway allocate what its directory claims.
constexpr uint64_t kFileListLimit = 16 * 1024 * 1024;
// A manifest.json above this size is left unparsed, which ends in the inconsistency error rather
// than a size error.
constexpr uint64_t kComponentManifestLimit = 1024 * 1024;
constexpr size_t kHashChunk = 1024 * 1024;

// The files that carry the signature. A signed file list may not name them, and they are erased
// from FEntries before leftovers are counted.
const char* const kSignatureFiles[] = {kSignatureEntry, kSignedManifestEntry, kFileListEntry};

bool IsSignatureFile(std::string_view name) {
  for (const char* file : kSignatureFiles)
    if (name == file) return true;
  return false;
}

// Index is the entry's position in the ZIP, so later reads address it directly; Name keeps the
// original letter case for messages and for the exact-case comparison in CheckFiles.
struct TEntryRef {
  std::string Name;  // exactly as in the ZIP
  uint64_t Index = 0;
};

// Entries by lower-cased name: letter case never tells two package files apart.
using TEntrySet = std::map<std::string, TEntryRef, std::less<>>;

// Anything that is not a JSON object counts as unparseable. The file list passes refuseDuplicates,
// so a list naming the same file twice is refused as malformed.
std::optional<TJsonValue> ParseObject(std::string_view text, bool refuseDuplicates = false) {
  TJsonParseOptions options;
  options.AllowByteOrderMark = true;
  options.RefuseDuplicates = refuseDuplicates;
  auto value = TryParseJson(text, options);
  if (!value || !value->IsObject()) return std::nullopt;
  return value;
}

// A missing member yields `absent`: callers pass -1, so a manifest without "version_code" fails
// against a positive FCode such as 42.
int64_t IntOr(const TJsonValue& object, std::string_view name, int64_t absent) {
  if (object.Find(name) == nullptr) return absent;
  // Present but not an integer: a value no expected code can equal.
  return object.GetInt64(name).value_or(INT64_MIN);
}

// Single use: CollectEntries fills FEntries and CheckFiles and Check drain it, so one object
// serves exactly one Run.
class TVerifier {
 public:
  TVerifier(const std::filesystem::path& zipPath, std::string_view component, int64_t versionCode,
            const std::vector<TReleaseKey>& keys)
      : FPath(zipPath), FComponent(component), FCode(versionCode), FKeys(keys) {}

  TPackageVerdict Run() {
    TPackageVerdict verdict;
    // Check returns "" on success and fills the verdict as it goes; KeyId is set in the signature
    // step and Version near the end.
    verdict.Error = Check(verdict);
    // Clears what earlier steps filled, so a package that fails late reports no key, version or
    // partial file list.
    if (!verdict.Ok()) {
      verdict.KeyId.clear();
      verdict.Version.clear();
      verdict.Files.clear();
    }
    return verdict;
  }

 private:
  std::string Check(TPackageVerdict& verdict) {
    std::error_code error;
    // Uses the error_code overload, so a missing path and a failed status query give the same
    // message without throwing.
    if (!std::filesystem::is_regular_file(FPath, error)) return "更新包文件不存在";
    std::optional<TPackageZip> zip;
    try {
      zip.emplace(FPath);
    } catch (const EPackageZipError& e) {
      return std::string("更新包打不开：") + e.what();
    }
    if (auto failure = CollectEntries(*zip)) return *failure;

    // FEntries keys are lower-cased, so an entry stored as "Update-Manifest.json" also satisfies
    // these lookups.
    for (const char* file : kSignatureFiles)
      if (!FEntries.count(file)) return "更新包没有签名，请用发布脚本或“签名打包工具”重新打包后上传";

    std::string manifestText, signatureText, fileListText;
    try {
      const TEntryRef& manifest = FEntries.at(kSignedManifestEntry);
      const TEntryRef& signature = FEntries.at(kSignatureEntry);
      const TEntryRef& fileList = FEntries.at(kFileListEntry);
      // Stated sizes are tested before any read, so an oversized entry is refused without being
      // decompressed.
      if (zip->Size(manifest.Index) > kSignedManifestLimit || zip->Size(signature.Index) > kSignatureLimit ||
          zip->Size(fileList.Index) > kFileListLimit)
        return "签名文件过大";
      manifestText = zip->Read(manifest.Index, kSignedManifestLimit);
      signatureText = zip->Read(signature.Index, kSignatureLimit);
      fileListText = zip->Read(fileList.Index, kFileListLimit);
    } catch (const EPackageZipError& e) {
      return std::string("更新包打不开：") + e.what();
    }

    // The signature is checked over the raw manifest text; the manifest is parsed only afterwards,
    // so the bytes that were signed are the bytes that get interpreted.
    if (auto failure = CheckSignature(signatureText, manifestText, verdict)) return *failure;
    auto manifest = ParseObject(manifestText);
    // CheckSignedManifest refuses a nullopt manifest, which makes the dereference on the next line
    // valid.
    if (auto failure = CheckSignedManifest(manifest, fileListText)) return *failure;
    // A missing "files" count becomes -1, which no member count can equal, so CheckFiles fails
    // with the count error.
    if (auto failure = CheckFiles(*zip, fileListText, manifest->GetInt64("files").value_or(-1), verdict))
      return *failure;
    for (const char* file : kSignatureFiles) FEntries.erase(file);
    // Listed files were erased by CheckFiles, so any remaining key is unlisted; the reported one
    // is the first in lower-cased order, shown with its stored name.
    if (!FEntries.empty()) return "包里有清单外的文件：" + FEntries.begin()->second.Name;
    // Recorded before the last check; Run clears it again if manifest.json turns out inconsistent.
    verdict.Version = manifest->GetString("version").value_or("");
    return CheckComponentManifest(*zip, *manifest).value_or("");
  }

  // Entries whose names end in "/" are directories and are skipped, as are empty names. Two names
  // differing only in case, e.g. "Lib/A.dll" and "lib/a.dll", fail here as duplicates.
  std::optional<std::string> CollectEntries(const TPackageZip& zip) {
    try {
      for (uint64_t i = 0; i < zip.Count(); ++i) {
        std::string name = zip.Name(i);
        if (name.empty() || name.back() == '/') continue;
        if (!IsSafePackageEntryName(name)) return "更新包含不安全的路径：" + name;
        std::string key = LowerAscii(name);
        if (FEntries.count(key)) return "更新包有重复（或大小写重复）的文件：" + name;
        FEntries.emplace(std::move(key), TEntryRef{std::move(name), i});
      }
    } catch (const EPackageZipError& e) {
      return std::string("更新包打不开：") + e.what();
    }
    return std::nullopt;
  }

  std::optional<std::string> CheckSignature(std::string_view signatureText, std::string_view manifestText,
                                            TPackageVerdict& verdict) {
    auto signature = ParseObject(signatureText);
    std::string signatureBytes;
    // "alg" must be exactly "ed25519". A missing "sig" is thrown into the same catch as bad
    // Base64, so every malformed signature file yields one message.
    bool wellFormed = signature && signature->GetString("alg") == std::optional<std::string>("ed25519");
    if (wellFormed) {
      auto sig = signature->GetString("sig");
      try {
        if (!sig) throw ECryptoError("no signature");
        signatureBytes = Base64Decode(*sig);
      } catch (const ECryptoError&) {
        wellFormed = false;
      }
    }
    if (!wellFormed) return "签名格式不对";
    // Lower-cased only for the message; the comparison below ignores case anyway.
    const std::string keyId = LowerAscii(signature->GetString("key").value_or(""));
    const TReleaseKey* key = nullptr;
    for (const auto& candidate : FKeys)
      if (EqualsIgnoreCase(candidate.KeyId, keyId)) key = &candidate;
    if (key == nullptr) return "更新包不是用认可的私钥签名的（公钥编号 " + keyId + " 未登记）";
    if (!VerifyEd25519(signatureBytes, manifestText, key->PublicKey)) return "签名核对不通过，包可能被改动过";
    // The key's own id is stored, not the possibly differently cased one from the signature file.
    verdict.KeyId = key->KeyId;
    return std::nullopt;
  }

  std::optional<std::string> CheckSignedManifest(const std::optional<TJsonValue>& manifest,
                                                 std::string_view fileListText) const {
    if (!manifest) return "签名清单格式不对";
    // Compared exactly, so letter case matters for the format name, unlike the component name
    // below.
    if (manifest->GetString("format") != std::optional<std::string>(kPackageFormat)) return "不是组件更新包的签名清单";
    const std::string component = manifest->GetString("component").value_or("");
    if (!EqualsIgnoreCase(component, FComponent)) return "签名清单的组件（" + component + "）与云端下发不一致";
    if (IntOr(*manifest, "version_code", -1) != FCode) return "签名清单的版本代码与云端下发不一致";
    // The file list itself is unsigned; this hash ties its exact bytes to the signed manifest,
    // with hex compared case-insensitively.
    if (!EqualsIgnoreCase(manifest->GetString("files_sha256").value_or(""), Sha256Hex(fileListText)))
      return "文件清单与签名不符";
    return std::nullopt;
  }

  std::optional<std::string> CheckFiles(const TPackageZip& zip, std::string_view fileListText, int64_t expectedCount,
                                        TPackageVerdict& verdict) {
    auto fileList = ParseObject(fileListText, true);
    if (!fileList) return "文件清单格式不对";
    const TJsonValue* files = fileList->GetObject("files");
    // The number of list members must equal the signed manifest's "files" count; for example, a
    // count of 3 with 4 listed members is refused.
    if (files == nullptr || static_cast<int64_t>(files->Members().size()) != expectedCount) return "文件清单条目数不对";
    std::vector<char> buffer;
    for (const auto& member : files->Members()) {
      const std::string& name = member.Name;
      const auto size = member.Value.GetInt64("size");
      const auto sha256 = member.Value.GetString("sha256");
      // Each entry must be an object with a non-negative integer size and a string sha256, and it
      // may not name one of the signature files.
      if (IsSignatureFile(name) || !member.Value.IsObject() || !size || *size < 0 || !sha256)
        return "文件清单条目不对：" + name;
      auto found = FEntries.find(LowerAscii(name));
      // The lookup ignores case but the stored ZIP name must match the listed name exactly, so
      // "App.exe" listed for an entry "app.exe" is refused.
      if (found == FEntries.end() || found->second.Name != name) return "清单里的文件包里没有：" + name;
      const uint64_t index = found->second.Index;
      try {
        // Compares the directory's stated size first. The streamed byte count below compares the
        // real data as well, so the record and the content must both agree with the list.
        if (zip.Size(index) != static_cast<uint64_t>(*size)) return "文件大小与清单不符：" + name;
        TSha256 hash;
        // Hashes in 1 MiB pieces, so memory use does not grow with the entry size.
        const uint64_t streamed = zip.Stream(index, kHashChunk, [&](std::string_view piece) { hash.Update(piece); });
        if (streamed != static_cast<uint64_t>(*size) || !EqualsIgnoreCase(hash.FinalHex(), *sha256))
          return "文件内容与清单不符：" + name;
      } catch (const EPackageZipError&) {
        return "文件内容与清单不符：" + name;
      }
      // The hash is stored lower-cased, and the list's own member order is kept for the verdict.
      verdict.Files.push_back(TPackageFile{name, static_cast<uint64_t>(*size), LowerAscii(*sha256)});
      // Erasing marks the entry as accounted for; whatever is left after the loop is unlisted.
      FEntries.erase(found);
    }
    return std::nullopt;
  }

  std::optional<std::string> CheckComponentManifest(const TPackageZip& zip, const TJsonValue& signedManifest) const {
    // Looked up among all entries again: the file list step has taken the listed ones out.
    std::optional<uint64_t> index;
    // Scans the whole archive with case ignored; if several entries match, the last one is used.
    for (uint64_t i = 0; i < zip.Count(); ++i)
      if (EqualsIgnoreCase(zip.Name(i), kComponentManifestEntry)) index = i;
    if (!index) return "更新包缺少 manifest.json";
    std::optional<TJsonValue> manifest;
    try {
      // A too-large or unreadable manifest.json leaves `manifest` empty, which ends in the
      // inconsistency message below.
      if (zip.Size(*index) <= kComponentManifestLimit)
        manifest = ParseObject(zip.Read(*index, kComponentManifestLimit));
    } catch (const EPackageZipError&) {
    }
    // The defaults differ ("-" versus ""), so a manifest.json without "version" never matches,
    // even when the signed manifest has none either.
    const bool consistent =
        manifest && EqualsIgnoreCase(manifest->GetString("component").value_or(""), FComponent) &&
        manifest->GetString("version").value_or("-") == signedManifest.GetString("version").value_or("") &&
        IntOr(*manifest, "version_code", -1) == FCode;
    if (!consistent) return "manifest.json 与签名清单不一致";
    return std::nullopt;
  }

  const std::filesystem::path FPath;
  const std::string FComponent;
  const int64_t FCode;
  const std::vector<TReleaseKey>& FKeys;
  TEntrySet FEntries;
};

}  // namespace

// Works on '/' separators only, after refusing every backslash and colon, so drive letters and
// Windows separators never reach the segment check.
bool IsSafePackageEntryName(std::string_view name) {
  if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos) return false;
  if (!name.empty() && name.front() == '/') return false;
  // Walks the segments. Example: "bin/app.exe" passes, "bin//app.exe" fails on its empty middle
  // segment, "a/../b" fails on "..", and "dir/" fails on its empty last segment.
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

TPackageVerdict VerifyPackage(const std::filesystem::path& zipPath, std::string_view component, int64_t versionCode,
                              const std::vector<TReleaseKey>& keys) {
  return TVerifier(zipPath, component, versionCode, keys).Run();
}

TPackageVerdict VerifyPackageFile(const std::filesystem::path& zipPath, std::string_view component, int64_t versionCode,
                                  const std::vector<TReleaseKey>& keys, bool keepOnFailure, TFileSystem& fs) {
  TPackageVerdict verdict;
  try {
    verdict = VerifyPackage(zipPath, component, versionCode, keys);
  } catch (const std::exception& e) {
    // Starts from an empty verdict, so nothing from a partly finished run survives beside the
    // exception's message.
    verdict = TPackageVerdict{};
    verdict.Error = std::string("核对出错：") + e.what();
  }
  // Deletion runs only on failure; a good package is always kept whatever keepOnFailure says.
  if (!verdict.Ok() && !keepOnFailure) {
    try {
      fs.Remove(zipPath);
    } catch (const std::exception&) {
    }
  }
  return verdict;
}
