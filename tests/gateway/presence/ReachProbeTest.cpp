// Adapter choice, seat address checks and name finding: the rules on fixed inputs, then
// on real interfaces inside namespaces the test creates (skipped without them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "gateway/presence/uReachProbe.h"
#include "tests/support/uLanLabFixture.h"
#include "tests/support/uNetNamespace.h"

namespace {

// Builds a test adapter whose Name is the description up to its first space ("eth0 igb" gives
// "eth0"; with no space, substr takes the whole text). It has a fixed /24 mask and a six-byte
// default MAC, so it passes the MAC rule unless a test passes other bytes.
TNetworkAdapter Adapter(std::string description, uint32_t type, std::string ip, std::string gateway,
                        std::vector<uint8_t> mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}) {
  TNetworkAdapter adapter;
  // Name is taken before the next line moves description away; in the other order it would be cut
  // from a moved-from string.
  adapter.Name = description.substr(0, description.find(' '));
  adapter.Description = std::move(description);
  adapter.Type = type;
  adapter.IPv4Address = std::move(ip);
  adapter.IPv4Mask = "255.255.255.0";
  adapter.Gateway = std::move(gateway);
  adapter.HardwareAddress = std::move(mac);
  return adapter;
}

struct TSelection {
  std::string Ip, Mac, Mask;
  bool operator==(const TSelection&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TSelection& s) {
  return out << s.Ip << " " << s.Mac << " " << s.Mask;
}

// All three outputs start as "stale" so a test can see whether SelectLocalAdapter overwrote them.
// The empty TSelection expected when nothing qualifies shows that it clears them rather than
// leaving old values.
TSelection Select(const std::vector<TNetworkAdapter>& adapters) {
  TSelection chosen{"stale", "stale", "stale"};
  SelectLocalAdapter(adapters, chosen.Ip, chosen.Mac, chosen.Mask);
  return chosen;
}

// Both adapters score alike (Ethernet with a gateway), so the tie goes to the one listed first,
// and swapping the order swaps the winner. The MAC comes out as upper-case hex with colons, and
// the mask is the winner's own, hence the /16 given to the second.
TEST(SelectLocalAdapterTest, OfTwoEthernetAdaptersWithGatewaysTheFirstListedWins) {
  TNetworkAdapter second =
      Adapter("eth1 e1000e", kAdapterTypeEthernet, "192.168.2.10", "192.168.2.1", {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5});
  second.IPv4Mask = "255.255.0.0";
  const std::vector<TNetworkAdapter> adapters = {
      Adapter("eth0 igb", kAdapterTypeEthernet, "192.168.1.10", "192.168.1.1", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}),
      second};
  EXPECT_EQ(Select(adapters), (TSelection{"192.168.1.10", "0A:1B:2C:3D:4E:5F", "255.255.255.0"}));
  EXPECT_EQ(Select({second, adapters[0]}), (TSelection{"192.168.2.10", "A0:B1:C2:D3:E4:F5", "255.255.0.0"}));
}

// The wireless adapter's 170 is its 70 without a gateway plus the 100 a gateway adds. The VMware
// one loses 80 for its virtual mark from the 180 of a plain gateway Ethernet adapter, so wireless
// wins even though Ethernet scores higher on its own.
TEST(SelectLocalAdapterTest, VmwareAdapterWithGatewayLosesToWirelessWithGateway) {
  const TNetworkAdapter vmware =
      Adapter("vmnet8 VMware Virtual Ethernet Adapter", kAdapterTypeEthernet, "192.168.56.1", "192.168.56.2");
  const TNetworkAdapter wireless = Adapter("wlan0 iwlwifi", kAdapterTypeWireless, "192.168.1.23", "192.168.1.1");
  EXPECT_EQ(ScoreAdapter(vmware), 100);
  EXPECT_EQ(ScoreAdapter(wireless), 170);
  EXPECT_EQ(Select({vmware, wireless}).Ip, "192.168.1.23");
}

