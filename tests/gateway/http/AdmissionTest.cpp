// Admission of connections and bodies: the per-address connection limit with its leases,
// the internal game marks of the header stage and the body limits they choose.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "gateway/http/uAdmission.h"
#include "tests/gateway/http/GatewayTestServer.h"

using namespace std::chrono_literals;

namespace {

// A request that no route serves, so the answer is the plain 404.
TLanRequest UnroutedRequest() {
  TLanRequest request;
  request.Target = "/no-such-route";
  return request;
}

// Polls every 10 ms for up to 5 s and checks once more after the deadline. The server updates its
// counts on its own threads after a connect or close, so the caller must wait for them.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return done();
}

// Only the body size matters to the limit checks. The content type is JSON but the body of 'x'
// bytes is not valid JSON.
TLanRequest PostOf(const std::string& target, size_t bodyBytes) {
  TLanRequest request;
  request.Method = "POST";
  request.Target = target;
  request.Headers = {{"Content-Type", "application/json"}};
  request.Body = std::string(bodyBytes, 'x');
  return request;
}

}  // namespace

// Each peer may hold 32 connections. The 33rd still completes the TCP connect but is then closed
// without any answer.
TEST(AdmissionTest, TheThirtyThirdConnectionOfOnePeerIsClosedAndAFreedPlaceIsTakenAgain) {
  TGatewayTestServer gateway;
  const std::string peer = "127.0.0.3";
  std::vector<std::unique_ptr<TLanConnection>> idle;
  for (int i = 0; i < 32; ++i) idle.push_back(std::make_unique<TLanConnection>(gateway.Port(), "127.0.0.1", peer));
  // The extra connection is opened only once the server has counted all 32, so it is surely the
  // 33rd.
  ASSERT_TRUE(WaitUntil([&] { return gateway.Server->Admission().OpenConnections(peer) == 32; }));

  TLanConnection extra(gateway.Port(), "127.0.0.1", peer);
  ASSERT_TRUE(extra.Connected());
  EXPECT_TRUE(extra.ClosedWithoutAnswer(5s));
  EXPECT_EQ(gateway.Client("127.0.0.4").Get("/elsewhere").Status, 404) << "another peer has its own count";

  // The idle ones were admitted: one of them is still answered.
  EXPECT_EQ(idle[0]->Exchange(UnroutedRequest()).Status, 404);
  idle[1]->Close();
  // The wait expects 30, two fewer than the 32 admitted, before a new connection from the same
  // peer is tried.
  ASSERT_TRUE(WaitUntil([&] { return gateway.Server->Admission().OpenConnections(peer) == 30; }));
  TLanConnection next(gateway.Port(), "127.0.0.1", peer);
  EXPECT_EQ(next.Exchange(UnroutedRequest()).Status, 404);
  EXPECT_EQ(gateway.LogText().find("127.0.0.3\t"), std::string::npos) << "refused connections are not logged";
}

// Seats that hold every slot open (a head that never ends) cannot lock the gateway PC out.
TEST(AdmissionTest, LoopbackKeepsReservedSlotsWhenSeatsHoldAllOthers) {
  TOrvaneConfig config = GatewayTestConfig();
  // With 16 in all and 4 kept back, 12 slots are open to seats.
  config.MaxConcurrent = 16;  // 4 of them reserved for the gateway PC
  TGatewayTestServer gateway(config);
  std::vector<std::unique_ptr<TLanConnection>> held;
  for (int i = 0; i < 12; ++i) {
    // The 12 connections are spread over three seats so no single peer reaches its own limit. Each
    // sends only a request line and never ends the head, so every connection stays held.
    const std::string seat = "127.0.0." + std::to_string(2 + i % 3);
    held.push_back(std::make_unique<TLanConnection>(gateway.Port(), "127.0.0.1", seat));
    held.back()->Send("POST /getNotice HTTP/1.1\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] {
    int open = 0;
    for (const char* seat : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
      open += gateway.Server->Admission().OpenConnections(seat);
    return open == 12;
  }));
  // A fourth seat finds no free unreserved slot and is closed without an answer.
  TLanConnection extra(gateway.Port(), "127.0.0.1", "127.0.0.5");
  extra.Send("POST /getNotice HTTP/1.1\r\n");
  EXPECT_TRUE(extra.ClosedWithoutAnswer(5s));

  // The loopback health check must be served from a reserved slot within 2 s, rather than waiting
  // for a held connection to end.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(gateway.Client().Get("/__gateway/health").Status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(AdmissionTest, ALeaseIsGivenBackExactlyOnce) {
  // The limit here is 2 connections per peer.
  TConnectionAdmission admission(2);
  THttpConnection first, second, third, unnamed;
  // The IPv4-mapped IPv6 form and the plain IPv4 form count as one peer, so the count for the
  // plain form reaches 2. A blank peer address is refused.
  first.PeerIP = "::ffff:192.168.1.5";
  second.PeerIP = third.PeerIP = "192.168.1.5";
  unnamed.PeerIP = "  ";
  EXPECT_FALSE(admission.Admit(unnamed));
  ASSERT_TRUE(admission.Admit(first));
  EXPECT_FALSE(admission.Admit(first)) << "a connection holding a lease is refused";
  ASSERT_TRUE(admission.Admit(second));
  EXPECT_FALSE(admission.Admit(third));
  EXPECT_EQ(admission.OpenConnections("192.168.1.5"), 2);

  // Calling Leave twice and then dropping the lease still lowers the count by one only.
  TConnectionAdmission::Leave(first);
  TConnectionAdmission::Leave(first);
  first.Lease.reset();
  EXPECT_EQ(admission.OpenConnections("192.168.1.5"), 1);
  ASSERT_TRUE(admission.Admit(third));
  second.Lease.reset();  // destroying a lease releases it
  third.Lease.reset();
  EXPECT_EQ(admission.OpenConnections("192.168.1.5"), 0);
}

