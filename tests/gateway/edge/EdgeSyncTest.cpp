// The edge projection against the TLS mock cloud on real database files: on-demand and
// background fetches, the checks of the cloud's answer, private pages bound to their
// grant, computer and session, revocation, throttling, and the namespace folders.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "gateway/edge/uEdgeNamespace.h"
#include "gateway/edge/uEdgeSync.h"
#include "tests/gateway/edge/EdgeTestSupport.h"
#include "tests/support/uMockCloud.h"
#include "tests/support/uMockEdgeCloud.h"
#include "tests/support/uTempDir.h"

namespace {

namespace fs = std::filesystem;
using edge_test::ErrorOf;
using namespace std::chrono_literals;

// The store id, backend secret and grant token are shared by the fixture's config, the mock cloud
// and the requests, so both sides of each exchange agree on them.
constexpr const char* kStore = "NB2002";
// Every edge request is signed with this key over its exact body bytes (checked with SignHex
// below), and the mock cloud signs its answers with it too.
constexpr const char* kSecret = "edge-backend-secret-of-32-characters-or-more";
// Private channels are named by the SHA-256 hex of this token rather than by the token, as the
// tests check with "member_orders:" + Sha256Hex(kGrant).
constexpr const char* kGrant = "grant-of-member-7";

// Events of the audit callback, as "EVENT text".
class TAuditLog {
 public:
  // The callback captures this log by pointer, so the log must outlive every TEdgeSync given it;
  // the fixture declares Audit before Sync, so it is destroyed after it.
  TEdgeAudit Proc() {
    return [this](const std::string& event, const std::string& text) {
      // The lock is needed because the background thread and the async reader of the revoke test
      // can call back from other threads.
      std::lock_guard lock(FLock);
      FLines.push_back(event + " " + text);
    };
  }
  // Returns a copy taken under the lock, so callers can iterate while other threads keep
  // appending.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(FLock);
    return FLines;
  }
  // Only a whole-line match counts; a line that merely starts with `line` does not.
  bool Has(const std::string& line) const {
    for (const std::string& seen : Lines())
      if (seen == line) return true;
    return false;
  }

 private:
  // Mutable so that the const readers Lines and Has can still lock it.
  mutable std::mutex FLock;
  std::vector<std::string> FLines;
};

// Empty grant, computer or session are left out of the request entirely rather than sent as empty
// strings, which is how the malformed-request rows build a private read without a grant or
// session.
TJsonValue ReadRequest(const std::string& kind, const std::string& grant = "", const std::string& computer = "",
                       const std::string& session = "") {
  TJsonValue request = TJsonValue::Object();
  request.Add("kind", TJsonValue::String(kind));
  if (!grant.empty()) request.Add("grant", TJsonValue::String(grant));
  if (!computer.empty()) request.Add("computer", TJsonValue::String(computer));
  if (!session.empty()) request.Add("session", TJsonValue::String(session));
  return request;
}

// The defaults match the computer and session that the fixture's IssueGrant binds the test grant
// to, so a default MemberRead is the grant's holder.
TJsonValue MemberRead(const std::string& session = "s-1", const std::string& computer = "PC-07") {
  return ReadRequest("member_orders", kGrant, computer, session);
}

// A revoke is the same private read plus action=revoke, so it carries the grant, computer and
// session that the gateway checks against the page's scope.
TJsonValue RevokeRequest(const std::string& session, const std::string& computer = "PC-07") {
  TJsonValue request = MemberRead(session, computer);
  request.Add("action", TJsonValue::String("revoke"));
  return request;
}

// "?" marks an answer without a source, so a missing field fails the comparisons instead of
// matching an empty string.
std::string Source(const TJsonValue& answer) { return answer.GetString("source").value_or("?"); }
std::string Reason(const TJsonValue& answer) { return answer.GetString("reason").value_or(""); }

class EdgeSyncTest : public ::testing::Test {
 protected:
  // The edge handlers and the catalog are installed on the mock cloud before Open, so the gateway
  // built there can confirm its first fetch.
  EdgeSyncTest() : Edge(kStore, kSecret) {
    Edge.Install(Cloud);
    Edge.SetCatalog(R"({"items":["tea","noodles"]})");
    Open();
  }

  // With the URL and store fixed, only the secret varies between gateways; the namespace tests
  // pass other secrets to get separate namespace folders under the same root.
  TOrvaneConfig Config(const std::string& secret = kSecret) const {
    TOrvaneConfig config;
    config.ServerUrl = Cloud.Url();
    config.NetBarId = kStore;
    config.BackendClientSecret = secret;
    config.EdgeEnabled = true;
    // The cache root is the "edge" folder inside the temp dir, and namespace folders are created
    // beneath it.
    config.EdgeCacheDir = (Dir / "edge").string();
    config.EdgeCacheMaxMB = 16;
    config.EdgeTimeoutMS = 5000;
    return config;
  }

