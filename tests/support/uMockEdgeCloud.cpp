/*
 * Serves the edge sync path from per-channel feeds kept under one lock. SetCatalog and IssueGrant
 * advance a feed through ChangeLocked. Answer, installed as the TMockCloud handler, checks the
 * request's signature, store and grant, then PageLocked turns the feed and the gateway's epoch and
 * cursor into a page. SignedAnswer signs the page text, and each answered page is counted in
 * FPages.
 */
#include "tests/support/uMockEdgeCloud.h"

#include "core/uClock.h"
#include "core/uCrypto.h"

namespace {

constexpr const char* kCatalog = "catalog";
constexpr const char* kPayloadVersion = "edge-payload-1";
constexpr int64_t kTenantId = 1;
constexpr int64_t kStoreId = 1001;

// Used for every rejection (401, 403, 404); these bodies carry no signature headers.
TMockAnswer Refused(int status) {
  return TMockAnswer{status, R"({"ok":false})", {{"Content-Type", "application/json"}}};
}

// A private channel is the grant kind plus the SHA-256 of the grant, so Answer can check that a
// channel belongs to the grant the request names.
std::string PrivateChannel(const std::string& kind, const std::string& grant) { return kind + ":" + Sha256Hex(grant); }

}  // namespace

TMockEdgeCloud::TMockEdgeCloud(std::string store, std::string secret)
    : FStore(std::move(store)), FSecret(std::move(secret)) {}

void TMockEdgeCloud::Install(TMockCloud& cloud) {
  cloud.SetHandler(kMockEdgeSyncPath, [this](const TMockRequest& request) { return Answer(request); });
}

void TMockEdgeCloud::ChangeLocked(TFeed& feed, const std::string& body) {
  // The epoch is made once, on the feed's first change, and kept afterwards; cursor and version
  // then move together by one per change.
  if (feed.Epoch.empty()) feed.Epoch = NewGuidHex();
  ++feed.Cursor;
  ++feed.Version;
  // Storing the body re-serialized lets IssueGrant spot an unchanged page by comparing normalized
  // text, whatever the caller's spacing.
  feed.Body = WriteJson(ParseJson(body));
}

void TMockEdgeCloud::SetCatalog(const std::string& body) {
  std::lock_guard lock(FLock);
  TFeed& feed = FFeeds[kCatalog];
  feed.Kind = kCatalog;
  feed.Id = "store";
  ChangeLocked(feed, body);
}

void TMockEdgeCloud::IssueGrant(const std::string& grant, const TMockEdgeGrant& holder, const std::string& body) {
  std::lock_guard lock(FLock);
  FGrants[grant] = holder;
  TFeed& feed = FFeeds[PrivateChannel(holder.Kind, grant)];
  feed.Kind = holder.Kind;
  feed.Id = "page";
  // Re-issuing with an equal body only updates the holder; the cursor stays put, so a gateway
  // already at the current position keeps getting empty pages.
  if (feed.Body != WriteJson(ParseJson(body))) ChangeLocked(feed, body);
}

void TMockEdgeCloud::SetLeaseSeconds(int64_t catalog, int64_t privatePage) {
  std::lock_guard lock(FLock);
  FCatalogLease = catalog;
  FPrivateLease = privatePage;
}

int64_t TMockEdgeCloud::Pages() const {
  std::lock_guard lock(FLock);
  return FPages;
}

std::string TMockEdgeCloud::RequestNonce(const TMockRequest& request) {
  const std::optional<TJsonValue> body = TryParseJson(request.Body);
  return body ? body->GetString("nonce").value_or("") : std::string();
}

TMockAnswer TMockEdgeCloud::SignedAnswer(const std::string& text, const std::string& nonce, const std::string& secret) {
  TMockAnswer answer;
  answer.Body = text;
  answer.Headers = {{"Content-Type", "application/json; charset=utf-8"},
                    {"X-Edge-Nonce", nonce},
                    {"X-Edge-Signature", SignHex(text, secret)}};
  return answer;
}

