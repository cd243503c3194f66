#include "gateway/edge/uEdgeNamespace.h"

#include <algorithm>
#include <array>
#include <memory>

#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/edge/uEdgeSqlite.h"
#include "platform/uFiles.h"
#include "platform/uNamedLock.h"

namespace fs = std::filesystem;
using TEntryKind = TFileSystem::TEntryKind;

namespace {

constexpr size_t kMaxMarkerBytes = 64;
constexpr const char* kDedicatedDirectory = "Edge cache requires a local dedicated directory";

// The files a namespace folder may hold and still be deleted when abandoned; the database
// files come first, the marker last, in the order they are removed.
constexpr std::array<const char*, 5> kRemovableFiles = {"read-model.db", "read-model.db-wal", "read-model.db-shm",
                                                        "read-model.db-journal", kEdgeMarkerName};

bool IsNamespaceName(const std::string& name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The root as one spelling: absolute, normalised, without a trailing separator.
fs::path NormalizeRoot(const fs::path& root) {
  fs::path normal = fs::absolute(root).lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

// A folder that another gateway made: a real folder (no link) with the exact marker file.
// One that cannot be read is not recognised (and so left alone).
bool IsNamespaceFolder(const fs::path& folder, TFileSystem& fs) {
  try {
    if (fs.EntryKind(folder) != TEntryKind::Folder) return false;
    const fs::path marker = folder / kEdgeMarkerName;
    if (fs.EntryKind(marker) != TEntryKind::File) return false;
    const auto size = fs.FileSize(marker);
    if (!size || *size > kMaxMarkerBytes) return false;
    return fs.ReadFile(marker) == std::string(kEdgeMarkerText);
  } catch (const EOSError&) {
    return false;
  }
}

// True when the folder holds only the database files and the marker, all plain files.
bool HoldsOnlyRemovableFiles(const fs::path& folder, TFileSystem& fs) {
  for (const std::string& entry : fs.ListFolder(folder)) {
    const bool known = std::find(kRemovableFiles.begin(), kRemovableFiles.end(), entry) != kRemovableFiles.end();
    if (!known || fs.EntryKind(folder / entry) != TEntryKind::File) return false;
  }
  return true;
}

// Deletes another gateway's namespace when nobody holds its database lease and it holds
// nothing else; true when the folder still counts as in use.
bool ReleaseAbandoned(const fs::path& folder, TFileSystem& fs) {
  try {
    TNamedLock probe(TEdgeSqlite::DatabaseLeaseName(folder / kEdgeDatabaseName));
    if (!probe.TryAcquire()) return true;  // a running gateway owns it
    if (!HoldsOnlyRemovableFiles(folder, fs)) return true;
    for (const char* file : kRemovableFiles) fs.Remove(folder / file);
    fs.RemoveFolder(folder);
    return false;
  } catch (const EOSError&) {
    return true;  // what cannot be probed or deleted stays and keeps its place
  }
}

}  // namespace

std::string EdgeNamespaceName(const std::string& serverUrl, const std::string& netBarId,
                              const std::string& backendClientSecret) {
  return Sha256Hex(serverUrl + "|" + netBarId + "|" + backendClientSecret);
}

bool IsUncPath(const std::string& path) {
  const std::string slashed = ReplaceAll(path, "\\", "/");
  return slashed.starts_with("//");
}

fs::path PrepareEdgeNamespace(const fs::path& rootPath, const std::string& name, TFileSystem& fs) {
  if (IsUncPath(rootPath.string()) || !IsNamespaceName(name)) throw EEdgeError(kDedicatedDirectory);
  const fs::path root = NormalizeRoot(rootPath);
  if (!fs.IsOnLocalDisk(root)) throw EEdgeError(kDedicatedDirectory);
  fs.CreateFolder(root, /*ownerOnly=*/false);

  const std::vector<std::string> entries = fs.ListFolder(root);
  if (entries.size() > kEdgeMaxRootEntries) throw EEdgeError("Edge namespace directory budget");

  // Our own namespace takes one place, whether it exists already or is about to.
  size_t inUse = 1;
  for (const std::string& entry : entries) {
    if (entry == name || !IsNamespaceName(entry)) continue;
    const fs::path folder = root / entry;
    if (IsNamespaceFolder(folder, fs) && ReleaseAbandoned(folder, fs)) ++inUse;
  }
  if (inUse > kEdgeMaxNamespaces) throw EEdgeError("Edge concurrent namespace disk budget");

  const fs::path own = root / name;
  fs.CreateFolder(own, /*ownerOnly=*/true);
  const fs::path marker = own / kEdgeMarkerName;
  RemovePublicationLeftovers(marker, fs);
  if (fs.ReadFile(marker) != std::string(kEdgeMarkerText)) PublishFileAtomic(marker, kEdgeMarkerText, true, fs);
  return own;
}
