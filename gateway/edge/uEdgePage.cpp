/*
 * Turns a parsed cloud answer into a TEdgePage, and each element of its entities array into a
 * TEdgeEntity, stopping with EEdgeError at the first broken rule. Every member lookup goes through
 * Member, so a missing or repeated name fails before its type is looked at; String, Unsigned and
 * Bool then add the type and range checks.
 */
#include "gateway/edge/uEdgePage.h"

#include <algorithm>
#include <array>

#include "core/uText.h"

namespace {

constexpr size_t kMaxProtocolChars = 200;
constexpr size_t kMaxStoreChars = 200;
constexpr size_t kMaxEpochChars = 200;
constexpr size_t kMaxVersionChars = 128;
constexpr size_t kMaxKindChars = 32;
constexpr size_t kMaxIdChars = 128;

constexpr std::array<std::string_view, 3> kPrivateKinds = {"member_orders", "member_games", "cashier_orders"};

// The one member called `name`; missing or repeated members are refused.
const TJsonValue& Member(const TJsonValue& object, std::string_view name) {
  const TJsonValue* found = nullptr;
  int count = 0;
  for (const TJsonMember& member : object.Members())
    if (member.Name == name) found = &member.Value, ++count;
  // Every match is counted instead of stopping at the first, which is what lets a repeated name be
  // refused.
  if (count != 1) throw EEdgeError("Edge field missing or duplicated: " + std::string(name));
  return *found;
}

std::string String(const TJsonValue& object, std::string_view name, size_t maxChars) {
  auto text = Member(object, name).AsString();
  if (!text) throw EEdgeError("Edge string required");
  // The limit is in characters as CharCount counts them, and an embedded NUL is refused. An empty
  // string passes here, so callers that need content check for it themselves.
  if (CharCount(*text) > maxChars || text->find('\0') != std::string::npos) throw EEdgeError("Edge string limit");
  return std::move(*text);
}

int64_t Unsigned(const TJsonValue& object, std::string_view name) {
  const auto number = Member(object, name).AsInt64();
  // Zero passes; callers that need a positive value, such as the owner ids, refuse zero
  // themselves.
  if (!number || *number < 0) throw EEdgeError("Edge unsigned integer required: " + std::string(name));
  return *number;
}

bool Bool(const TJsonValue& object, std::string_view name) {
  const auto value = Member(object, name).AsBoolean();
  if (!value) throw EEdgeError("Edge bool required");
  return *value;
}

bool PermittedInChannel(std::string_view kind, std::string_view id, std::string_view channel) {
  // The catalog channel holds exactly one entity, kind "catalog" with id "store". A private
  // channel must start with the entity's private kind and ":": "member_orders" matches
  // "member_orders:<hash>" because index 13 is the colon, and the size test keeps that index
  // inside the channel.
  if (channel == kEdgeCatalogChannel) return kind == "catalog" && id == "store";
  return IsPrivateEdgeKind(kind) && channel.size() > kind.size() && channel.starts_with(kind) &&
         channel[kind.size()] == ':';
}

}  // namespace

bool IsPrivateEdgeKind(std::string_view kind) {
  return std::find(kPrivateKinds.begin(), kPrivateKinds.end(), kind) != kPrivateKinds.end();
}

TEdgePage ReadEdgePage(const TJsonValue& response, std::string_view channel, std::string_view store,
                       uint64_t confirmationAgeMs) {
  // The page limit applies to the compact JSON re-serialised from the parsed answer, not to the
  // bytes received.
  const size_t channelChars = CharCount(channel);
  if (channelChars < 1 || channelChars > kEdgeMaxChannelChars || WriteJson(response).size() > kEdgeMaxPageChars)
    throw EEdgeError("Edge page limit");

  // All three members are read before any is compared, so a missing or mistyped one is reported as
  // such rather than as a mismatch.
  const bool ok = Bool(response, "ok");
  const std::string protocol = String(response, "protocol", kMaxProtocolChars);
  const std::string pageStore = String(response, "store", kMaxStoreChars);
  if (!ok || protocol != kEdgeProtocol || pageStore != store) throw EEdgeError("Edge store or protocol mismatch");
  if (String(response, "channel", kEdgeMaxChannelChars) != channel) throw EEdgeError("Edge channel mismatch");

  TEdgePage page;
  page.TenantId = Unsigned(response, "tenant_id");
  page.StoreId = Unsigned(response, "store_id");
  if (page.TenantId == 0 || page.StoreId == 0) throw EEdgeError("Edge owner required");
  page.Epoch = String(response, "epoch", kMaxEpochChars);
  if (page.Epoch.empty()) throw EEdgeError("Edge epoch required");
  page.Version = String(response, "version", kMaxVersionChars);
  if (page.Version.empty()) throw EEdgeError("Edge version required");
  page.PreviousCursor = Unsigned(response, "previous_cursor");
  page.Cursor = Unsigned(response, "cursor");
  if (page.Cursor < page.PreviousCursor) throw EEdgeError("Edge cursor reversal");
  page.Reset = Bool(response, "reset");
  if (!Bool(response, "complete")) throw EEdgeError("Edge incomplete snapshot is not publishable");
  page.LeaseSeconds = Unsigned(response, "lease_seconds");
  if (page.LeaseSeconds < 1 || page.LeaseSeconds > kEdgeMaxLeaseSeconds) throw EEdgeError("Edge lease invalid");

  // With lease_seconds 5, an age of 4999 ms passes and 5000 ms is refused.
  if (confirmationAgeMs >= static_cast<uint64_t>(page.LeaseSeconds) * 1000)
    throw EEdgeError("Edge confirmation lease expired in transit");

  const TJsonValue& entities = Member(response, "entities");
  if (!entities.IsArray()) throw EEdgeError("Edge entities required");
  if (entities.Items().size() > kEdgeMaxEntities) throw EEdgeError("Edge entity budget");
  // The pointer refers into `response`, which must outlive the page; the array's elements are
  // checked only by ReadEdgeEntity.
  page.Entities = &entities;
  return page;
}

TEdgeEntity ReadEdgeEntity(const TJsonValue& item, std::string_view channel) {
  if (!item.IsObject()) throw EEdgeError("Edge entity invalid");
  TEdgeEntity entity;
  entity.Kind = String(item, "kind", kMaxKindChars);
  entity.Id = String(item, "id", kMaxIdChars);
  if (entity.Id.empty()) throw EEdgeError("Edge entity invalid");
  entity.Version = Unsigned(item, "version");
  entity.Deleted = Bool(item, "deleted");
  const TJsonValue& body = Member(item, "body");
  // A deleted entity may carry any JSON body, null included; it is still serialised and counted
  // against the body limit.
  if (!entity.Deleted && !body.IsObject() && !body.IsArray()) throw EEdgeError("Edge body invalid");
  entity.Body = WriteJson(body);
  if (entity.Body.size() > kEdgeMaxBodyChars) throw EEdgeError("Edge body limit");
  // Checked last, so an empty or unknown kind that String let through is refused here.
  if (!PermittedInChannel(entity.Kind, entity.Id, channel)) throw EEdgeError("Edge kind not permitted in channel");
  return entity;
}