// Read in pairs, the rows isolate each rule: a gateway adds 100 (180 against 80), Ethernet beats
// wireless by 10 (80 against 70), and a 169.254 link-local address scores 20 less than a routable
// one (60 against 80).
TEST(SelectLocalAdapterTest, ScoreAddsEachRule) {
  const struct {
    TNetworkAdapter Adapter;
    int Score;
  } cases[] = {
      {Adapter("eth0 igb", kAdapterTypeEthernet, "10.0.0.5", "10.0.0.1"), 180},
      {Adapter("eth0 igb", kAdapterTypeEthernet, "10.0.0.5", "0.0.0.0"), 80},
      {Adapter("wlan0 ath9k", kAdapterTypeWireless, "10.0.0.5", "0.0.0.0"), 70},
      {Adapter("eth0 igb", kAdapterTypeEthernet, "169.254.7.1", "0.0.0.0"), 60},
      {Adapter("ib0 mlx", kAdapterTypeOther, "10.0.0.5", "0.0.0.0", std::vector<uint8_t>(20, 1)), 20},
  };
  for (const auto& c : cases) EXPECT_EQ(ScoreAdapter(c.Adapter), c.Score) << c.Adapter.Description;
}

// Each description carries a virtual mark in its own spelling and case, and each lands on 100: the
// 180 of a gateway Ethernet adapter less one deduction of 80.
TEST(SelectLocalAdapterTest, EveryVirtualMarkCostsEightyInAnyCase) {
  for (const char* description : {"veth3 virtual veth", "vmnet1 VMware", "vEthernet (Hyper-V)", "ppp0 VPN client",
                                  "Loopback adapter", "Bluetooth PAN", "TAP-Windows Adapter", "vEthernet (WSL)"}) {
    EXPECT_EQ(ScoreAdapter(Adapter(description, kAdapterTypeEthernet, "10.0.0.5", "10.0.0.1")), 100) << description;
  }
}

TEST(SelectLocalAdapterTest, LoopbackUnaddressedAndMaclessAdaptersAreNeverChosen) {
  const std::vector<TNetworkAdapter> notCandidates = {
      Adapter("lo loopback", kAdapterTypeLoopback, "127.0.0.1", "10.0.0.1"),
      Adapter("eth0 igb", kAdapterTypeEthernet, "0.0.0.0", "10.0.0.1"),
      Adapter("eth1 igb", kAdapterTypeEthernet, "", "10.0.0.1"),
      Adapter("wg0 virtual wireguard", kAdapterTypeOther, "10.8.0.2", "10.8.0.1", {}),
  };
  for (const TNetworkAdapter& adapter : notCandidates) EXPECT_FALSE(IsAdapterCandidate(adapter)) << adapter.Name;
  EXPECT_EQ(Select(notCandidates), (TSelection{}));

  std::vector<TNetworkAdapter> withOne = notCandidates;
  withOne.push_back(Adapter("eth2 igb", kAdapterTypeEthernet, "10.0.0.9", "0.0.0.0"));
  EXPECT_EQ(Select(withOne).Ip, "10.0.0.9");
}

TEST(SelectLocalAdapterTest, AdapterScoringBelowZeroIsNeverChosen) {
  // A tunnel-like adapter scores 10 - 80: the running best starts at -1.
  EXPECT_EQ(Select({Adapter("tun0 virtual tun", kAdapterTypeOther, "10.8.0.2", "0.0.0.0")}), (TSelection{}));
}

// The TReachSystem callbacks return fixed answers. The computer name loses its surrounding spaces
// and newline, and the IP and MAC come from the adapter that selection picks, with the MAC in
// colon form from the Adapter default bytes.
TEST(GetMachineIdentityTest, TrimmedComputerNameAndTheChosenAdapter) {
  TReachSystem system;
  system.ComputerName = [] { return "  CAFE-GW \n"; };
  system.Adapters = [] {
    return std::vector<TNetworkAdapter>{Adapter("eth0 igb", kAdapterTypeEthernet, "192.168.1.10", "192.168.1.1")};
  };
  const TMachineIdentity identity = GetMachineIdentity(system);
  EXPECT_EQ(identity.ComputerName, "CAFE-GW");
  EXPECT_EQ(identity.LocalIP, "192.168.1.10");
  EXPECT_EQ(identity.MacAddress, "00:11:22:33:44:55");
}

