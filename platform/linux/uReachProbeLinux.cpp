// ProbeReach: ICMP echo first, then a fresh ARP request through the kernel's neighbour table.
#include <linux/neighbour.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/linux/uIcmpEchoLinux.h"
#include "platform/linux/uNetlinkLinux.h"
#include "platform/uNetwork.h"

namespace {

constexpr int kEchoAttempts = 2;
constexpr int kEchoTimeoutMs = 600;
constexpr auto kArpWait = std::chrono::milliseconds(1000);
constexpr auto kArpPollInterval = std::chrono::milliseconds(10);
constexpr size_t kMacBytes = 6;

// States in which an entry holds an address the neighbour answered with.
constexpr uint16_t kLearntStates = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE;
// Entries an administrator set; they are configuration, not cache, and stay.
constexpr uint16_t kConfiguredStates = NUD_PERMANENT | NUD_NOARP;

std::optional<std::string> MacOf(const netlink::TNeighbour& entry) {
  if ((entry.State & (kLearntStates | kConfiguredStates)) == 0 || entry.LinkAddress.size() != kMacBytes) {
    return std::nullopt;
  }
  return HardwareAddressText(entry.LinkAddress);
}

// The MAC the neighbour table holds for `addr`, "" when none.
std::string CachedMac(uint32_t addr) {
  for (const netlink::TNeighbour& entry : netlink::NeighboursOf(addr)) {
    if (auto mac = MacOf(entry)) return *mac;
  }
  return "";
}

bool EchoAnswered(uint32_t addr) {
  TIcmpEcho echo(addr);
  for (int attempt = 0; echo.Opened() && attempt < kEchoAttempts; ++attempt) {
    if (echo.Echo(kEchoTimeoutMs)) return true;
  }
  return false;
}

// Without the right to drive the neighbour table directly, a datagram to the discard port
// makes the kernel resolve the address all the same.
void SendResolvingDatagram(uint32_t addr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  target.sin_addr.s_addr = addr;
  ::sendto(fd, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  ::close(fd);
}

// Waits for the entry of `addr` on `ifIndex` to be learnt (true, `mac` set) or to fail.
bool AwaitNeighbour(int ifIndex, uint32_t addr, std::string& mac) {
  const auto deadline = std::chrono::steady_clock::now() + kArpWait;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const netlink::TNeighbour& entry : netlink::NeighboursOf(addr)) {
      if (entry.IfIndex != ifIndex) continue;
      if ((entry.State & NUD_FAILED) != 0) return false;
      if ((entry.State & kLearntStates) == 0) continue;
      if (auto learnt = MacOf(entry)) mac = *learnt;
      return true;
    }
    std::this_thread::sleep_for(kArpPollInterval);
  }
  return false;
}

bool ArpAnswered(uint32_t addr, std::string& mac) {
  const std::optional<netlink::TRouteHop> hop = netlink::RouteTo(addr);
  if (!hop || !hop->OnLink) return false;  // ARP reaches only the local link
  // The learnt entries go first, so that the answer comes from the wire and not from the
  // cache. An entry set by an administrator stays, and with it the kernel sends no request
  // at all (asking it to resolve would even drop the entry's permanence).
  bool configured = false;
  for (const netlink::TNeighbour& entry : netlink::NeighboursOf(addr)) {
    if ((entry.State & kConfiguredStates) == 0) {
      netlink::DeleteNeighbour(entry.IfIndex, addr);
    } else if (entry.IfIndex == hop->IfIndex) {
      configured = true;
    }
  }
  if (configured) return false;
  if (!netlink::ResolveNeighbour(hop->IfIndex, addr)) SendResolvingDatagram(addr);
  return AwaitNeighbour(hop->IfIndex, addr, mac);
}

}  // namespace

bool ProbeReach(const std::string& ip, std::string& mac) {
  mac.clear();
  uint32_t addr = 0;
  if (!ParseIPv4(ip, addr) || addr == 0) return false;
  if (EchoAnswered(addr)) {
    mac = CachedMac(addr);
    return true;
  }
  return ArpAnswered(addr, mac);
}
