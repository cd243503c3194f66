#pragma once
// Strict reading of the cloud's edge pages ("edge-read-v1"): one page is one channel's
// versioned, cursor-numbered batch of entities. Every member must occur exactly once and
// have its exact JSON type and length; anything else is refused with the rule it broke, so
// the store never publishes a page it only half understood.
//
// Pure functions; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/uJson.h"
#include "gateway/edge/uEdgeErrors.h"

inline constexpr const char* kEdgeProtocol = "edge-read-v1";
inline constexpr const char* kEdgeCatalogChannel = "catalog";
inline constexpr size_t kEdgeMaxChannelChars = 160;
inline constexpr size_t kEdgeMaxPageChars = 1048576;
inline constexpr size_t kEdgeMaxBodyChars = 786432;
inline constexpr size_t kEdgeMaxEntities = 512;
inline constexpr int64_t kEdgeMaxLeaseSeconds = 30;

// The members of a page that the store applies; the entities stay in the page.
struct TEdgePage {
  int64_t TenantId = 0;
  int64_t StoreId = 0;
  std::string Epoch;
  std::string Version;  // payload version
  int64_t PreviousCursor = 0;
  int64_t Cursor = 0;
  bool Reset = false;
  int64_t LeaseSeconds = 0;
  const TJsonValue* Entities = nullptr;  // the page's "entities" array
};

// One entity as it is stored.
struct TEdgeEntity {
  std::string Kind;
  std::string Id;
  int64_t Version = 0;
  bool Deleted = false;
  std::string Body;  // the body's compact JSON text
};

// True for the kinds of the private channels: "member_orders", "member_games",
// "cashier_orders".
bool IsPrivateEdgeKind(std::string_view kind);

// Checks a page for `channel` of the store `store`, received `confirmationAgeMs` after its
// request started: sizes, every header member, the lease still running, the entities
// array (its elements are read by ReadEdgeEntity). The result points into `response`.
// Raises EEdgeError with the broken rule ("Edge page limit", "Edge store or protocol
// mismatch", "Edge channel mismatch", "Edge owner required", "Edge epoch required", "Edge
// version required", "Edge cursor reversal", "Edge incomplete snapshot is not
// publishable", "Edge lease invalid", "Edge confirmation lease expired in transit", "Edge
// entities required", "Edge entity budget", or a member reading failure).
TEdgePage ReadEdgePage(const TJsonValue& response, std::string_view channel, std::string_view store,
                       uint64_t confirmationAgeMs);

// Checks one element of "entities" for `channel`. Raises EEdgeError ("Edge entity
// invalid", "Edge body invalid", "Edge body limit", "Edge kind not permitted in channel",
// or a member reading failure).
TEdgeEntity ReadEdgeEntity(const TJsonValue& item, std::string_view channel);
