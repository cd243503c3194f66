// "/edge/read" through the real gateway server and its cloud, the TLS mock cloud: both
// roles, the request checks and their answers, the signed answers, and the gateway with
// the projection off, failed or without its background thread.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "tests/gateway/http/GatewayTestServer.h"
#include "tests/support/uLanClient.h"
#include "tests/support/uMockCloud.h"
#include "tests/support/uMockEdgeCloud.h"

namespace {

using namespace std::chrono_literals;

// The fixture issues this grant to the mock edge cloud for kind "cashier_orders", computer "TILL"
// and session "c-1", and CashierOrders sends exactly those values with it.
constexpr const char* kGrant = "grant-of-the-cashier";
// Answered with status 200 and signed with the seat key whenever the projection is off or could
// not start, so a seat can tell it to go to the cloud.
constexpr const char* kDisabledBody =
    R"({"ok":false,"confirmed":false,"source":"cloud-required","reason":"edge-disabled","retryable":true})";
// These fixed bodies are compared byte for byte with the answers, so their member order and
// spacing matter.
constexpr const char* kAuthRequired = R"({"ok":false,"confirmed":false,"reason":"edge-auth-required"})";
constexpr const char* kRejected = R"({"ok":false,"confirmed":false,"reason":"edge-request-rejected"})";
constexpr const char* kInvalid = R"({"ok":false,"confirmed":false,"reason":"edge-read-invalid"})";

// Background sync is off so that sync requests reach the mock cloud only because of a read; the
// tests count them (one after a catalog read, none after 200 ms idle).
TOrvaneConfig EdgeConfig(const std::string& cloudUrl) {
  TOrvaneConfig config = GatewayTestConfig();
  config.ServerUrl = cloudUrl;
  config.EdgeEnabled = true;
  config.EdgeCacheMaxMB = 16;
  config.EdgeTimeoutMS = 5000;
  config.EdgeCloudFallback = true;
  config.EdgeBackgroundSync = false;
  return config;
}

// A read body with "ts" and "nonce".
std::string ReadBody(TJsonValue members, const TRequestStamp& stamp = {}) {
  // Pass a stamp when the test needs its nonce to check the answer's signature; the default stamp
  // is a fresh one.
  return StampedJsonBody(std::move(members), stamp);
}

// "kind" is always the first member; callers add theirs after it.
TJsonValue Kind(const std::string& kind) {
  TJsonValue members = TJsonValue::Object();
  members.Add("kind", TJsonValue::String(kind));
  return members;
}

TJsonValue CashierOrders() {
  TJsonValue members = Kind("cashier_orders");
  members.Add("grant", TJsonValue::String(kGrant));
  members.Add("computer", TJsonValue::String("TILL"));
  members.Add("session", TJsonValue::String("c-1"));
  return members;
}

// Cloud and Edge are built before the gateway and, by member order, outlive it; each test starts
// its own gateway so it can change the configuration first.
class EdgeReadEndpointTest : public ::testing::Test {
 protected:
  // Edge takes the store id and client secret of the same test configuration the gateway starts
  // from; the grant expires 60 s after construction.
  EdgeReadEndpointTest() : Edge(GatewayTestConfig().NetBarId, GatewayTestConfig().BackendClientSecret) {
    Edge.Install(Cloud);
    Edge.SetCatalog(R"({"items":["tea"]})");
    Edge.IssueGrant(kGrant, TMockEdgeGrant{"cashier_orders", "TILL", "c-1", UnixNow() + 60}, R"({"orders":[7]})");
  }

  // The new server is built before the assignment destroys the previous one, so a second call
  // briefly runs two servers against the same mock cloud.
  void StartGateway(TOrvaneConfig config) { Gateway = std::make_unique<TGatewayTestServer>(std::move(config)); }
  void StartGateway() { StartGateway(EdgeConfig(Cloud.Url())); }

  // Read from the running gateway's configuration, so they follow any key a test sets before
  // starting it.
  const std::string& SeatKey() const { return Gateway->Config.GatewayAccessKey; }
  const std::string& CashierKey() const { return Gateway->Config.CashierAccessKey; }
  TLanAnswer Send(const TLanRequest& request) const { return Gateway->Client().Send(request); }

