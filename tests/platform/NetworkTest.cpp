// The network layer on real sockets. Everything that sends to a LAN address runs inside
// namespaces the test creates (tests/support/uNetNamespace.h) and is skipped without them.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>

#include "platform/uNetwork.h"
#include "tests/support/uLanLabFixture.h"
#include "tests/support/uNetNamespace.h"

namespace {

// The input mixes upper and lower case; the text must be upper-case hex pairs. An empty input
// gives an empty string.
TEST(NetworkText, HardwareAddressIsUpperCaseHexPairsJoinedByColons) {
  const uint8_t mac[] = {0x00, 0x1a, 0x2B, 0xc3, 0xFF, 0x05};
  EXPECT_EQ(HardwareAddressText(mac), "00:1A:2B:C3:FF:05");
  EXPECT_EQ(HardwareAddressText({}), "");
}

// The address is stored in network byte order: its first byte in memory is 10 and its fourth is 2
// on any host.
TEST(NetworkText, IPv4TextsAreInNetworkByteOrder) {
  uint32_t addr = 0;
  ASSERT_TRUE(ParseIPv4("10.213.1.2", addr));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&addr)[0], 10);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&addr)[3], 2);
  EXPECT_EQ(IPv4Text(addr), "10.213.1.2");
  // Rejected: empty, three parts, an octet of 256, a trailing space, a name and an IPv6 address.
  for (const char* bad : {"", "10.213.1", "10.213.1.256", "10.213.1.2 ", "host", "::1"}) {
    EXPECT_FALSE(ParseIPv4(bad, addr)) << bad;
  }
}

// Numeric names only: a real name could make the resolver ask a DNS server off this machine.
TEST(ResolveIPv4Test, NumericNameResolvesToItselfAfterTrimming) {
  EXPECT_EQ(ResolveIPv4("10.213.7.9"), std::vector<std::string>{"10.213.7.9"});
  EXPECT_EQ(ResolveIPv4("  10.213.7.9\t"), std::vector<std::string>{"10.213.7.9"});
}

// Only blanks resolve to nothing. The length check applies before trimming: 54 spaces plus the
// 10-character address make exactly 64 characters and resolve, while 65 do not.
TEST(ResolveIPv4Test, EmptyAndOverlongNamesGiveNothing) {
  EXPECT_TRUE(ResolveIPv4("").empty());
  EXPECT_TRUE(ResolveIPv4("   ").empty());
  const std::string address = "10.213.7.9";
  const std::string padded64 = std::string(64 - address.size(), ' ') + address;
  EXPECT_EQ(ResolveIPv4(padded64), std::vector<std::string>{address});
  EXPECT_TRUE(ResolveIPv4(" " + padded64).empty());  // 65 characters, even though it trims short
}

// For each invalid or zero address the probe fails and clears a stale MAC to "".
TEST(ProbeReachTest, InvalidOrZeroAddressIsNotReachableAndClearsMac) {
  for (const char* bad : {"", "0.0.0.0", "seat-01", "10.213.1.256", "10.213.1"}) {
    std::string mac = "stale";
    EXPECT_FALSE(ProbeReach(bad, mac)) << bad;
    EXPECT_EQ(mac, "") << bad;
  }
}

// A probe result read back from the child's report: reachability, the MAC (empty when none) and
// how long the probe took.
struct TProbeOutcome {
  bool Reachable = false;
  std::string Mac;
  long long Milliseconds = 0;
};

// Probes `ip` from inside `ns`; the child reports "<0|1> <ms> <mac>".
TProbeOutcome ProbeFrom(TNetNamespaceLab& lab, const std::string& ns, const std::string& ip,
                        const std::function<bool()>& prepare = {}) {
  // Lab.Run executes the lambda inside namespace `ns` and returns its text, or no value when
  // nothing came back. When `prepare` fails, the report "prepare failed" leaves reachable at -1
  // and the EXPECT below flags it.
  const std::optional<std::string> report = lab.Run(ns, [&] {
    if (prepare && !prepare()) return std::string("prepare failed");
    std::string mac;
    const auto started = std::chrono::steady_clock::now();
    const bool reachable = ProbeReach(ip, mac);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return std::string(reachable ? "1 " : "0 ") + std::to_string(ms) + " " + mac;
  });
  TProbeOutcome outcome;
  if (!report) {
    ADD_FAILURE() << "the probe inside the namespace did not report";
    return outcome;
  }
  std::istringstream fields(*report);
  int reachable = -1;
  // When the MAC is empty the last field is missing and Mac stays "".
  fields >> reachable >> outcome.Milliseconds >> outcome.Mac;
  EXPECT_TRUE(reachable == 0 || reachable == 1) << *report;
  outcome.Reachable = reachable == 1;
  return outcome;
}