// A mark survives only for an exact game path, in any case, from loopback or a private address. A
// public peer, a query string or another path leaves neither mark. Marks the client sent are
// removed in every case, including duplicates and a lower-case header name.
TEST(AdmissionTest, OnlyTheGatewaySetsTheInternalGameMarks) {
  struct TCase {
    const char* Peer;
    const char* Target;
    bool GameRead;
    bool GameDiagnostic;
  };
  const TCase cases[] = {
      {"192.168.1.20", "/gameRead", true, false},   {"127.0.0.1", "/GAMEAUTHORIZATION", true, false},
      {"10.0.0.5", "/gameDiagnostic", false, true}, {"8.8.8.8", "/gameRead", false, false},
      {"8.8.8.8", "/gameDiagnostic", false, false}, {"192.168.1.20", "/gameRead?x=1", false, false},
      {"192.168.1.20", "/register", false, false},
  };
  for (const TCase& c : cases) {
    THttpRequestHead head;
    head.Target = c.Target;
    head.Headers.Add(kGameReadMark, "1");
    head.Headers.Add("x-vx-internal-gamediagnostic", "1");
    head.Headers.Add(kGameReadMark, "1");
    ApplyHeaderStage(c.Peer, head);
    EXPECT_EQ(head.Headers.Value(kGameReadMark), c.GameRead ? "1" : "") << c.Peer << " " << c.Target;
    EXPECT_EQ(head.Headers.Value(kGameDiagnosticMark), c.GameDiagnostic ? "1" : "") << c.Peer << " " << c.Target;
  }
}

// The read mark sets the limit to 196608 (3 × 65536) whatever the base, so a base of 1048576 is
// lowered too. The diagnostic mark caps the limit at 8192 but keeps a smaller base such as 4096.
// When both marks are set, the diagnostic cap wins.
TEST(AdmissionTest, TheMarksChooseTheBodyLimit) {
  THttpHeaders none, read, diagnostic, both;
  read.Add(kGameReadMark, "1");
  diagnostic.Add(kGameDiagnosticMark, "1");
  both.Add(kGameReadMark, "1");
  both.Add(kGameDiagnosticMark, "1");
  EXPECT_EQ(AdmittedBodyLimit(65536, none), 65536);
  EXPECT_EQ(AdmittedBodyLimit(65536, read), 196608);
  EXPECT_EQ(AdmittedBodyLimit(1048576, read), 196608);
  EXPECT_EQ(AdmittedBodyLimit(65536, diagnostic), 8192);
  EXPECT_EQ(AdmittedBodyLimit(4096, diagnostic), 4096);
  EXPECT_EQ(AdmittedBodyLimit(65536, both), 8192);
}

// The header stage strips the client's mark. The 100 KiB body is then over the default 64 KiB
// limit, and the connection ends without an answer.
TEST(AdmissionTest, AClientSentGameReadMarkGetsNoLargerBody) {
  TGatewayTestServer gateway;
  const TLanClient client = gateway.Client();
  TLanRequest marked = PostOf("/register", 100 * 1024);
  marked.Headers.emplace_back("X-VX-Internal-GameRead", "1");
  const TLanAnswer refused = client.Send(marked);
  EXPECT_TRUE(refused.Connected);
  EXPECT_FALSE(refused.Answered) << refused.Raw;

  TLanRequest chunked = PostOf("/register", 100 * 1024);
  chunked.Chunked = true;
  // A chunked body is cut off once its running size passes the limit, just as a declared length
  // is.
  EXPECT_FALSE(client.Send(chunked).Answered) << "a chunked body growing over the limit";

  // Within MaxBodyBytes the request reaches the routes and is answered.
  EXPECT_TRUE(client.Send(PostOf("/register", 65536)).Answered);
}

// These cases probe both sides of each limit: 196608 is admitted and 196609 refused, and 8192 is
// admitted and 8193 refused. /gameRecord gets no mark, so 65537 is over the default limit.
TEST(AdmissionTest, GameEndpointsHaveTheirOwnBodyLimits) {
  TGatewayTestServer gateway;
  const TLanClient client = gateway.Client();
  struct TCase {
    const char* Target;
    size_t Bytes;
    bool Admitted;
  };
  const TCase cases[] = {
      {"/gameRead", 150 * 1024, true}, {"/gameAuthorization", 196608, true}, {"/gameRead", 196609, false},
      {"/gameDiagnostic", 8192, true}, {"/gameDiagnostic", 8193, false},     {"/gameRecord", 65537, false},
  };
  for (const TCase& c : cases) {
    const TLanAnswer answer = client.Send(PostOf(c.Target, c.Bytes));
    ASSERT_TRUE(answer.Connected);
    EXPECT_EQ(answer.Answered, c.Admitted) << c.Target << " " << c.Bytes;
    // Admitted bodies reach the game endpoints, which refuse the unsigned request.
    if (c.Admitted) {
      EXPECT_EQ(answer.Status, 401) << c.Target;
    }
  }
}