TEST(GetMachineIdentityTest, RealComputerNameComesFromTheSystemTrimmed) {
  // The getenv result is copied into a string at once because setenv may overwrite the storage it
  // points into.
  const char* saved = std::getenv("COMPUTERNAME");
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("COMPUTERNAME", " SEAT-GW-01 ", 1);
  // The argument-free overload reads the name from the running system, which here is the variable
  // set just above.
  const std::string name = GetMachineIdentity().ComputerName;
  // The old value is put back before the assertion, so a failing check cannot leave the variable
  // changed for later tests.
  if (saved != nullptr) {
    ::setenv("COMPUTERNAME", previous.c_str(), 1);
  } else {
    ::unsetenv("COMPUTERNAME");
  }
  EXPECT_EQ(name, "SEAT-GW-01");
}

// ---- seat addresses ----

TLocalNet Net(const std::string& addr, const std::string& mask) {
  // Parses through the same ParseIPv4 as the code under test; a typo in fixture text shows up as a
  // failure here.
  TLocalNet net;
  EXPECT_TRUE(ParseIPv4(addr, net.Addr));
  EXPECT_TRUE(ParseIPv4(mask, net.Mask));
  return net;
}

const std::vector<TLocalNet> kGatewayNets = {Net("192.168.1.10", "255.255.255.0"), Net("172.20.0.1", "255.255.0.0")};

