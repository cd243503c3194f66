#pragma once
// The cloud side of the edge projection's sync ("/gateway/edge/sync") for tests and the
// development cloud: one feed per channel (the store's catalog and the private pages of
// the session grants it issued), answered the way the cloud answers.
//
// A request must carry "X-PC-Signature" over its body under the store's secret (else 401
// {"ok":false}) and name the store (else 403); a private channel needs a grant the cloud
// issued, for that channel (else 403). The answer is a page of "edge-read-v1":
//   - the feed position the gateway sent is the current one: an empty page continuing it;
//   - it is an earlier position of the current epoch: the changed entity since then;
//   - anything else (first sync, other epoch): a complete reset snapshot;
// with "request_nonce", for private channels the grant's "scope", and the headers
// "X-Edge-Nonce" (the request's nonce) and "X-Edge-Signature" (HMAC-SHA256 of the exact
// answer text under the secret).
//
// Tests change answers by wrapping Answer in their own handler; SignedAnswer signs any
// text as the cloud does.
//
// Thread safety: every member may be called from any thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/uJson.h"
#include "tests/support/uMockCloud.h"

inline constexpr const char* kMockEdgeSyncPath = "/gateway/edge/sync";

// The holder of a session grant as the cloud issued it.
struct TMockEdgeGrant {
  std::string Kind;  // "member_orders", "member_games" or "cashier_orders"
  std::string Computer;
  std::string Session;
  int64_t ExpiresAt = 0;  // Unix seconds
};

class TMockEdgeCloud {
 public:
  TMockEdgeCloud(std::string store, std::string secret);
  TMockEdgeCloud(const TMockEdgeCloud&) = delete;
  TMockEdgeCloud& operator=(const TMockEdgeCloud&) = delete;

  // Answers "/gateway/edge/sync" on `cloud` with Answer.
  void Install(TMockCloud& cloud);
  // The answer to one sync request.
  TMockAnswer Answer(const TMockRequest& request);

  // A new version of the store's catalog (`body` is JSON text).
  void SetCatalog(const std::string& body);
  // Issues `grant` to `holder` with the private page `body` (JSON text) behind it; issuing
  // it again changes the holder and, when the body differs, the page.
  void IssueGrant(const std::string& grant, const TMockEdgeGrant& holder, const std::string& body);
  // Lease of the next pages: catalog and private (the gateway caps private leases).
  void SetLeaseSeconds(int64_t catalog, int64_t privatePage);

  // The answer text signed as the cloud signs it, with "X-Edge-Nonce" = `nonce`.
  static TMockAnswer SignedAnswer(const std::string& text, const std::string& nonce, const std::string& secret);
  // The request's body member "nonce" ("" when it has none).
  static std::string RequestNonce(const TMockRequest& request);

  // Pages answered so far.
  int64_t Pages() const;

 private:
  struct TFeed {
    std::string Epoch;
    int64_t Cursor = 0;
    int64_t Version = 0;  // of the channel's one entity
    std::string Kind;
    std::string Id;
    std::string Body;
  };

  void ChangeLocked(TFeed& feed, const std::string& body);
  TJsonValue PageLocked(const std::string& channel, const TFeed& feed, const TJsonValue& request) const;

  const std::string FStore;
  const std::string FSecret;

  mutable std::mutex FLock;
  std::map<std::string, TFeed> FFeeds;            // by channel
  std::map<std::string, TMockEdgeGrant> FGrants;  // by grant text
  int64_t FCatalogLease = 30;
  int64_t FPrivateLease = 5;
  int64_t FPages = 0;
};