  TEdgeSyncOptions Options() const { return TEdgeSyncOptions{Dir.Path()}; }
  // The gateway's one cloud client for the gateway of `secret`.
  const TCloudClient& CloudClient(const std::string& secret = kSecret) {
    // Clients are held by unique_ptr, so a reference handed out earlier stays valid when later
    // emplace_back calls grow the vector, and each client lives as long as the fixture.
    return *Clients.emplace_back(std::make_unique<TCloudClient>(Cloud.Url(), secret, TMockCloud::CaFile()));
  }

  // Resetting first destroys the old gateway before the new one opens the same namespace; without
  // it make_unique would build the new one while the old still existed.
  void Open() {
    Sync.reset();
    Sync = std::make_unique<TEdgeSync>(Config(), CloudClient(), Audit.Proc(), Options());
  }

  // Issues the test grant to PC-07 / s-1 for `seconds` from now.
  void IssueGrant(int64_t seconds = 60, const std::string& body = R"({"orders":[{"id":1}]})") {
    // The expiry is absolute, UnixNow() plus `seconds`, so a later Clock.Advance can run it out,
    // as the background-cycle test does with a 10-second grant.
    Edge.IssueGrant(kGrant, TMockEdgeGrant{"member_orders", "PC-07", "s-1", UnixNow() + seconds}, body);
  }

  // Counts every request the mock saw on the edge sync path, which is how tests prove whether a
  // read reached the cloud.
  size_t SyncRequests() const { return Cloud.RequestsTo(kMockEdgeSyncPath).size(); }

  TTempDir Dir;
  TManualClock Clock;
  TMockCloud Cloud;
  TMockEdgeCloud Edge;
  TAuditLog Audit;
  std::vector<std::unique_ptr<TCloudClient>> Clients;
  // Declared last so it is destroyed first, before the clients, audit log and mock cloud it uses.
  std::unique_ptr<TEdgeSync> Sync;
};

