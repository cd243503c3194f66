#pragma once
// Complete verification of a signed update package before it is staged or offered on the
// LAN. A package is a ZIP holding:
//   "update-manifest.json"  the signed manifest {"format":"vxna-component-package-1",
//                           "component","version","version_code","files_sha256","files"}
//   "update-manifest.sig"   {"alg":"ed25519","key":<key id>,"sig":<Base64 signature over
//                           the exact bytes of update-manifest.json>}
//   "update-files.json"     {"files":{<entry name>:{"sha256","size"},...}}: every other entry
//   "manifest.json"         the component's own manifest, listed like every other file
// Verification stops at the first failure and reports it as a text for the café staff:
// failures are results, not exceptions.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/updates/uReleaseKeys.h"
#include "platform/uFileSystem.h"

inline constexpr const char* kSignedManifestEntry = "update-manifest.json";
inline constexpr const char* kSignatureEntry = "update-manifest.sig";
inline constexpr const char* kFileListEntry = "update-files.json";
inline constexpr const char* kComponentManifestEntry = "manifest.json";
inline constexpr const char* kPackageFormat = "vxna-component-package-1";

// One file of a verified package, as its signed file list names it.
struct TPackageFile {
  std::string Name;  // the entry name, exactly as in the ZIP
  uint64_t Size = 0;
  std::string Sha256;  // lower-case hex
};

struct TPackageVerdict {
  std::string Error;                // empty when the package is good
  std::string KeyId;                // the key that signed it (when good)
  std::string Version;              // the signed manifest's "version" (when good)
  std::vector<TPackageFile> Files;  // the signed file list in its order (when good)
  bool Ok() const { return Error.empty(); }
};

// False for a name with a backslash or ":", a leading "/", or an empty, "." or ".."
// segment between "/" separators: such a name could leave the folder it is unpacked into.
bool IsSafePackageEntryName(std::string_view name);

// Verifies the ZIP at `zipPath` as a package of `component` (case ignored) with the version
// code `versionCode`, signed by one of `keys`. File contents are hashed in 1 MiB chunks, so
// memory stays small whatever the package size. Raises only when the one-time Ed25519
// self-check fails (ECryptoError) or memory runs out.
TPackageVerdict VerifyPackage(const std::filesystem::path& zipPath, std::string_view component, int64_t versionCode,
                              const std::vector<TReleaseKey>& keys);

// VerifyPackage with every exception turned into the error "核对出错：" + message. On
// failure the ZIP is deleted unless `keepOnFailure` (a failed deletion is ignored).
TPackageVerdict VerifyPackageFile(const std::filesystem::path& zipPath, std::string_view component, int64_t versionCode,
                                  const std::vector<TReleaseKey>& keys, bool keepOnFailure,
                                  TFileSystem& fs = DefaultFileSystem());