  TMockCloud Cloud;
  TMockEdgeCloud Edge;
  std::unique_ptr<TGatewayTestServer> Gateway;
};

// A single read of the catalog causes exactly one sync request, and "cloud_fallback" must be the
// last member of the answer.
TEST_F(EdgeReadEndpointTest, ASeatReadsTheConfirmedCatalogInASignedAnswer) {
  StartGateway();
  const TRequestStamp stamp;
  const TLanAnswer answer = Send(EdgeReadPost(ReadBody(Kind("catalog"), stamp), SeatKey()));
  ASSERT_EQ(answer.Status, 200) << answer.Raw;
  ExpectStandardJsonHeaders(answer);
  EXPECT_TRUE(HasResponseSignature(answer, "X-Gateway-Response-Signature", SeatKey(), stamp.Nonce));
  const TJsonValue body = ParseJson(answer.Body);
  EXPECT_EQ(body.GetString("source"), "gateway-sqlite");
  EXPECT_EQ(WriteJson(*body.Find("data")), R"({"items":["tea"]})");
  EXPECT_EQ(body.Members().back().Name, "cloud_fallback");
  EXPECT_EQ(body.GetBoolean("cloud_fallback"), true);
  EXPECT_EQ(Cloud.RequestsTo(kMockEdgeSyncPath).size(), 1u);
}

// A seat asking for cashier orders passes authentication but fails validation, which is why its
// 400 answer is still signed.
TEST_F(EdgeReadEndpointTest, CashierOrdersAreServedOnlyInTheCashierRole) {
  StartGateway();
  const TRequestStamp seatStamp;
  const TLanAnswer asSeat = Send(EdgeReadPost(ReadBody(CashierOrders(), seatStamp), SeatKey()));
  EXPECT_EQ(asSeat.Status, 400);
  EXPECT_EQ(asSeat.Body, kInvalid);
  EXPECT_TRUE(HasResponseSignature(asSeat, "X-Gateway-Response-Signature", SeatKey(), seatStamp.Nonce));

  const TRequestStamp cashierStamp;
  // The trailing true makes this a cashier request, as the cashier signature header in its answer
  // shows.
  const TLanAnswer asCashier = Send(EdgeReadPost(ReadBody(CashierOrders(), cashierStamp), CashierKey(), true));
  ASSERT_EQ(asCashier.Status, 200) << asCashier.Raw;
  EXPECT_TRUE(HasResponseSignature(asCashier, "X-Cashier-Response-Signature", CashierKey(), cashierStamp.Nonce));
  EXPECT_FALSE(asCashier.Headers.Has("X-Gateway-Response-Signature"));
  EXPECT_EQ(WriteJson(*ParseJson(asCashier.Body).Find("data")), R"({"orders":[7]})");

  // The cashier's key does not make a seat request, nor the seat's a cashier request.
  EXPECT_EQ(Send(EdgeReadPost(ReadBody(CashierOrders()), SeatKey(), true)).Status, 401);
  // Signed with the cashier's key but sent as a seat request, it fails authentication and gets the
  // unsigned-body reason.
  TLanRequest cashierSignedAsSeat = EdgeReadPost(ReadBody(Kind("catalog")), CashierKey());
  EXPECT_EQ(Send(cashierSignedAsSeat).Body, kAuthRequired);
}

TEST_F(EdgeReadEndpointTest, RequestsAreRefusedWithTheirFixedBodies) {
  StartGateway();
  struct TRow {
    const char* Label;
    TLanRequest Request;
    int Status;
    const char* Body;
    bool Signed;  // with the request's nonce
  };
  // 61 s before now.
  const TRequestStamp stale{UnixNow() - 61};
  const TRequestStamp upper{UnixNow(), UpperAscii(NewGuidHex())};
  const TRequestStamp good;
  TLanRequest upperSignature = EdgeReadPost(ReadBody(Kind("catalog"), good), SeatKey());
  upperSignature.Headers.back().second = UpperAscii(upperSignature.Headers.back().second);
  TLanRequest textPlain = EdgeReadPost(ReadBody(Kind("catalog")), SeatKey());
  textPlain.Headers.front().second = "text/plain";
  TJsonValue padded = Kind("catalog");
  // 8200 characters of padding push the body past 8192 bytes.
  padded.Add("pad", TJsonValue::String(std::string(8200, 'x')));

  // Order matters: "replayed nonce" reuses the stamp of "signature in capitals", which was
  // accepted first and so used up that nonce.
  std::vector<TRow> rows;
  rows.push_back(
      {"wrong key", EdgeReadPost(ReadBody(Kind("catalog")), std::string(64, 'b')), 401, kAuthRequired, false});
  rows.push_back({"signature in capitals", upperSignature, 200, nullptr, true});
  rows.push_back({"not JSON content", textPlain, 400, kInvalid, false});
  rows.push_back({"body over 8192 bytes", EdgeReadPost(ReadBody(padded), SeatKey()), 400, kInvalid, false});
  rows.push_back({"not an object", EdgeReadPost("[1]", SeatKey()), 400, kInvalid, false});
  rows.push_back(
      {"time stamp 61 s old", EdgeReadPost(ReadBody(Kind("catalog"), stale), SeatKey()), 403, kRejected, true});
  rows.push_back(
      {"nonce in capitals", EdgeReadPost(ReadBody(Kind("catalog"), upper), SeatKey()), 403, kRejected, false});
  rows.push_back({"replayed nonce", EdgeReadPost(ReadBody(Kind("catalog"), good), SeatKey()), 403, kRejected, true});
  // Authentication and the stamp pass, so even this refusal carries a signature.
  rows.push_back({"unknown kind", EdgeReadPost(ReadBody(Kind("menu")), SeatKey()), 400, kInvalid, true});
  for (const TRow& row : rows) {
    const TLanAnswer answer = Send(row.Request);
    EXPECT_EQ(answer.Status, row.Status) << row.Label << "\n" << answer.Raw;
    if (row.Body) {
      EXPECT_EQ(answer.Body, row.Body) << row.Label;
    }
    // The nonce comes from the request body itself; bodies that are not JSON objects yield an
    // empty nonce.
    const std::string nonce =
        ParseJson(row.Request.Body).IsObject() ? ParseJson(row.Request.Body).GetString("nonce").value_or("") : "";
    // A signature must be present exactly when the row says so, never on the other refusals.
    EXPECT_EQ(HasResponseSignature(answer, "X-Gateway-Response-Signature", SeatKey(), nonce), row.Signed) << row.Label;
  }
}

// 31 characters, one short of the 32 used by the tests' own keys; even a request signed correctly
// with it is refused.
TEST_F(EdgeReadEndpointTest, AShortKeyIsNeverAccepted) {
  TOrvaneConfig config = EdgeConfig(Cloud.Url());
  config.GatewayAccessKey = std::string(31, 'k');
  StartGateway(config);
  const TLanAnswer answer = Send(EdgeReadPost(ReadBody(Kind("catalog")), config.GatewayAccessKey));
  EXPECT_EQ(answer.Status, 401);
  EXPECT_EQ(answer.Body, kAuthRequired);
}

// With the projection switched off by configuration nothing is logged, unlike a projection that
// fails to start.
TEST_F(EdgeReadEndpointTest, WithoutAProjectionEveryReadIsSentToTheCloud) {
  TOrvaneConfig off = EdgeConfig(Cloud.Url());
  off.EdgeEnabled = false;
  StartGateway(off);
  const TRequestStamp stamp;
  const TLanAnswer answer = Send(EdgeReadPost(ReadBody(Kind("catalog"), stamp), SeatKey()));
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body, kDisabledBody);
  EXPECT_TRUE(HasResponseSignature(answer, "X-Gateway-Response-Signature", SeatKey(), stamp.Nonce));
  EXPECT_EQ(Gateway->LogLines("EDGE_DISABLED_SAFE_FALLBACK", "127.0.0.1"), 0u);

