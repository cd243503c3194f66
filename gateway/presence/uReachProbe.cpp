/*
 * Implements stateless LAN checks: parsing and judging a seat address, scoring and choosing the
 * gateway PC's own adapter, and resolving a computer name to one probed address. FindComputer runs
 * the resolver, filters each address through CheckSeatAddress against the local networks, and
 * probes the single survivor. The TReachSystem forms reach the operating system only through that
 * struct, and the other overloads pass a default-built one.
 */
#include "gateway/presence/uReachProbe.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "core/uText.h"
#include "platform/uProcess.h"

namespace {

constexpr size_t kMacBytes = 6;

// Four dot-separated decimal parts of 1 to 3 digits, 0 to 255, without leading zeros.
std::optional<std::array<uint8_t, 4>> ParseSeatAddress(const std::string& address) {
  std::array<uint8_t, 4> parts{};
  size_t start = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The first three parts end at the next dot and the fourth runs to the end, so "1.2.3.4.5"
    // fails because from_chars stops before the extra dot.
    const size_t end = i + 1 < parts.size() ? address.find('.', start) : address.size();
    if (end == std::string::npos) return std::nullopt;
    const std::string_view part(address.data() + start, end - start);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned value = 0;
    const auto [next, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || next != part.data() + part.size() || value > 255) return std::nullopt;
    parts[i] = static_cast<uint8_t>(value);
    start = end + 1;
  }
  return parts;
}

bool IsPrivateIPv4(const std::array<uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

uint32_t NetworkOrder(const std::array<uint8_t, 4>& a) {
  uint32_t value = 0;
  // The parts are copied in order into the integer's bytes, so its memory layout follows the
  // dotted order on any host; it is compared bitwise with TLocalNet's Addr and Mask.
  std::memcpy(&value, a.data(), sizeof value);
  return value;
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : ",") + item;
  return joined;
}

}  // namespace

bool IsAdapterCandidate(const TNetworkAdapter& adapter) {
  return !adapter.IPv4Address.empty() && adapter.IPv4Address != "0.0.0.0" && adapter.Type != kAdapterTypeLoopback &&
         !adapter.HardwareAddress.empty();
}

int ScoreAdapter(const TNetworkAdapter& adapter) {
  static constexpr std::string_view kVirtualMarks[] = {"virtual",  "vmware",    "hyper-v", "vpn",
                                                       "loopback", "bluetooth", "tap-",    "wsl"};
  int score = 0;
  if (adapter.Gateway != "0.0.0.0") score += 100;
  if (adapter.Type == kAdapterTypeEthernet) score += 50;
  if (adapter.Type == kAdapterTypeWireless) score += 40;
  if (!adapter.IPv4Address.starts_with("169.254.")) score += 20;
  if (adapter.HardwareAddress.size() == kMacBytes) score += 10;
  const std::string description = LowerAscii(adapter.Description);
  for (std::string_view mark : kVirtualMarks) {
    if (description.find(mark) != std::string::npos) {
      // Only one 80-point deduction applies however many marks match. Example: a wired adapter
      // with a gateway, a normal address and a six-byte MAC scores 100+50+20+10=180; the same
      // adapter described as VMware scores 100.
      score -= 80;
      break;
    }
  }
  return score;
}

void SelectLocalAdapter(const std::vector<TNetworkAdapter>& adapters, std::string& ip, std::string& mac,
                        std::string& mask) {
  ip.clear();
  mac.clear();
  mask.clear();
  // Starting at -1 with a strict comparison keeps the first of equal scores, and a candidate
  // scoring -1 or less is never chosen, e.g. a virtual adapter of other type, without gateway, on
  // a link-local address scores 10-80=-70.
  int best = -1;
  for (const TNetworkAdapter& adapter : adapters) {
    if (!IsAdapterCandidate(adapter)) continue;
    const int score = ScoreAdapter(adapter);
    if (score <= best) continue;
    best = score;
    ip = adapter.IPv4Address;
    mac = HardwareAddressText(adapter.HardwareAddress);
    mask = adapter.IPv4Mask;
  }
}

void SelectLocalAdapter(std::string& ip, std::string& mac, std::string& mask) {
  SelectLocalAdapter(ListNetworkAdapters(), ip, mac, mask);
}

TMachineIdentity GetMachineIdentity(const TReachSystem& system) {
  TMachineIdentity identity;
  // A ComputerName hook in the system replaces the platform call.
  identity.ComputerName = Trim(system.ComputerName ? system.ComputerName() : ComputerName());
  std::string mask;
  SelectLocalAdapter(system.Adapters(), identity.LocalIP, identity.MacAddress, mask);
  return identity;
}

TMachineIdentity GetMachineIdentity() { return GetMachineIdentity(TReachSystem{}); }

std::string CheckSeatAddress(const std::string& address, const std::vector<TLocalNet>& networks) {
  const auto parts = ParseSeatAddress(address);
  if (!parts) return "不是 IPv4 地址 " + address;
  if (!IsPrivateIPv4(*parts)) return "不是局域网私网地址 " + address;
  // Only the last byte is checked: x.y.z.0 and x.y.z.255 are refused.
  if ((*parts)[3] == 0 || (*parts)[3] == 255) return "不是电脑的地址 " + address;
  const uint32_t addr = NetworkOrder(*parts);
  bool inside = false;
  for (const TLocalNet& net : networks) {
    if (addr == net.Addr) return "是网关电脑自己的地址 " + address;
    if ((addr & net.Mask) == (net.Addr & net.Mask)) inside = true;
  }
  return inside ? "" : "与网关电脑不在同一网段 " + address;
}

bool FindComputer(const TReachSystem& system, const std::string& name, std::string& ip, std::string& mac,
                  std::string& reason) {
  ip.clear();
  mac.clear();
  reason.clear();
  const std::vector<std::string> addresses = system.Resolve(name);
  if (addresses.empty()) {
    reason = "找不到";
    return false;
  }
  const std::vector<TLocalNet> networks = system.Networks();
  std::vector<std::string> candidates;
  // Only the first rejection reason is kept, and it is returned only when no address is
  // acceptable.
  for (const std::string& address : addresses) {
    const std::string rejected = CheckSeatAddress(address, networks);
    if (rejected.empty()) {
      candidates.push_back(address);
    } else if (reason.empty()) {
      reason = rejected;
    }
  }
  if (candidates.empty()) return false;
  // Several acceptable addresses make the name ambiguous, so none is probed.
  if (candidates.size() > 1) {
    reason = "解析出多个地址 " + JoinComma(candidates);
    return false;
  }
  const std::string& candidate = candidates.front();
  std::string answered;
  // An answer with an empty or all-zero MAC counts as no answer.
  if (system.Probe(candidate, answered) && !answered.empty() && answered != "00:00:00:00:00:00") {
    ip = candidate;
    mac = answered;
    reason.clear();
    return true;
  }
  reason = "没有网卡回应 " + candidate;
  return false;
}

bool FindComputer(const std::string& name, std::string& ip, std::string& mac, std::string& reason) {
  return FindComputer(TReachSystem{}, name, ip, mac, reason);
}
