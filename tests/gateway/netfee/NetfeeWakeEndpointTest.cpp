// "/netfee/wake" through the gateway's route table: the body rules, the per-peer limit and
// the signed answers.
#include <gtest/gtest.h>

#include <string>

#include "core/uJson.h"
#include "gateway/http/uRequestSigning.h"
#include "tests/gateway/http/GatewayTestServer.h"

namespace {

// Tests send POST /netfee/wake through the test gateway's Inject route rather than a socket. A
// table of signed requests checks the status and exact body each body shape or stamp earns. A
// fixed stamp sent twice checks replay refusal and the signature on the refusal, a loop checks the
// per-peer budget, and a config with an empty seat key checks that any key is refused. Only a 200
// carries kScheduled, with funds_authorized false; every refusal checked here carries the bare
// {"ok":false} body.
const char* kScheduled = R"({"ok":true,"scheduled":true,"funds_authorized":false})";

// Builds the one-member object {"purpose":"netfee-wake"} that the valid row sends unchanged and
// the other rows add to or alter.
TJsonValue WakeMembers() {
  TJsonValue members = TJsonValue::Object();
  members.Add("purpose", TJsonValue::String("netfee-wake"));
  return members;
}

THttpResponse Send(TGatewayTestServer& gateway, const TLanRequest& request, const std::string& peer = "192.168.1.20") {
  return gateway.Inject(peer, "POST", "/netfee/wake", request.Headers, request.Body);
}

TEST(NetfeeWakeEndpointTest, AnswersByTheBodyRules) {
  TGatewayTestServer gateway;
  const std::string& key = gateway.Config.GatewayAccessKey;
  TJsonValue extra = WakeMembers();
  extra.Add("amount", TJsonValue::Int(10));
  TJsonValue otherPurpose = TJsonValue::Object();
  otherPurpose.Add("purpose", TJsonValue::String("netfee-pay"));
  TJsonValue padded = WakeMembers();
  // 2100 padding spaces take the body past the 2048 bytes the row's label names.
  padded.Set("purpose", TJsonValue::String("netfee-wake" + std::string(2100, ' ')));
  struct TRow {
    const char* Label;
    TLanRequest Request;
    int Status;
  } rows[] = {
      {"valid", SeatPost("/netfee/wake", key, WakeMembers()), 200},
      {"fourth member", SeatPost("/netfee/wake", key, extra), 400},
      {"other purpose", SeatPost("/netfee/wake", key, otherPurpose), 400},
      {"over 2048 bytes", SeatPost("/netfee/wake", key, padded), 400},
      {"wrong key", SeatPost("/netfee/wake", std::string(64, 'b'), WakeMembers()), 401},
      {"stale", SeatPost("/netfee/wake", key, WakeMembers(), {UnixNow() - 400, NewGuidHex()}), 403},
  };
  // All six rows go from the same default peer, far inside its 60-per-minute budget, so no row's
  // answer comes from the limit.
  for (const TRow& row : rows) {
    const THttpResponse answer = Send(gateway, row.Request);
    EXPECT_EQ(answer.Status, row.Status) << row.Label;
    EXPECT_EQ(answer.Body, row.Status == 200 ? kScheduled : R"({"ok":false})") << row.Label;
  }
  // A replayed request is refused, and the answer is signed with its nonce.
  const TRequestStamp stamp;
  // One fixed stamp makes the second send carry the very nonce the first used. The refusal is
  // still signed over status 403, that nonce, the body and the seat key, so a seat can verify even
  // a refusal.
  const TLanRequest once = SeatPost("/netfee/wake", key, WakeMembers(), stamp);
  EXPECT_EQ(Send(gateway, once).Status, 200);
  const THttpResponse replay = Send(gateway, once);
  EXPECT_EQ(replay.Status, 403);
  EXPECT_EQ(replay.Headers.Value(kSeatResponseSignatureHeader),
            ResponseSignature(403, stamp.Nonce, R"({"ok":false})", key));
}

TEST(NetfeeWakeEndpointTest, SixtyWakesPerPeerAndMinute) {
  TGatewayTestServer gateway;
  const std::string& key = gateway.Config.GatewayAccessKey;
  // ASSERT stops at the first refused wake, and i is streamed so the failure names which of the 60
  // it was.
  for (int i = 1; i <= 60; ++i) ASSERT_EQ(Send(gateway, SeatPost("/netfee/wake", key, WakeMembers())).Status, 200) << i;
  // The 61st wake from the same peer inside the minute is refused with 403.
  EXPECT_EQ(Send(gateway, SeatPost("/netfee/wake", key, WakeMembers())).Status, 403);
  // Another peer address has its own count and still gets 200 right after the first peer is cut
  // off.
  EXPECT_EQ(Send(gateway, SeatPost("/netfee/wake", key, WakeMembers()), "192.168.1.21").Status, 200);
}

TEST(NetfeeWakeEndpointTest, WithoutSeatKeyEveryWakeIsUnauthorised) {
  TOrvaneConfig config = GatewayTestConfig();
  // With the configured seat key cleared, a well-formed 64-character key must not match, so the
  // gateway answers 401 with the bare failure body.
  config.GatewayAccessKey.clear();
  TGatewayTestServer gateway(config);
  const THttpResponse answer = Send(gateway, SeatPost("/netfee/wake", std::string(64, 'a'), WakeMembers()));
  EXPECT_EQ(answer.Status, 401);
  EXPECT_EQ(answer.Body, R"({"ok":false})");
}

}  // namespace
