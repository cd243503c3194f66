// Peer classification, request budgets, the replay cache and the circuit breaker.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/uClock.h"
#include "core/uPeerAddress.h"
#include "gateway/cloud/uCircuitBreaker.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uReplayCache.h"
#include "gateway/http/uRequestBudget.h"

namespace {

using namespace std::chrono_literals;

// Unit-tests the gateway's security pieces in isolation: peer-address classification and
// normalisation, the keyed per-minute request budget, the nonce replay cache and the cloud circuit
// breaker. Each time-dependent test starts a TManualClock at fixed values and advances it to the
// millisecond on each side of a window or expiry, so both sides of every boundary are checked.
const auto kWall = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

TEST(PeerAddress, ClassifiesPrivateAndLoopbackPeers) {
  struct TCase {
    const char* Ip;
    bool Private;
    bool Loopback;
  };
  const TCase cases[] = {
      {"10.1.2.3", true, false},
      {"127.0.0.1", true, true},
      {"127.5.0.1", true, false},
      {"192.168.0.9", true, false},
      {"192.169.0.9", false, false},
      {"172.16.0.1", true, false},
      {"172.31.255.1", true, false},
      {"172.15.0.1", false, false},
      {"172.32.0.1", false, false},
      {"169.254.1.1", true, false},
      {"169.253.1.1", false, false},
      {"8.8.8.8", false, false},
      {"::1", true, true},
      {"0:0:0:0:0:0:0:1", true, true},
      {" ::FFFF:192.168.1.5 ", true, false},
      {"::ffff:8.8.8.8", false, false},
      {"FE80::1", true, false},
      {"fc00::7", true, false},
      {"fd12:3456::1", true, false},
      {"2001:db8::1", false, false},
      {"10.1.2", false, false},
      {"10.1.2.3.4", false, false},
      {"x.1.2.3", false, false},
      {"", false, false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(IsPrivatePeer(c.Ip), c.Private) << c.Ip;
    EXPECT_EQ(IsLoopbackPeer(c.Ip), c.Loopback) << c.Ip;
  }
}

TEST(PeerAddress, NormalisesMappedAndLongLoopbackForms) {
  // Surrounding whitespace is trimmed, the IPv4-mapped prefix is dropped, the long loopback form
  // becomes ::1 and hex digits are lower-cased.
  EXPECT_EQ(NormalizePeerIP(" ::FFFF:192.168.1.5\t"), "192.168.1.5");
  EXPECT_EQ(NormalizePeerIP("0:0:0:0:0:0:0:1"), "::1");
  EXPECT_EQ(NormalizePeerIP("FE80::ABCD"), "fe80::abcd");
}

TEST(RequestBudget, RefusesBeyondTheLimitUntilTheWindowEnds) {
  TManualClock clock(1000, kWall);
  TRequestBudget budget;
  for (int i = 0; i < 1200; ++i) ASSERT_TRUE(budget.AllowRequest("all:192.168.1.20", 1200)) << i;
  EXPECT_FALSE(budget.AllowRequest("all:192.168.1.20", 1200));
  EXPECT_TRUE(budget.AllowRequest("all:192.168.1.21", 1200)) << "keys are counted apart";

  // 59999 ms after the first request the window is still running; one more millisecond reaches 60
  // s and opens a new one.
  clock.Advance(59999ms);
  EXPECT_FALSE(budget.AllowRequest("all:192.168.1.20", 1200)) << "still the same window";
  clock.Advance(1ms);
  EXPECT_TRUE(budget.AllowRequest("all:192.168.1.20", 1200)) << "a new window after 60 s";
}

TEST(RequestBudget, RefusedRequestsCountAgainstTheWindow) {
  TManualClock clock(1000, kWall);
  TRequestBudget budget;
  EXPECT_TRUE(budget.AllowRequest("cashier:10.0.0.5", 1));
  // Each refusal still adds to the count, so after one allowed request and three refused ones the
  // count is 4.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(budget.AllowRequest("cashier:10.0.0.5", 1));
  // A limit raised within the window still sees the refused requests: 5 counted so far.
  EXPECT_FALSE(budget.AllowRequest("cashier:10.0.0.5", 4));
  // This is the sixth request, within a limit of 6, so it is allowed.
  EXPECT_TRUE(budget.AllowRequest("cashier:10.0.0.5", 6));
}

TEST(RequestBudget, PrunesEndedWindowsOnlyWhenLarge) {
  TManualClock clock(1000, kWall);
  TRequestBudget budget;
  // Exactly kPruneAbove keys are added; the count is not above the threshold, so nothing is
  // pruned.
  for (size_t i = 0; i < TRequestBudget::kPruneAbove; ++i) budget.AllowRequest("all:" + std::to_string(i), 10);
  EXPECT_EQ(budget.EntryCount(), TRequestBudget::kPruneAbove);

  clock.Advance(30000ms);
  budget.AllowRequest("fresh:a", 10);  // 4097 entries, all windows still running
  EXPECT_EQ(budget.EntryCount(), TRequestBudget::kPruneAbove + 1);

  clock.Advance(30000ms);  // the first 4096 windows are now 60 s old
  budget.AllowRequest("fresh:b", 10);
  // Once the map is above kPruneAbove, the 4096 ended windows are dropped, leaving fresh:a, whose
  // window is 30 s old, and fresh:b.
  EXPECT_EQ(budget.EntryCount(), 2u);
}

TEST(ReplayCache, CapacityFollowsMaxConcurrent) {
  // Capacity is 128 per concurrent slot, kept between 4096 and 131072: 100 gives 12800, 0 and 32
  // give the floor, and 1024 and 5000 give the ceiling.
  EXPECT_EQ(TReplayCache::CapacityFor(0), 4096u);
  EXPECT_EQ(TReplayCache::CapacityFor(32), 4096u);
  EXPECT_EQ(TReplayCache::CapacityFor(100), 12800u);
  EXPECT_EQ(TReplayCache::CapacityFor(1024), 131072u);
  EXPECT_EQ(TReplayCache::CapacityFor(5000), 131072u);
}

TEST(ReplayCache, RefusesANonceForTenMinutes) {
  TManualClock clock(1000, kWall);
  TReplayCache cache(4096);
  EXPECT_TRUE(cache.AcceptNonce("client-info:abc"));
  EXPECT_FALSE(cache.AcceptNonce("client-info:abc"));
  EXPECT_TRUE(cache.AcceptNonce("cashier:abc")) << "prefixes keep roles apart";
  // A nonce is refused through 599999 ms and accepted again at exactly 600000 ms.
  clock.Advance(599999ms);
  EXPECT_FALSE(cache.AcceptNonce("client-info:abc"));
  clock.Advance(1ms);
  EXPECT_TRUE(cache.AcceptNonce("client-info:abc"));
  EXPECT_FALSE(cache.AcceptNonce("client-info:abc")) << "accepted again starts a new 10 minutes";
}

TEST(ReplayCache, FullCacheRefusesUntilEntriesExpire) {
  TManualClock clock(1000, kWall);
  TReplayCache cache(3);
  EXPECT_TRUE(cache.AcceptNonce("k1"));
  clock.Advance(1000ms);
  EXPECT_TRUE(cache.AcceptNonce("k2"));
  EXPECT_TRUE(cache.AcceptNonce("k3"));
  EXPECT_FALSE(cache.AcceptNonce("k4")) << "full of unexpired keys";
  EXPECT_EQ(cache.Size(), 3u);

  clock.Advance(599000ms);  // k1 expired, k2 and k3 not yet
  EXPECT_TRUE(cache.AcceptNonce("k4"));
  EXPECT_EQ(cache.Size(), 3u) << "only the expired key was pruned";
  // With k2, k3 and k4 unexpired the cache is full again.
  EXPECT_FALSE(cache.AcceptNonce("k5"));
}

TEST(CircuitBreaker, FiveFailuresOpenTheCircuitForTenSeconds) {
  TManualClock clock(1000, kWall);
  TCircuitBreaker circuit;
  // Four failures leave the circuit closed.
  for (int i = 0; i < 4; ++i) circuit.CircuitFailure();
  EXPECT_NO_THROW(circuit.CircuitCheck());
  circuit.CircuitFailure();
  // The fifth failure opens the circuit, so CircuitCheck throws ECircuitOpenError, which the later
  // check also catches as EUpstreamGatewayError.
  try {
    circuit.CircuitCheck();
    ADD_FAILURE() << "the circuit should be open";
  } catch (const ECircuitOpenError& e) {
    EXPECT_STREQ(e.what(), "中央服务器暂时不可用，请稍后重试");
    EXPECT_STREQ(e.ClassName(), "ECircuitOpenError");
  }
  // The circuit stays open through 9999 ms and closes at exactly 10000 ms.
  clock.Advance(9999ms);
  EXPECT_THROW(circuit.CircuitCheck(), EUpstreamGatewayError);
  clock.Advance(1ms);
  EXPECT_NO_THROW(circuit.CircuitCheck());

  // The count restarted when the circuit opened: four more failures keep it closed.
  for (int i = 0; i < 4; ++i) circuit.CircuitFailure();
  EXPECT_FALSE(circuit.IsOpen());
}

TEST(CircuitBreaker, SuccessClosesAndClearsTheCount) {
  TManualClock clock(1000, kWall);
  TCircuitBreaker circuit;
  // A success after opening closes the circuit at once and resets the count.
  for (int i = 0; i < 5; ++i) circuit.CircuitFailure();
  EXPECT_TRUE(circuit.IsOpen());
  circuit.CircuitSuccess();
  EXPECT_NO_THROW(circuit.CircuitCheck());
  for (int i = 0; i < 4; ++i) circuit.CircuitFailure();
  circuit.CircuitSuccess();
  // The success cleared the four earlier failures, so one more failure does not reach five.
  circuit.CircuitFailure();
  EXPECT_FALSE(circuit.IsOpen()) << "failures must be in a row";
}

}  // namespace