  // A projection that cannot start is logged once and the gateway runs without it.
  TOrvaneConfig failing = EdgeConfig(Cloud.Url());
  // A network path makes the projection refuse to start with the reason checked below.
  failing.EdgeCacheDir = "//fileserver/edge";
  StartGateway(failing);
  EXPECT_EQ(Send(EdgeReadPost(ReadBody(Kind("catalog")), SeatKey())).Body, kDisabledBody);
  EXPECT_NE(Gateway->LogText().find("\tEDGE_DISABLED_SAFE_FALLBACK\t127.0.0.1\t\tEEdgeError reason=Edge SQLite "
                                    "requires a local disk"),
            std::string::npos)
      << Gateway->LogText();
  // Counted over both gateways on the shared mock cloud: neither one synced.
  EXPECT_EQ(Cloud.RequestsTo(kMockEdgeSyncPath).size(), 0u);
}

TEST_F(EdgeReadEndpointTest, TheBackgroundThreadRunsOnlyWhenConfigured) {
  StartGateway();  // background sync off
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Cloud.RequestsTo(kMockEdgeSyncPath).size(), 0u);

  TOrvaneConfig background = EdgeConfig(Cloud.Url());
  background.EdgeBackgroundSync = true;
  StartGateway(background);
  // The first background sync carries an empty grant.
  ASSERT_TRUE(Cloud.WaitForRequests(1, 10s, kMockEdgeSyncPath));
  EXPECT_EQ(ParseJson(Cloud.RequestsTo(kMockEdgeSyncPath)[0].Body).GetString("grant"), "");
  const auto confirmed = [&] { return Gateway->LogLines("EDGE_SYNC_CONFIRMED", "127.0.0.1") == 1; };
  // Polls for up to about 2 s (200 waits of 10 ms) until exactly one confirmation line appears.
  for (int wait = 0; wait < 200 && !confirmed(); ++wait) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(confirmed()) << Gateway->LogText();
  Gateway.reset();  // stops the thread with the gateway
}

}  // namespace
