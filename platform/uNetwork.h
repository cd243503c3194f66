#pragma once
// The IPv4 LAN as this machine sees it: its network adapters and local networks, name
// resolution, and the reach probe (ICMP echo with an ARP fallback) that tells whether a seat
// PC answers and with which MAC address.
//
// Everything here is stateless and safe to call from many threads at once. Nothing raises:
// every operating-system failure comes back as "not reachable", an empty list or empty
// texts, as each function says.
//
// All answers describe the network namespace of the calling thread (a test may run a call
// inside a namespace it created; see tests/support/uNetNamespace.h), except the wireless and
// driver facts of an adapter, which come from /sys and so from the namespace /sys was
// mounted for.
//
// Privileges: the ICMP echo prefers a raw socket, which needs root or CAP_NET_RAW. Without
// it the unprivileged ICMP datagram socket is used, which the kernel allows only to groups
// inside net.ipv4.ping_group_range. Deleting a neighbour entry before the ARP request needs
// CAP_NET_ADMIN; without it the request is still triggered but an entry the kernel already
// holds may answer instead of the wire.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Adapter types, numbered as the IANA ifType values the gateway has always reported.
inline constexpr uint32_t kAdapterTypeOther = 1;
inline constexpr uint32_t kAdapterTypeEthernet = 6;
inline constexpr uint32_t kAdapterTypeLoopback = 24;
inline constexpr uint32_t kAdapterTypeWireless = 71;  // IEEE 802.11

// One network interface with the facts the gateway's adapter choice looks at.
struct TNetworkAdapter {
  std::string Name;  // interface name, e.g. "eth0"
  // The interface name followed by its driver (the basename of the device's driver link),
  // or, for an interface without a device (veth, bridge, tun/tap, wireguard, docker...),
  // by "virtual" and the link kind the kernel reports, e.g. "veth1 virtual veth".
  std::string Description;
  uint32_t Type = kAdapterTypeOther;    // one of the kAdapterType... values
  std::string IPv4Address = "0.0.0.0";  // the first IPv4 address, "0.0.0.0" when none
  std::string IPv4Mask = "0.0.0.0";     // the mask of that address
  // The gateway of the first default route over this interface, "0.0.0.0" when none.
  std::string Gateway = "0.0.0.0";
  std::vector<uint8_t> HardwareAddress;  // empty when the interface has none
};

// The gateway PC as the cloud sees it: its computer name and its chosen adapter's IPv4
// address and hardware address.
struct TMachineIdentity {
  std::string ComputerName;
  std::string LocalIP;
  std::string MacAddress;
};

// One local IPv4 network: this machine's own address on it and its mask, both in network
// byte order (the first octet of a dotted address is the lowest-addressed byte).
struct TLocalNet {
  uint32_t Addr = 0;
  uint32_t Mask = 0;
};

// Every network interface, in interface-index order. Empty when the list cannot be read.
std::vector<TNetworkAdapter> ListNetworkAdapters();

// The IPv4 address table without the unusable rows: address 0, first octet 127 (loopback)
// or mask 0. Empty when the table cannot be read.
std::vector<TLocalNet> LocalNetworks();

// The IPv4 addresses of `name` from the system resolver (stream sockets only), each as
// dotted decimal, distinct, in the resolver's order. The name is trimmed first; an empty
// untrimmed name, one longer than 64 characters, or a failed lookup gives nothing.
std::vector<std::string> ResolveIPv4(const std::string& name);

// Does `ip` (dotted decimal) answer on the LAN? First up to two ICMP echoes (32 bytes of
// "a", 600 ms each); on an answer the MAC comes from the neighbour table when it holds one
// (a reachable host may thus have an empty MAC). When no echo is answered (or ICMP cannot be
// used), the neighbour entries for the address are deleted and a fresh ARP request is sent;
// the address is reachable when it answers within about a second, and then `mac` holds the
// address learnt. `mac` is always set: empty, or six upper-case hex pairs joined by ":".
// An invalid or all-zero address is not reachable. Takes at most about 2.2 seconds.
bool ProbeReach(const std::string& ip, std::string& mac);

// Hardware address bytes as upper-case hex pairs joined by ":" ("" for no bytes).
std::string HardwareAddressText(std::span<const uint8_t> bytes);

// Dotted decimal of an IPv4 address held in network byte order, and back (strict dotted
// quad; false for anything else).
std::string IPv4Text(uint32_t networkOrder);
bool ParseIPv4(const std::string& text, uint32_t& networkOrder);