// Gives up root the way an unprivileged gateway process would run: no raw sockets and no
// right to edit the neighbour table.
bool BecomeNobody() {
  // Group 65534 is the one ping_group_range names below. Groups and gid are dropped before the
  // uid, because after setuid the process could no longer change them.
  constexpr gid_t kNobody = 65534;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

class LanProbeTest : public TGatewayAndSeatLanTest {};

TEST_F(LanProbeTest, HostAnsweringPingIsReachableWithItsMac) {
  const TProbeOutcome outcome = ProbeFrom(*Lab, Gateway, "10.213.1.2");
  EXPECT_TRUE(outcome.Reachable);
  EXPECT_EQ(outcome.Mac, Link.MacB);
}

TEST_F(LanProbeTest, HostDroppingIcmpIsReachableThroughArp) {
  // The seat now ignores every echo request, so only the ARP answer can show it is there.
  ASSERT_TRUE(Lab->Sysctl(Seat, "net.ipv4.icmp_echo_ignore_all", "1"));
  const TProbeOutcome outcome = ProbeFrom(*Lab, Gateway, "10.213.1.2");
  EXPECT_TRUE(outcome.Reachable);
  EXPECT_EQ(outcome.Mac, Link.MacB);
}

// Nothing holds 10.213.1.77. The probe must fail, report no MAC and end in under 5000 ms.
TEST_F(LanProbeTest, SilentAddressIsNotReachableAndTheProbeEnds) {
  const TProbeOutcome outcome = ProbeFrom(*Lab, Gateway, "10.213.1.77");
  EXPECT_FALSE(outcome.Reachable);
  EXPECT_EQ(outcome.Mac, "");
  EXPECT_LT(outcome.Milliseconds, 5000);
}

TEST_F(LanProbeTest, CachedNeighbourOfAHostThatLeftDoesNotCountAsAnAnswer) {
  // The gateway learns the seat's MAC, then the seat stops answering altogether.
  ASSERT_TRUE(ProbeFrom(*Lab, Gateway, "10.213.1.2").Reachable);
  // Flushing the seat's addresses leaves the gateway's cached entry from the first probe in place.
  // That entry must not count as an answer.
  ASSERT_TRUE(Lab->Exec(Seat, {"ip", "addr", "flush", "dev", Link.InterfaceB}));
  const TProbeOutcome outcome = ProbeFrom(*Lab, Gateway, "10.213.1.2");
  EXPECT_FALSE(outcome.Reachable);
  EXPECT_EQ(outcome.Mac, "");
}

TEST_F(LanProbeTest, StaticNeighbourEntryIsKeptButIsNoAnswer) {
  // A permanent entry with a made-up MAC for the silent address. The probe must neither accept it
  // nor delete it.
  ASSERT_TRUE(Lab->Exec(Gateway, {"ip", "neigh", "add", "10.213.1.77", "lladdr", "02:00:00:00:00:77", "nud",
                                  "permanent", "dev", Link.InterfaceA}));
  EXPECT_FALSE(ProbeFrom(*Lab, Gateway, "10.213.1.77").Reachable);
  const std::optional<std::string> kept = Lab->Output(Gateway, {"ip", "neigh", "show", "to", "10.213.1.77"});
  ASSERT_TRUE(kept.has_value());
  EXPECT_NE(kept->find("02:00:00:00:00:77"), std::string::npos) << *kept;
  EXPECT_NE(kept->find("PERMANENT"), std::string::npos) << *kept;
}

TEST_F(LanProbeTest, HostBehindARouterAnswersPingWithoutAMac) {
  const std::string far = Lab->AddNamespace("far");
  Lab->Connect(Seat, "10.213.2.1/24", far, "10.213.2.2/24");
  ASSERT_TRUE(Lab->Sysctl(Seat, "net.ipv4.ip_forward", "1"));
  ASSERT_TRUE(Lab->Exec(Gateway, {"ip", "route", "add", "10.213.2.0/24", "via", "10.213.1.2"}));
  ASSERT_TRUE(Lab->Exec(far, {"ip", "route", "add", "default", "via", "10.213.2.1"}));
  const TProbeOutcome outcome = ProbeFrom(*Lab, Gateway, "10.213.2.2");
  EXPECT_TRUE(outcome.Reachable);
  EXPECT_EQ(outcome.Mac, "");
}

TEST_F(LanProbeTest, UnprivilegedProcessProbesThroughIcmpDatagramsAndArp) {
  // The range "65534 65534" lets group 65534 open ICMP datagram sockets after BecomeNobody.
  ASSERT_TRUE(Lab->Sysctl(Gateway, "net.ipv4.ping_group_range", "65534 65534"));
  const TProbeOutcome pinged = ProbeFrom(*Lab, Gateway, "10.213.1.2", BecomeNobody);
  EXPECT_TRUE(pinged.Reachable);
  EXPECT_EQ(pinged.Mac, Link.MacB);

  // No ICMP at all for it now: only the kernel's own ARP request can find the seat.
  ASSERT_TRUE(Lab->Sysctl(Gateway, "net.ipv4.ping_group_range", "1 0"));
  ASSERT_TRUE(Lab->Exec(Gateway, {"ip", "neigh", "flush", "dev", Link.InterfaceA}));
  const TProbeOutcome arped = ProbeFrom(*Lab, Gateway, "10.213.1.2", BecomeNobody);
  EXPECT_TRUE(arped.Reachable);
  EXPECT_EQ(arped.Mac, Link.MacB);
  EXPECT_FALSE(ProbeFrom(*Lab, Gateway, "10.213.1.77", BecomeNobody).Reachable);
}

TEST_F(LanProbeTest, AdaptersAndLocalNetworksDescribeTheNamespace) {
  // A default route via the seat gives the first adapter a gateway; the second link, a /25, has
  // none and shows 0.0.0.0.
  ASSERT_TRUE(Lab->Exec(Gateway, {"ip", "route", "add", "default", "via", "10.213.1.2"}));
  const std::string far = Lab->AddNamespace("far");
  const TVethLink second = Lab->Connect(Gateway, "10.213.3.1/25", far, "10.213.3.2/25");
  const std::optional<std::string> report = Lab->Run(Gateway, [] {
    std::ostringstream out;
    for (const TNetworkAdapter& a : ListNetworkAdapters()) {
      out << a.Name << "|" << a.Description << "|" << a.Type << "|" << a.IPv4Address << "|" << a.IPv4Mask << "|"
          << a.Gateway << "|" << HardwareAddressText(a.HardwareAddress) << "\n";
    }
    for (const TLocalNet& net : LocalNetworks())
      out << "net " << IPv4Text(net.Addr) << " " << IPv4Text(net.Mask) << "\n";
    return out.str();
  });
  ASSERT_TRUE(report.has_value());
  const std::string expected = "lo|lo virtual|24|127.0.0.1|255.0.0.0|0.0.0.0|00:00:00:00:00:00\n" + Link.InterfaceA +
                               "|" + Link.InterfaceA + " virtual veth|6|10.213.1.1|255.255.255.0|10.213.1.2|" +
                               Link.MacA + "\n" + second.InterfaceA + "|" + second.InterfaceA +
                               " virtual veth|6|10.213.3.1|255.255.255.128|0.0.0.0|" + second.MacA + "\n" +
                               "net 10.213.1.1 255.255.255.0\n"
                               "net 10.213.3.1 255.255.255.128\n";
  EXPECT_EQ(*report, expected);
}

}  // namespace
