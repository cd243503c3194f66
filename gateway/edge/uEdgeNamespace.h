#pragma once
// The folders of the edge read projection. Every gateway configuration (cloud, store and
// secret) gets its own namespace folder under one root, named by a hash of that
// configuration, so two gateways on one machine never share a database and a gateway that
// changes its cloud or secret starts from an empty one.
//
// A namespace folder is recognised by its name (64 lower-case hex digits) and its marker
// file "edge-owned-v1" holding "edge-read-v1"; anything else under the root is left alone.
// A namespace whose database lease nobody holds is abandoned and is deleted when it holds
// nothing but the database files and the marker. At most four namespaces may be in use
// under one root at a time, and the root may hold at most 128 entries.
//
// Thread safety: the functions may be called from any thread; two gateways preparing
// namespaces under one root at the same moment are kept apart by the database leases.
#include <cstddef>
#include <filesystem>
#include <string>

#include "gateway/edge/uEdgeErrors.h"
#include "platform/uFileSystem.h"

inline constexpr const char* kEdgeMarkerName = "edge-owned-v1";
inline constexpr const char* kEdgeMarkerText = "edge-read-v1";
inline constexpr const char* kEdgeDatabaseName = "read-model.db";
inline constexpr size_t kEdgeMaxRootEntries = 128;
inline constexpr size_t kEdgeMaxNamespaces = 4;

// The namespace of a gateway configuration: the lower-case hex SHA-256 of
// serverUrl + "|" + netBarId + "|" + backendClientSecret.
std::string EdgeNamespaceName(const std::string& serverUrl, const std::string& netBarId,
                              const std::string& backendClientSecret);

// True for a path of the "//host/share" form (also written with backslashes).
bool IsUncPath(const std::string& path);

// Makes sure `root`/`name` exists as this gateway's namespace folder (owner-only, with its
// marker) and returns it. On the way, deletes abandoned namespaces under `root`. Raises
// EEdgeError "Edge cache requires a local dedicated directory" (a UNC root, a root on a
// network file system, a name that is not 64 lower-case hex digits), "Edge namespace
// directory budget" (more than 128 entries in the root), "Edge concurrent namespace disk
// budget" (four other namespaces in use), or EOSError when a folder or the marker cannot
// be written. A namespace that cannot be deleted counts as in use.
std::filesystem::path PrepareEdgeNamespace(const std::filesystem::path& root, const std::string& name,
                                           TFileSystem& fs = DefaultFileSystem());