TEST(CheckSeatAddressTest, ReasonsInOrderEachFollowedByTheAddress) {
  const struct {
    const char* Address;
    const char* Reason;
  } cases[] = {
      {"192.168.1", "不是 IPv4 地址 "},        {"192.168.1.5.6", "不是 IPv4 地址 "},
      {"192.168.01.5", "不是 IPv4 地址 "},     {"192.168.1.256", "不是 IPv4 地址 "},
      {"192.168.1.0005", "不是 IPv4 地址 "},   {"192.168..5", "不是 IPv4 地址 "},
      {" 192.168.1.5", "不是 IPv4 地址 "},     {"192.168.1.+5", "不是 IPv4 地址 "},
      {"seat-01", "不是 IPv4 地址 "},          {"", "不是 IPv4 地址 "},
      {"8.8.8.8", "不是局域网私网地址 "},      {"172.32.0.5", "不是局域网私网地址 "},
      {"172.15.255.5", "不是局域网私网地址 "}, {"192.169.1.5", "不是局域网私网地址 "},
      {"127.0.0.1", "不是局域网私网地址 "},    {"11.0.0.255", "不是局域网私网地址 "},
      {"192.168.1.0", "不是电脑的地址 "},      {"192.168.1.255", "不是电脑的地址 "},
      {"10.9.9.255", "不是电脑的地址 "},       {"192.168.1.10", "是网关电脑自己的地址 "},
      {"172.20.0.1", "是网关电脑自己的地址 "}, {"192.168.2.20", "与网关电脑不在同一网段 "},
      {"10.0.0.5", "与网关电脑不在同一网段 "}, {"172.21.0.5", "与网关电脑不在同一网段 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckSeatAddress(c.Address, kGatewayNets), std::string(c.Reason) + c.Address) << c.Address;
  }
}

// The .1 address and any host inside the /16 pass. An empty network list makes every address fail
// the same-network check, even one that passes against kGatewayNets.
TEST(CheckSeatAddressTest, AddressesOnAGatewayNetworkAreAcceptable) {
  for (const char* address : {"192.168.1.1", "192.168.1.20", "192.168.1.254", "172.20.255.254", "172.20.7.1"}) {
    EXPECT_EQ(CheckSeatAddress(address, kGatewayNets), "") << address;
  }
  EXPECT_EQ(CheckSeatAddress("192.168.1.20", {}), "与网关电脑不在同一网段 192.168.1.20");
}

TEST(CheckSeatAddressTest, OwnAddressOnAnyNetworkWinsOverBeingInsideAnEarlierOne) {
  const std::vector<TLocalNet> overlapping = {Net("10.1.0.1", "255.255.0.0"), Net("10.1.2.3", "255.255.255.0")};
  EXPECT_EQ(CheckSeatAddress("10.1.2.3", overlapping), "是网关电脑自己的地址 10.1.2.3");
}

// ---- name finding on fixed system answers ----

struct TFindResult {
  bool Found = false;
  std::string Ip, Mac, Reason;
  // Counts calls to the fake probe, so a test can show that a rejected name never reaches the
  // network.
  int Probes = 0;
};

TFindResult Find(const std::vector<std::string>& resolved, bool answers, const std::string& answeredMac) {
  TFindResult result;
  TReachSystem system;
  system.Resolve = [resolved](const std::string& name) {
    EXPECT_EQ(name, "SEAT-07");
    return resolved;
  };
  system.Networks = [] { return kGatewayNets; };
  // Captures result by reference; result is declared before system, so it outlives the probe.
  system.Probe = [&](const std::string& ip, std::string& mac) {
    ++result.Probes;
    EXPECT_EQ(ip, "192.168.1.20");
    mac = answeredMac;
    return answers;
  };
  result.Ip = result.Mac = result.Reason = "stale";
  result.Found = FindComputer(system, "SEAT-07", result.Ip, result.Mac, result.Reason);
  return result;
}

TEST(FindComputerTest, OneAcceptableAddressThatAnswersWithAMacIsFound) {
  const TFindResult found = Find({"8.8.8.8", "192.168.1.20", "192.168.1.255"}, true, "00:1A:2B:3C:4D:5E");
  EXPECT_TRUE(found.Found);
  EXPECT_EQ(found.Ip, "192.168.1.20");
  EXPECT_EQ(found.Mac, "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(found.Reason, "");
}

TEST(FindComputerTest, RejectionsGiveTheirReasonWithoutProbing) {
  const struct {
    std::vector<std::string> Resolved;
    const char* Reason;
  } cases[] = {
      {{}, "找不到"},
      {{"192.168.1.10"}, "是网关电脑自己的地址 192.168.1.10"},
      {{"192.168.1.255"}, "不是电脑的地址 192.168.1.255"},
      {{"8.8.8.8", "192.168.1.255"}, "不是局域网私网地址 8.8.8.8"},
      {{"192.168.1.20", "192.168.1.21"}, "解析出多个地址 192.168.1.20,192.168.1.21"},
      {{"192.168.1.20", "10.0.0.5", "172.20.3.4"}, "解析出多个地址 192.168.1.20,172.20.3.4"},
  };
  for (const auto& c : cases) {
    const TFindResult result = Find(c.Resolved, true, "00:1A:2B:3C:4D:5E");
    EXPECT_FALSE(result.Found) << c.Reason;
    EXPECT_EQ(result.Reason, c.Reason);
    EXPECT_EQ(result.Ip, "");
    EXPECT_EQ(result.Mac, "");
    EXPECT_EQ(result.Probes, 0) << c.Reason;
  }
}

// Only an answer with a MAC that is neither empty nor all zeros counts; a real MAC on a non-answer
// does not. Every row probes exactly once and ends with the no-answer reason and empty outputs.
TEST(FindComputerTest, CandidateWithoutAnswerOrMacIsNotFound) {
  const struct {
    bool Answers;
    const char* Mac;
  } cases[] = {{false, ""}, {true, ""}, {true, "00:00:00:00:00:00"}, {false, "00:1A:2B:3C:4D:5E"}};
  for (const auto& c : cases) {
    const TFindResult result = Find({"192.168.1.20"}, c.Answers, c.Mac);
    EXPECT_FALSE(result.Found) << c.Mac;
    EXPECT_EQ(result.Reason, "没有网卡回应 192.168.1.20");
    EXPECT_EQ(result.Ip, "");
    EXPECT_EQ(result.Mac, "");
    EXPECT_EQ(result.Probes, 1);
  }
}

// ---- on real interfaces inside namespaces ----

class LanIdentityTest : public TGatewayAndSeatLanTest {};

// A second link to another namespace is added without a gateway, so the first link wins through
// the default route alone. The loopback is not a candidate and gets no score in the report.
// Everything is packed into one string so a single comparison shows the choice, the scores and the
// identity.
TEST_F(LanIdentityTest, SelectsTheVethWithTheDefaultRouteAndScoresItAsVirtual) {
  const std::string other = Lab->AddNamespace("other");
  Lab->Connect(Gateway, "10.213.2.1/24", other, "10.213.2.2/24");  // listed later, no gateway
  // The default route gives veth0a its gateway; without it both would score 0 and the pick would
  // rest on listing order.
  ASSERT_TRUE(Lab->Exec(Gateway, {"ip", "route", "add", "default", "via", "10.213.1.2"}));
  const std::optional<std::string> report = Lab->Run(Gateway, [&] {
    std::string ip, mac, mask, scores;
    SelectLocalAdapter(ip, mac, mask);
    // The argument-free overloads read the real interfaces of the namespace the lambda runs in.
    for (const TNetworkAdapter& adapter : ListNetworkAdapters()) {
      if (IsAdapterCandidate(adapter)) scores += " " + adapter.Name + "=" + std::to_string(ScoreAdapter(adapter));
    }
    const TMachineIdentity identity = GetMachineIdentity();
    return ip + " " + mac + " " + mask + " |" + scores + " | " + identity.LocalIP + " " + identity.MacAddress;
  });
  ASSERT_TRUE(report.has_value());
  // 100 gateway + 50 Ethernet + 20 not link-local + 10 MAC - 80 virtual; the other lacks the gateway.
  EXPECT_EQ(*report, "10.213.1.1 " + Link.MacA + " 255.255.255.0 | veth0a=100 veth1a=0 | 10.213.1.1 " + Link.MacA);
}

TEST_F(LanIdentityTest, FindComputerResolvesThroughHostsAndProbesTheSeat) {
  // Each name covers one case: an answering seat, the gateway's own address, the broadcast, two
  // addresses for one name, and an address nobody holds.
  Lab->SetHosts(Gateway,
                "10.213.1.2 seat-ok\n"
                "10.213.1.1 seat-self\n"
                "10.213.1.255 seat-bcast\n"
                "10.213.1.2 seat-two\n"
                "10.213.1.3 seat-two\n"
                "10.213.1.77 seat-off\n");
  const std::optional<std::string> report = Lab->Run(Gateway, [] {
    std::ostringstream out;
    for (const char* name : {"seat-ok", "seat-self", "seat-bcast", "seat-two", "seat-off"}) {
      std::string ip, mac, reason;
      const bool found = FindComputer(name, ip, mac, reason);
      // The bool streams as 1 or 0 because no boolalpha is set, and the expected text relies on
      // that.
      out << name << ":" << found << "|" << ip << "|" << mac << "|" << reason << "\n";
    }
    return out.str();
  });
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, "seat-ok:1|10.213.1.2|" + Link.MacB + "|\n" +
                         "seat-self:0|||是网关电脑自己的地址 10.213.1.1\n"
                         "seat-bcast:0|||不是电脑的地址 10.213.1.255\n"
                         "seat-two:0|||解析出多个地址 10.213.1.2,10.213.1.3\n"
                         "seat-off:0|||没有网卡回应 10.213.1.77\n");
}

}  // namespace