// A confirmed catalog gets a 30-second lease: at 29 999 ms it is still served from SQLite with no
// request, and at 30 000 ms the next read goes back to the cloud.
TEST_F(EdgeSyncTest, CatalogIsFetchedOnceAndServedLocallyWhileItsLeaseRuns) {
  const TJsonValue first = Sync->Read(ReadRequest("catalog"), false);
  EXPECT_EQ(Source(first), "gateway-sqlite");
  EXPECT_EQ(WriteJson(*first.Find("data")), R"({"items":["tea","noodles"]})");
  // The first confirmed row of a channel gets cursor 1.
  EXPECT_TRUE(Audit.Has("EDGE_SYNC_CONFIRMED kind=catalog cursor=1"));

  const std::vector<TMockRequest> requests = Cloud.RequestsTo(kMockEdgeSyncPath);
  ASSERT_EQ(requests.size(), 1u);
  const TMockRequest& request = requests[0];
  const TJsonValue body = ParseJson(request.Body);
  std::vector<std::string> names;
  for (const TJsonMember& member : body.Members()) names.push_back(member.Name);
  // The members must appear in exactly this order, not only be present.
  EXPECT_EQ(names,
            (std::vector<std::string>{"store", "ts", "nonce", "channel", "grant", "epoch", "cursor", "version"}));
  EXPECT_EQ(body.GetString("channel"), "catalog");
  // Each request carries a fresh 32-character nonce, which the cloud echoes and the gateway
  // compares (see the nonce rows of the refusal test).
  EXPECT_EQ(body.GetString("nonce")->size(), 32u);
  EXPECT_EQ(request.Headers.Value("X-PC-Signature"), SignHex(request.Body, kSecret));
  EXPECT_EQ(request.Headers.Value("Content-Type"), "application/json; charset=utf-8");
  // Edge requests carry no User-Agent or Accept, unlike the game relay's uploads, which set both.
  EXPECT_FALSE(request.Headers.Has("User-Agent"));
  EXPECT_FALSE(request.Headers.Has("Accept"));

  Clock.Advance(29'999ms);
  EXPECT_EQ(Source(Sync->Read(ReadRequest("catalog"), false)), "gateway-sqlite");
  EXPECT_EQ(SyncRequests(), 1u) << "a confirmed row is served without the cloud";

  // Once the lease has run out the gateway asks again from where its feed stands.
  Clock.Advance(1ms);
  // The catalog changes only now, so the new data in the answer shows that the second fetch really
  // reached the cloud.
  Edge.SetCatalog(R"({"items":["tea"]})");
  const TJsonValue changed = Sync->Read(ReadRequest("catalog"), false);
  ASSERT_EQ(SyncRequests(), 2u);
  const TJsonValue second = ParseJson(Cloud.RequestsTo(kMockEdgeSyncPath)[1].Body);
  // The second request resumes from cursor 1 with the stored epoch, and the answer advances the
  // channel to cursor 2.
  EXPECT_EQ(second.GetInt64("cursor"), 1);
  EXPECT_EQ(second.GetString("epoch"), Sync->Store().State("catalog").GetString("epoch"));
  EXPECT_NE(second.GetString("epoch"), "");
  EXPECT_EQ(changed.GetInt64("cursor"), 2);
  EXPECT_EQ(WriteJson(*changed.Find("data")), R"({"items":["tea"]})");
}

// Every way an answer can fail to count leaves the caller to the cloud and is logged.
TEST_F(EdgeSyncTest, AnswersThatAreNotBoundToTheRequestOrNotSignedAreRefused) {
  // Each row tampers with an otherwise valid answer in one way and names the exact reason the
  // audit log must show.
  struct TRow {
    const char* Label;
    std::function<void(TMockAnswer&, const TMockRequest&)> Change;
    std::string Reason;
  };
  // Re-signs a tampered body with the right key and the request's own nonce, so the row fails only
  // at the check it targets and not at the signature.
  const auto resign = [](TMockAnswer& answer, const TMockRequest& request) {
    answer = TMockEdgeCloud::SignedAnswer(answer.Body, TMockEdgeCloud::RequestNonce(request), kSecret);
  };
  // Taken as a pointer so the last row's lambda can move time while the answer is in transit,
  // running out the 30-second lease before it arrives.
  TManualClock* clock = &Clock;
  const std::vector<TRow> rows = {
      {"signature of another key",
       [](TMockAnswer& a, const TMockRequest&) { a.Headers[2].second = SignHex(a.Body, "another-secret"); },
       "Edge cloud signature invalid"},
      {"body changed after signing", [](TMockAnswer& a, const TMockRequest&) { a.Body += " "; },
       "Edge cloud signature invalid"},
      {"header nonce of another request",
       [](TMockAnswer& a, const TMockRequest&) { a.Headers[1].second = NewGuidHex(); },
       "Edge cloud header nonce mismatch"},
      {"signed nonce of another request",
       [&](TMockAnswer& a, const TMockRequest& r) {
         // The signed body carries its own copy of the nonce; changing it and re-signing leaves
         // the header nonce right, so only the signed-nonce check can fail.
         TJsonValue page = ParseJson(a.Body);
         page.Set("request_nonce", TJsonValue::String(NewGuidHex()));
         a.Body = WriteJson(page);
         resign(a, r);
       },
       "Edge signed nonce mismatch"},
      {"not JSON",
       [&](TMockAnswer& a, const TMockRequest& r) {
         // Correctly signed but not JSON, so the failure is the parse rather than the signature.
         a.Body = "<html>";
         resign(a, r);
       },
       "Edge invalid JSON"},
      {"server error", [](TMockAnswer& a, const TMockRequest&) { a.Status = 500; }, "Edge cloud HTTP 500"},
      {"answer over 1 MiB", [](TMockAnswer& a, const TMockRequest&) { a.FillBytes = 1048577; }, "Edge response limit"},
      {"lease ran out in transit", [clock](TMockAnswer&, const TMockRequest&) { clock->Advance(30'000ms); },
       "Edge confirmation lease expired in transit"},
  };
  for (const TRow& row : rows) {
    // The handler captures `row` by reference; it is replaced on every pass before the read, so it
    // never answers with an earlier row's change.
    Cloud.SetHandler(kMockEdgeSyncPath, [&](const TMockRequest& request) {
      TMockAnswer answer = Edge.Answer(request);
      row.Change(answer, request);
      return answer;
    });
    Clock.Advance(60'000ms);  // past every lease and retry time of the previous row
    const TJsonValue answer = Sync->Read(ReadRequest("catalog"), false);
    // Every refusal is answered as a retryable cloud-required result rather than thrown.
    EXPECT_EQ(Source(answer), "cloud-required") << row.Label;
    EXPECT_EQ(answer.GetBoolean("retryable"), true) << row.Label;
    const std::vector<std::string> lines = Audit.Lines();
    ASSERT_FALSE(lines.empty()) << row.Label;
    // Only the last audit line is compared, because the lines of earlier rows remain in the log.
    EXPECT_EQ(lines.back(), "EDGE_READ_UNCONFIRMED kind=catalog reason=" + row.Reason) << row.Label;
  }
}

TEST_F(EdgeSyncTest, AFailedFetchRevokesTheChannelAndIsNotRepeatedForFiveSeconds) {
  IssueGrant();
  // The first read confirms the page under a 5-second private lease.
  ASSERT_EQ(Source(Sync->Read(MemberRead(), false)), "gateway-sqlite");

  // A bare 500 with no signed body.
  Cloud.SetHandler(kMockEdgeSyncPath, [](const TMockRequest&) { return TMockAnswer{500}; });
  Clock.Advance(5'001ms);  // the private lease (5 s) has ended
  // The lease has run out and the refetch fails, so the gateway answers cloud-required with reason
  // cache-unconfirmed instead of serving the old page.
  const TJsonValue failed = Sync->Read(MemberRead(), false);
  EXPECT_EQ(Source(failed), "cloud-required");
  EXPECT_EQ(Reason(failed), "cache-unconfirmed");
  // Two requests: the confirming fetch and the failed one.
  EXPECT_EQ(SyncRequests(), 2u);

  Edge.Install(Cloud);  // the cloud is back, but the channel waits out its retry time
  // 4 999 ms after the failure is still inside the 5-second retry wait, so no request is made; at
  // 5 000 ms the next read fetches again.
  Clock.Advance(4'999ms);
  EXPECT_EQ(Source(Sync->Read(MemberRead(), false)), "cloud-required");
  EXPECT_EQ(SyncRequests(), 2u) << "a second read within 5 s does not contact the cloud";

  Clock.Advance(1ms);
  EXPECT_EQ(Source(Sync->Read(MemberRead(), false)), "gateway-sqlite");
  EXPECT_EQ(SyncRequests(), 3u);
}

// A 429 or 404 on one channel pauses every channel for 60 s, including a private one that had
// never fetched.
TEST_F(EdgeSyncTest, ACloudAnswerOf429Or404PausesEverySyncForSixtySeconds) {
  for (int status : {429, 404}) {
    SCOPED_TRACE(status);
    // 61 s clears the pause left by the previous status's round.
    Clock.Advance(61'000ms);
    // Clearing the requests lets each round count from zero.
    Cloud.ClearRequests();
    // The queued status answers just the next request, as the successful fetch after the pause
    // shows.
    Cloud.QueueAnswer(kMockEdgeSyncPath, TMockAnswer{status});
    EXPECT_EQ(Source(Sync->Read(ReadRequest("catalog"), false)), "cloud-required");
    EXPECT_TRUE(Audit.Has("EDGE_READ_UNCONFIRMED kind=catalog reason=Edge cloud HTTP " + std::to_string(status)));

    // Issued for 120 s so the grant is still valid when the 60-second pause ends.
    IssueGrant(120);
    Clock.Advance(59'999ms);
    EXPECT_EQ(Source(Sync->Read(MemberRead(), false)), "cloud-required") << "another channel waits too";
    // Still one request: the member read was held back without contacting the cloud.
    EXPECT_EQ(SyncRequests(), 1u);

    Clock.Advance(1ms);
    EXPECT_EQ(Source(Sync->Read(ReadRequest("catalog"), false)), "gateway-sqlite");
    EXPECT_EQ(SyncRequests(), 2u);
  }
}

TEST_F(EdgeSyncTest, APrivatePageIsServedOnlyToTheComputerAndSessionOfItsGrant) {
  IssueGrant();
  const TJsonValue hit = Sync->Read(MemberRead(), false);
  ASSERT_EQ(Source(hit), "gateway-sqlite");
  // The channel name joins the kind with the SHA-256 hex of the grant.
  EXPECT_EQ(hit.GetString("channel"), "member_orders:" + Sha256Hex(kGrant));
  EXPECT_EQ(WriteJson(*hit.Find("data")), R"({"orders":[{"id":1}]})");
  EXPECT_TRUE(Audit.Has("EDGE_SYNC_CONFIRMED kind=member_orders cursor=1"));

  // The same grant from another session or computer revokes the channel.
  EXPECT_EQ(ErrorOf([&] { Sync->Read(MemberRead("s-2"), false); }), "Cloud session grant expired or mismatched");
  // Without a scope another computer's read goes to the cloud, whose scope names the holder.
  EXPECT_EQ(Source(Sync->Read(MemberRead("s-1", "PC-08"), false)), "cloud-required");
  // The page fetched for PC-08 comes back scoped to PC-07, so the gateway refuses it.
  EXPECT_TRUE(Audit.Has("EDGE_READ_UNCONFIRMED kind=member_orders reason=Edge private scope mismatch"));
  // Two requests: the first hit and PC-08's refused fetch; the s-2 read threw without fetching.
  EXPECT_EQ(SyncRequests(), 2u);
  // Waiting out the 5-second retry time lets the holder fetch the page again after the revocation.
  Clock.Advance(5'000ms);
  const TJsonValue again = Sync->Read(MemberRead(), false);
  EXPECT_EQ(Source(again), "gateway-sqlite") << "the holder fetches the page again";
  EXPECT_EQ(SyncRequests(), 3u);
}

TEST_F(EdgeSyncTest, APrivateScopeMustMatchAndItsLeaseNeverOutlivesTheGrant) {
  struct TRow {
    const char* Label;
    std::function<void(TJsonValue& page)> Change;
    std::string Reason;
  };
  // Every row pins the wall clock to this instant with SetUnix, so the expiry values below are
  // exact offsets from it.
  const int64_t now = UnixNow();
  // Returns a change that overwrites one member of the page's scope object before the page is
  // re-signed.
  const auto scopeMember = [](const char* name, TJsonValue value) {
    return [name, value](TJsonValue& page) { page.Find("scope")->Set(name, value); };
  };
  // A grant issued for 120 s is refused when the scope says 121 s or already ended, one ending in
  // 1 s is too near expiry, and a 6-second lease exceeds the 5-second private limit.
  const std::vector<TRow> rows = {
      {"no scope", [](TJsonValue& page) { page.Remove("scope"); }, "Edge scope required"},
      {"hash of another grant", scopeMember("grant_hash", TJsonValue::String(Sha256Hex("other"))),
       "Edge private scope mismatch"},
      {"another kind", scopeMember("kind", TJsonValue::String("member_games")), "Edge private scope mismatch"},
      {"another computer", scopeMember("computer", TJsonValue::String("PC-08")), "Edge private scope mismatch"},
      {"another session", scopeMember("session", TJsonValue::String("s-2")), "Edge private scope mismatch"},
      {"grant ended", scopeMember("expires_at", TJsonValue::Int(now)), "Edge grant expired"},
      {"grant of 121 s", scopeMember("expires_at", TJsonValue::Int(now + 121)), "Edge grant expired"},
      {"grant ending in 1 s", scopeMember("expires_at", TJsonValue::Int(now + 1)), "Edge grant too near expiry"},
      {"lease of 6 s", [](TJsonValue& page) { page.Set("lease_seconds", TJsonValue::Int(6)); },
       "Edge private lease exceeded"},
  };
  // Issued once for 120 s; every row's scope is compared against this grant.
  IssueGrant(120);
  for (const TRow& row : rows) {
    Cloud.SetHandler(kMockEdgeSyncPath, [&](const TMockRequest& request) {
      TJsonValue page = ParseJson(Edge.Answer(request).Body);
      row.Change(page);
      // The tampered page is re-signed with the real key and the request's nonce, so the scope
      // checks and not the signature decide each row.
      return TMockEdgeCloud::SignedAnswer(WriteJson(page), TMockEdgeCloud::RequestNonce(request), kSecret);
    });
    Clock.Advance(5'000ms);  // the retry time of the previous row
    // Putting the wall clock back at `now` keeps each row's expiry values relative to the same
    // instant, while the 5-second advance still clears the previous row's retry wait.
    Clock.SetUnix(now);
    EXPECT_EQ(Source(Sync->Read(MemberRead(), false)), "cloud-required") << row.Label;
    ASSERT_FALSE(Audit.Lines().empty());
    EXPECT_EQ(Audit.Lines().back(), "EDGE_READ_UNCONFIRMED kind=member_orders reason=" + row.Reason) << row.Label;
  }

  // A grant ending in 3 s gives a lease of 2 s however long the cloud offers.
  Edge.Install(Cloud);
  IssueGrant(3);
  Clock.Advance(5'000ms);
  Clock.SetUnix(now);
  const TJsonValue hit = Sync->Read(MemberRead(), false);
  ASSERT_EQ(Source(hit), "gateway-sqlite");
  // The remaining lease is reported in milliseconds.
  EXPECT_EQ(hit.GetInt64("remaining_lease_ms"), 2000);
  // Exactly 2 000 ms later the stored page is no longer readable.
  Clock.Advance(2'000ms);
  std::string reason;
  // Reads the store directly, so the check cannot trigger a new fetch.
  EXPECT_FALSE(Sync->Store().Read("member_orders:" + Sha256Hex(kGrant), "member_orders", "page", 0, reason));
  EXPECT_EQ(reason, "cache-unconfirmed");
}

// Without the cashier flag the read is refused before any request; with it, the page is fetched
// and served.
TEST_F(EdgeSyncTest, CashierOrdersNeedTheCashierRole) {
  Edge.IssueGrant(kGrant, TMockEdgeGrant{"cashier_orders", "TILL", "c-1", UnixNow() + 60}, R"({"orders":[]})");
  const TJsonValue request = ReadRequest("cashier_orders", kGrant, "TILL", "c-1");
  // The second argument of Read is the cashier flag; false here means no cashier authentication.
  EXPECT_EQ(ErrorOf([&] { Sync->Read(request, false); }), "Cashier authentication required");
  EXPECT_EQ(SyncRequests(), 0u);
  EXPECT_EQ(Source(Sync->Read(request, true)), "gateway-sqlite");
}

TEST_F(EdgeSyncTest, MalformedReadRequestsAreRefusedBeforeAnythingIsFetched) {
  struct TRow {
    const char* Label;
    TJsonValue Request;
    std::string Error;
  };
  // Takes the request by value, so each row gets its own copy to change.
  const auto with = [](TJsonValue request, const char* name, TJsonValue value) {
    request.Set(name, std::move(value));
    return request;
  };
  // Limits traced by the rows: grant 4096, computer 100 and session 128 characters pass, and one
  // more is refused; min_version must be a non-negative integer, not text; only a private kind can
  // be revoked.
  const std::vector<TRow> rows = {
      {"unknown kind", ReadRequest("orders"), "Edge read scope invalid"},
      {"kind not a string", with(TJsonValue::Object(), "kind", TJsonValue::Int(1)), "Edge read scope invalid"},
      {"grant of 4097", with(MemberRead(), "grant", TJsonValue::String(std::string(4097, 'g'))),
       "Edge read scope invalid"},
      {"computer of 101", with(MemberRead(), "computer", TJsonValue::String(std::string(101, 'c'))),
       "Edge read scope invalid"},
      {"session of 129", with(MemberRead(), "session", TJsonValue::String(std::string(129, 's'))),
       "Edge read scope invalid"},
      {"negative min_version", with(ReadRequest("catalog"), "min_version", TJsonValue::Int(-1)),
       "Edge read scope invalid"},
      {"min_version as text", with(ReadRequest("catalog"), "min_version", TJsonValue::String("1")),
       "Edge read scope invalid"},
      {"private without grant", ReadRequest("member_games", "", "PC-07", "s-1"), "Cloud session grant required"},
      {"private without session", ReadRequest("member_games", kGrant, "PC-07", ""), "Cloud session grant required"},
      {"revoke of the catalog", with(ReadRequest("catalog"), "action", TJsonValue::String("revoke")),
       "Private grant required for revoke"},
  };
  // Each row must throw with its exact message.
  for (const TRow& row : rows) EXPECT_EQ(ErrorOf([&] { Sync->Read(row.Request, false); }), row.Error) << row.Label;
  // No malformed request reached the cloud.
  EXPECT_EQ(SyncRequests(), 0u);

  // The longest accepted values pass the checks (and go to the cloud).
  const TJsonValue longest =
      ReadRequest("member_games", std::string(4096, 'g'), std::string(100, 'c'), std::string(128, 's'));
  // The longest values pass validation and a fetch is made, as the request count of one shows.
  EXPECT_EQ(Source(Sync->Read(longest, false)), "cloud-required");
  EXPECT_EQ(SyncRequests(), 1u);
}

TEST_F(EdgeSyncTest, OnlyTheHolderRevokesAndARevokeDeletesThePrivatePage) {
  IssueGrant();
  ASSERT_EQ(Source(Sync->Read(MemberRead(), false)), "gateway-sqlite");
  const std::string channel = "member_orders:" + Sha256Hex(kGrant);

  // A revoke from s-2 throws and leaves the stored page untouched at cursor 1.
  EXPECT_EQ(ErrorOf([&] { Sync->Read(RevokeRequest("s-2"), false); }), "Edge revoke scope mismatch");
  EXPECT_EQ(Sync->Store().State(channel).GetInt64("cursor"), 1);

  const TJsonValue revoked = Sync->Read(RevokeRequest("s-1"), false);
  // The revoke answer is exactly these three members in this order.
  EXPECT_EQ(WriteJson(revoked), R"({"ok":true,"confirmed":false,"source":"session-revoked"})");
  // An empty epoch in the channel's state shows the page is gone.
  EXPECT_EQ(Sync->Store().State(channel).GetString("epoch"), "") << "the page is deleted";
}

// A fetch in flight while the session is revoked is never published; a revoke by another
// session while the fetch runs is refused.
TEST_F(EdgeSyncTest, ARevokeDuringAFetchIsCheckedAgainstTheFetchAndWinsOverIt) {
  IssueGrant();
  // `entered` tells the test the fetch is inside the cloud handler; `release` holds it there until
  // both revokes have been tried.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Cloud.SetHandler(kMockEdgeSyncPath, [&](const TMockRequest& request) {
    entered.set_value();
    released.wait();
    return Edge.Answer(request);
  });

  // The reader runs on its own thread, so the revokes below happen while its fetch is blocked in
  // the handler.
  auto reader = std::async(std::launch::async, [&] { return Sync->Read(MemberRead(), false); });
  entered.get_future().wait();
  // While a fetch is in flight, a revoke is checked against that fetch's scope, so s-2 is refused
  // with the "active" message.
  EXPECT_EQ(ErrorOf([&] { Sync->Read(RevokeRequest("s-2"), false); }), "Edge active revoke scope mismatch");
  EXPECT_EQ(Source(Sync->Read(RevokeRequest("s-1"), false)), "session-revoked");
  // Released only after the holder's revoke, so the answer arrives for a session that is already
  // revoked.
  release.set_value();

  const TJsonValue answer = reader.get();
  // The fetched page is dropped, and the reader is told to use the cloud.
  EXPECT_EQ(Source(answer), "cloud-required");
  EXPECT_EQ(Sync->Store().State("member_orders:" + Sha256Hex(kGrant)).GetString("epoch"), "")
      << "the page fetched for the revoked session was not applied";
  EXPECT_FALSE(Audit.Has("EDGE_SYNC_CONFIRMED kind=member_orders cursor=1"));
}

TEST_F(EdgeSyncTest, BackgroundCyclesKeepTheCatalogAndStretchAfterFailures) {
  // A healthy cycle returns 15 000 and confirms the catalog, so the following read needs no extra
  // request.
  EXPECT_EQ(Sync->RunBackgroundCycle(), 15000u);
  EXPECT_EQ(Source(Sync->Read(ReadRequest("catalog"), false)), "gateway-sqlite");
  EXPECT_EQ(SyncRequests(), 1u);

  Cloud.SetHandler(kMockEdgeSyncPath, [](const TMockRequest&) { return TMockAnswer{503}; });
  // The first failure raises the returned value to 30 000, logs the reason and revokes the
  // catalog.
  EXPECT_EQ(Sync->RunBackgroundCycle(), 30000u);
  EXPECT_TRUE(Audit.Has("EDGE_SYNC_UNCONFIRMED reason=Edge cloud HTTP 503"));
  std::string reason;
  EXPECT_FALSE(Sync->Store().Read("catalog", "catalog", "store", 0, reason)) << "a failed sync revokes the catalog";
  // Failures two to four keep 30 000, and the fifth stretches it to 60 000.
  for (int round = 2; round <= 4; ++round) EXPECT_EQ(Sync->RunBackgroundCycle(), 30000u) << round;
  EXPECT_EQ(Sync->RunBackgroundCycle(), 60000u);

  Edge.Install(Cloud);
  // One good cycle brings it back to 15 000 and restores the catalog.
  EXPECT_EQ(Sync->RunBackgroundCycle(), 15000u);
  EXPECT_TRUE(Sync->Store().Read("catalog", "catalog", "store", 0, reason));
}

TEST_F(EdgeSyncTest, BackgroundCyclesDropScopesWhoseGrantEnded) {
  IssueGrant(10);
  ASSERT_EQ(Source(Sync->Read(MemberRead(), false)), "gateway-sqlite");
  // The 10-second grant has now ended, though its page is still stored.
  Clock.Advance(10'000ms);
  IssueGrant(60);  // the cloud renews the grant

  // Before the expiry round the holder's ended scope revokes the channel ...
  EXPECT_EQ(ErrorOf([&] { Sync->Read(MemberRead(), false); }), "Cloud session grant expired or mismatched");
  // After the throw the channel is revoked, and the next read fetches with the renewed grant.
  ASSERT_EQ(Source(Sync->Read(MemberRead(), false)), "gateway-sqlite");

  // ... after it the ended scope is gone and the holder simply fetches again.
  Clock.Advance(60'000ms);
  Sync->RunBackgroundCycle();
  IssueGrant(60, R"({"orders":[{"id":1},{"id":2}]})");
  const TJsonValue renewed = Sync->Read(MemberRead(), false);
  EXPECT_EQ(Source(renewed), "gateway-sqlite");
  // The new body proves the page was fetched again rather than served from the old row.
  EXPECT_EQ(WriteJson(*renewed.Find("data")), R"({"orders":[{"id":1},{"id":2}]})");
}

TEST_F(EdgeSyncTest, AfterShutdownNothingIsServedOrFetched) {
  ASSERT_EQ(Source(Sync->Read(ReadRequest("catalog"), false)), "gateway-sqlite");
  // Start runs the background thread, and Shutdown stops serving at once.
  Sync->Start();
  Sync->Shutdown();
  const TJsonValue answer = Sync->Read(ReadRequest("catalog"), false);
  EXPECT_EQ(Source(answer), "cloud-required");
  EXPECT_EQ(Reason(answer), "gateway-stopping");
  // A cycle after shutdown still returns the normal 15 000.
  EXPECT_EQ(Sync->RunBackgroundCycle(), 15000u);
  Sync.reset();  // joins the thread
  // At most two requests: the first read and possibly one background cycle before Shutdown.
  EXPECT_LE(SyncRequests(), 2u);
}

// ---- namespace folders ----

TEST_F(EdgeSyncTest, AFifthNamespaceIsRefusedUntilAnAbandonedOneIsDeleted) {
  // Together with the fixture's gateway, these three make four live namespaces under the same
  // root.
  std::vector<std::unique_ptr<TEdgeSync>> others;
  for (const char* secret : {"secret-b-of-32-characters-at-least", "secret-c-of-32-characters-at-least",
                             "secret-d-of-32-characters-at-least"})
    others.push_back(std::make_unique<TEdgeSync>(Config(secret), CloudClient(secret), Audit.Proc(), Options()));
  const std::string fifthSecret = "secret-e-of-32-characters-at-least";
  // A fifth live gateway is refused by the namespace budget.
  EXPECT_EQ(ErrorOf([&] { TEdgeSync(Config(fifthSecret), CloudClient(fifthSecret), Audit.Proc(), Options()); }),
            "Edge concurrent namespace disk budget");

  // A stopped gateway leaves its namespace behind; it is deleted when it holds only its
  // database files, and kept when it holds anything else.
  const fs::path abandoned = others[0]->NamespaceFolder();
  const fs::path keptFolder = others[1]->NamespaceFolder();
  // Destroying the gateways leaves their folders on disk.
  others[0].reset();
  others[1].reset();
  // A foreign folder inside makes this namespace one that must be kept.
  std::filesystem::create_directory(keptFolder / "notes");
  ASSERT_TRUE(fs::exists(abandoned / "read-model.db"));
  // The fifth gateway now fits, because the abandoned namespace, holding only its database files,
  // is deleted.
  TEdgeSync fifth(Config(fifthSecret), CloudClient(fifthSecret), Audit.Proc(), Options());
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(keptFolder / "read-model.db"));
  // The new folder gives the owner read, write and execute and gives nobody else any access.
  EXPECT_EQ(fs::status(fifth.NamespaceFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The marker file edge-owned-v1 holds edge-read-v1.
  EXPECT_EQ(DefaultFileSystem().ReadFile(fifth.NamespaceFolder() / "edge-owned-v1"), "edge-read-v1");
}

TEST(EdgeNamespace, RootsThatAreNotLocalOrTooCrowdedAreRefused) {
  TTempDir dir;
  const std::string name = EdgeNamespaceName("https://cloud", "NB1", "secret");
  // The namespace name is the SHA-256 hex of URL, store and secret joined by "|".
  EXPECT_EQ(name, Sha256Hex("https://cloud|NB1|secret"));

  // A file-system wrapper that reports every path as not local, so the local-disk check can be
  // tested without a network share.
  struct TRemoteDisk : TFileSystemWrapper {
    TRemoteDisk() : TFileSystemWrapper(DefaultFileSystem()) {}
    bool IsOnLocalDisk(const fs::path&) override { return false; }
  } remote;
  // A UNC path is refused outright.
  EXPECT_EQ(ErrorOf([&] { PrepareEdgeNamespace("//server/share/edge", name); }),
            "Edge cache requires a local dedicated directory");
  EXPECT_EQ(ErrorOf([&] { PrepareEdgeNamespace(dir / "edge", name, remote); }),
            "Edge cache requires a local dedicated directory");
  // The name "ABC" is refused with the same message as a non-local root.
  EXPECT_EQ(ErrorOf([&] { PrepareEdgeNamespace(dir / "edge", "ABC"); }),
            "Edge cache requires a local dedicated directory");

  // 127 entries and our own namespace make the 128 a root may hold.
  for (int i = 0; i < 127; ++i) dir.Write("edge/entry-" + std::to_string(i), "");
  // Preparing the same namespace twice succeeds, so the second call does not count its own folder
  // again.
  EXPECT_EQ(ErrorOf([&] { PrepareEdgeNamespace(dir / "edge", name); }), "");
  EXPECT_EQ(ErrorOf([&] { PrepareEdgeNamespace(dir / "edge", name); }), "");
  dir.Write("edge/entry-127", "");
  // The 128th foreign entry plus the namespace would exceed the 128 a root may hold.
  EXPECT_EQ(ErrorOf([&] { PrepareEdgeNamespace(dir / "edge", name); }), "Edge namespace directory budget");
}

TEST_F(EdgeSyncTest, AUncCacheDirectoryIsRefused) {
  TOrvaneConfig config = Config();
  // This UNC path is refused with the SQLite local-disk message, not the namespace one.
  config.EdgeCacheDir = "\\\\server\\share\\edge";
  EXPECT_EQ(ErrorOf([&] { TEdgeSync(config, CloudClient(), Audit.Proc(), Options()); }),
            "Edge SQLite requires a local disk");
}

}  // namespace