// With feed.Cursor 3 and the same epoch, request cursor 3 gives an empty continuing page with
// previous_cursor 3. Cursor 2 gives the entity with previous_cursor 2 and reset false. Cursor 5, a
// missing cursor (-1) or another epoch gives reset true, previous_cursor 0 and the entity.
TJsonValue TMockEdgeCloud::PageLocked(const std::string& channel, const TFeed& feed, const TJsonValue& request) const {
  const bool sameEpoch = request.GetString("epoch") == feed.Epoch;
  const int64_t cursor = request.GetInt64("cursor").value_or(-1);
  const bool current = sameEpoch && cursor == feed.Cursor;
  const bool reset = !sameEpoch || cursor < 0 || cursor > feed.Cursor;

  TJsonValue page = TJsonValue::Object();
  page.Add("ok", TJsonValue::Boolean(true));
  page.Add("protocol", TJsonValue::String("edge-read-v1"));
  page.Add("store", TJsonValue::String(FStore));
  page.Add("channel", TJsonValue::String(channel));
  page.Add("tenant_id", TJsonValue::Int(kTenantId));
  page.Add("store_id", TJsonValue::Int(kStoreId));
  page.Add("epoch", TJsonValue::String(feed.Epoch));
  page.Add("version", TJsonValue::String(kPayloadVersion));
  page.Add("previous_cursor", TJsonValue::Int(reset ? 0 : cursor));
  page.Add("cursor", TJsonValue::Int(feed.Cursor));
  page.Add("reset", TJsonValue::Boolean(reset));
  page.Add("complete", TJsonValue::Boolean(true));
  page.Add("lease_seconds", TJsonValue::Int(feed.Kind == kCatalog ? FCatalogLease : FPrivateLease));
  TJsonValue& entities = page.Add("entities", TJsonValue::Array());
  if (!current) {
    TJsonValue entity = TJsonValue::Object();
    entity.Add("kind", TJsonValue::String(feed.Kind));
    entity.Add("id", TJsonValue::String(feed.Id));
    entity.Add("version", TJsonValue::Int(feed.Version));
    entity.Add("deleted", TJsonValue::Boolean(false));
    entity.Add("body", ParseJson(feed.Body));
    entities.Push(std::move(entity));
  }
  page.Add("request_nonce", TJsonValue::String(request.GetString("nonce").value_or("")));
  return page;
}

TMockAnswer TMockEdgeCloud::Answer(const TMockRequest& request) {
  // The signature is checked over the raw body text before anything is parsed, so an unsigned
  // request never reaches the feeds or FPages.
  if (request.Headers.Value("X-PC-Signature") != SignHex(request.Body, FSecret)) return Refused(401);
  const std::optional<TJsonValue> body = TryParseJson(request.Body);
  if (!body || body->GetString("store") != FStore) return Refused(403);
  const std::string channel = body->GetString("channel").value_or("");
  const std::string grant = body->GetString("grant").value_or("");

  std::lock_guard lock(FLock);
  const auto feed = FFeeds.find(channel);
  if (channel == kCatalog) {
    // The catalog needs no grant but exists only after SetCatalog; before that it is 404.
    if (feed == FFeeds.end()) return Refused(404);
    ++FPages;
    return SignedAnswer(WriteJson(PageLocked(channel, feed->second, *body)), RequestNonce(request), FSecret);
  }

  const auto holder = FGrants.find(grant);
  // The grant must be known, the channel must be exactly its derived private channel and the feed
  // must exist; each failure gives the same 403.
  if (holder == FGrants.end() || PrivateChannel(holder->second.Kind, grant) != channel || feed == FFeeds.end())
    return Refused(403);
  TJsonValue page = PageLocked(channel, feed->second, *body);
  TJsonValue& scope = page.Add("scope", TJsonValue::Object());
  scope.Add("grant_hash", TJsonValue::String(Sha256Hex(grant)));
  scope.Add("kind", TJsonValue::String(holder->second.Kind));
  scope.Add("computer", TJsonValue::String(holder->second.Computer));
  scope.Add("session", TJsonValue::String(holder->second.Session));
  scope.Add("expires_at", TJsonValue::Int(holder->second.ExpiresAt));
  // FPages counts only pages actually answered, never refusals.
  ++FPages;
  return SignedAnswer(WriteJson(page), RequestNonce(request), FSecret);
}
