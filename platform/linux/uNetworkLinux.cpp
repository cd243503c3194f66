/*
 * Lists network adapters and local IPv4 networks from getifaddrs. It adds link kinds from netlink,
 * wireless and driver facts from /sys/class/net, and default gateways from the procfs routing
 * table. It also converts IPv4 and MAC bytes to and from text. ListNetworkAdapters merges all rows
 * of one interface into one TNetworkAdapter keyed by interface index, so results come out in index
 * order.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "core/uText.h"
#include "platform/linux/uNetlinkLinux.h"
#include "platform/uNetwork.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxResolvedNameChars = 64;

using TInterfaceAddresses = std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)>;

// Returns an empty holder when getifaddrs fails; callers test it before walking the list.
TInterfaceAddresses ReadInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) list = nullptr;
  return TInterfaceAddresses(list, &::freeifaddrs);
}

// Gives 0 for null or non-IPv4 addresses, which IPv4Text renders as 0.0.0.0.
uint32_t SocketAddressIPv4(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return 0;
  return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
}

// The routing table of the calling thread's network namespace (/proc/net follows the
// process, /proc/thread-self/net the thread).
std::ifstream OpenRouteTable() {
  std::ifstream table("/proc/thread-self/net/route");
  if (!table) table.open("/proc/net/route");
  return table;
}

// Interface name -> gateway of the first default route over it, as in /proc/net/route
// (fields in hex, the address bytes in network order).
std::map<std::string, std::string> DefaultGateways() {
  // The columns are name, destination, gateway, flags, refcount, use, metric and mask. Refcount,
  // use and metric are decimal; the rest are hex. A default route has destination and mask 0 and
  // must be both up (0x1) and via a gateway (0x2).
  constexpr unsigned kRouteUp = 0x1, kRouteGateway = 0x2;
  std::map<std::string, std::string> gateways;
  std::ifstream table = OpenRouteTable();
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string name;
    unsigned destination = 0, gateway = 0, flags = 0, refs = 0, use = 0, metric = 0, mask = 0;
    fields >> name >> std::hex >> destination >> gateway >> flags >> std::dec >> refs >> use >> metric >> std::hex >>
        mask;
    if (!fields || destination != 0 || mask != 0) continue;
    if ((flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
    // The hex holds the address as stored in memory, so parsing it restores the network-order
    // bytes. For example, 0101A8C0 on a little-endian machine becomes 192.168.1.1.
    gateways.emplace(name, IPv4Text(gateway));  // emplace keeps the first one listed
  }
  return gateways;
}

bool IsWireless(const std::string& name) {
  std::error_code ec;
  const fs::path device = fs::path("/sys/class/net") / name;
  return fs::exists(device / "wireless", ec) || fs::exists(device / "phy80211", ec);
}

// "<name> <driver>", or "<name> virtual <kind>" for an interface without a device behind it.
std::string DescribeInterface(const std::string& name, const std::string& kind) {
  std::error_code ec;
  // Physical interfaces have a device/driver link whose last component is the driver. Without it
  // the interface counts as virtual, e.g. "br0 virtual bridge".
  const fs::path driver = fs::read_symlink(fs::path("/sys/class/net") / name / "device" / "driver", ec);
  if (!ec && !driver.filename().empty()) return name + " " + driver.filename().string();
  return kind.empty() ? name + " virtual" : name + " virtual " + kind;
}

uint32_t AdapterType(unsigned short hardwareType, const std::string& name) {
  if (hardwareType == ARPHRD_LOOPBACK) return kAdapterTypeLoopback;
  // Wireless adapters also report Ethernet framing, so sysfs decides between the two.
  if (hardwareType == ARPHRD_ETHER) return IsWireless(name) ? kAdapterTypeWireless : kAdapterTypeEthernet;
  return kAdapterTypeOther;
}

// Fills in the link-layer facts of an interface from its AF_PACKET row.
void ApplyLinkRow(TNetworkAdapter& adapter, const sockaddr_ll& link, const std::map<int, std::string>& kinds) {
  // Caps the length at the size of the sll_addr field.
  const size_t length = std::min<size_t>(link.sll_halen, sizeof link.sll_addr);
  adapter.HardwareAddress.assign(link.sll_addr, link.sll_addr + length);
  adapter.Type = AdapterType(link.sll_hatype, adapter.Name);
  const auto kind = kinds.find(link.sll_ifindex);
  adapter.Description = DescribeInterface(adapter.Name, kind == kinds.end() ? "" : kind->second);
}

}  // namespace

std::string IPv4Text(uint32_t networkOrder) {
  in_addr address{networkOrder};
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "";
}

// Leaves networkOrder untouched when the text is not a dotted IPv4 address.
bool ParseIPv4(const std::string& text, uint32_t& networkOrder) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  networkOrder = address.s_addr;
  return true;
}

// Two upper-case hex digits per byte, joined by colons: {0x0a, 0xff, 0x01} gives "0A:FF:01", and
// no bytes give "".
std::string HardwareAddressText(std::span<const uint8_t> bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%.2X", bytes[i]);
    if (i > 0) text += ':';
    text += pair;
  }
  return text;
}

std::vector<TNetworkAdapter> ListNetworkAdapters() {
  const TInterfaceAddresses list = ReadInterfaceAddresses();
  if (!list) return {};
  const std::map<int, std::string> kinds = netlink::LinkKinds();
  std::map<unsigned, TNetworkAdapter> byIndex;  // interface-index order
  for (const ifaddrs* row = list.get(); row != nullptr; row = row->ifa_next) {
    if (row->ifa_addr == nullptr) continue;
    // An address with a label ("eth0:1") belongs to the interface before the colon.
    const std::string name = std::string(row->ifa_name).substr(0, std::string(row->ifa_name).find(':'));
    // Skips rows whose name no longer maps to an interface index.
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) continue;
    TNetworkAdapter& adapter = byIndex[index];
    adapter.Name = name;
    if (row->ifa_addr->sa_family == AF_PACKET) {
      ApplyLinkRow(adapter, *reinterpret_cast<const sockaddr_ll*>(row->ifa_addr), kinds);
    } else if (row->ifa_addr->sa_family == AF_INET && adapter.IPv4Address == "0.0.0.0") {
      adapter.IPv4Address = IPv4Text(SocketAddressIPv4(row->ifa_addr));
      adapter.IPv4Mask = IPv4Text(SocketAddressIPv4(row->ifa_netmask));
    }
  }
  const std::map<std::string, std::string> gateways = DefaultGateways();
  std::vector<TNetworkAdapter> adapters;
  for (auto& [index, adapter] : byIndex) {
    // Interfaces without an AF_PACKET row get a description with no link kind.
    if (adapter.Description.empty()) adapter.Description = DescribeInterface(adapter.Name, "");
    if (const auto gateway = gateways.find(adapter.Name); gateway != gateways.end()) adapter.Gateway = gateway->second;
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

std::vector<TLocalNet> LocalNetworks() {
  const TInterfaceAddresses list = ReadInterfaceAddresses();
  std::vector<TLocalNet> networks;
  for (const ifaddrs* row = list.get(); row != nullptr; row = row->ifa_next) {
    if (row->ifa_addr == nullptr || row->ifa_addr->sa_family != AF_INET) continue;
    const TLocalNet net{SocketAddressIPv4(row->ifa_addr), SocketAddressIPv4(row->ifa_netmask)};
    const auto firstOctet = static_cast<uint8_t>(reinterpret_cast<const uint8_t*>(&net.Addr)[0]);
    if (net.Addr != 0 && firstOctet != 127 && net.Mask != 0) networks.push_back(net);
  }
  return networks;
}

std::vector<std::string> ResolveIPv4(const std::string& name) {
  // Refuses names over 64 characters, as CharCount counts them, before trimming.
  if (name.empty() || CharCount(name) > kMaxResolvedNameChars) return {};
  const std::string host = Trim(name);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // SOCK_STREAM stops getaddrinfo from listing each address once per socket type. Remaining
  // duplicates are dropped, keeping the resolver's order.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const std::string text = IPv4Text(SocketAddressIPv4(entry->ai_addr));
    if (!text.empty() && std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.push_back(text);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}
