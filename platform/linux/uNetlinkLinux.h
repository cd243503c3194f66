#pragma once
// The few rtnetlink questions the network layer asks the kernel: the IPv4 neighbour (ARP)
// table, the route to an address, and the kind of each link. Each call opens its own
// socket, so all of them are safe from any thread; every failure is an empty answer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace netlink {

struct TNeighbour {
  int IfIndex = 0;
  uint16_t State = 0;                // NUD_* bits
  std::vector<uint8_t> LinkAddress;  // empty when the entry holds none
};

// The neighbour entries for IPv4 address `addr` (network byte order) on every interface.
std::vector<TNeighbour> NeighboursOf(uint32_t addr);
// Removes the entry for `addr` on interface `ifIndex`. False when refused or absent.
bool DeleteNeighbour(int ifIndex, uint32_t addr);
// Makes the kernel resolve `addr` on `ifIndex` now (an ARP request goes out), creating the
// entry when needed. False when refused.
bool ResolveNeighbour(int ifIndex, uint32_t addr);

// The interface a packet to `addr` leaves through, and whether `addr` is directly on that
// link (no gateway in between). nullopt when there is no usable unicast route.
struct TRouteHop {
  int IfIndex = 0;
  bool OnLink = false;
};
std::optional<TRouteHop> RouteTo(uint32_t addr);

// Interface index -> link kind ("veth", "bridge", "tun", "wireguard"...), for links that
// have one.
std::map<int, std::string> LinkKinds();

}  // namespace netlink
