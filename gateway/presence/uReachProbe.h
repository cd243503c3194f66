#pragma once
// Small, stateless LAN operations of the gateway: whether a seat answers (ProbeReach from
// platform/uNetwork.h), turning a seat's computer name into its one LAN address with a
// readable reason when that is impossible, and the gateway PC's own identity (computer
// name, and the address, MAC and mask of its best adapter).
//
// All functions are re-entrant, called from many sweep threads at once, and never raise.
// Each comes in two forms: one on the real system, and one taking a TReachSystem so that
// tests replace the resolver, the address table, the prober or the adapter list.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/uNetwork.h"  // TLocalNet, TNetworkAdapter, ProbeReach, ResolveIPv4, LocalNetworks

// The operating-system facts the functions below rest on; defaults are the real ones.
struct TReachSystem {
  std::function<std::vector<std::string>(const std::string& name)> Resolve = ResolveIPv4;
  std::function<std::vector<TLocalNet>()> Networks = LocalNetworks;
  std::function<bool(const std::string& ip, std::string& mac)> Probe = ProbeReach;
  std::function<std::vector<TNetworkAdapter>()> Adapters = ListNetworkAdapters;
  std::function<std::string()> ComputerName;  // empty: platform ComputerName()
};

// Whether an adapter may be chosen at all: an IPv4 address other than "0.0.0.0", not
// loopback, and a hardware address.
bool IsAdapterCandidate(const TNetworkAdapter& adapter);
// The adapter's score: +100 default gateway, +50 Ethernet, +40 wireless, +20 not
// link-local (169.254.), +10 six-byte hardware address, -80 when the lower-cased
// description names a virtual, VMware, Hyper-V, VPN, loopback, Bluetooth, TAP or WSL adapter.
int ScoreAdapter(const TNetworkAdapter& adapter);

// The best-scoring candidate (the first listed wins a tie): its first IPv4 address, its
// hardware address as upper-case hex pairs joined by ":", and its mask. All three empty
// when there is no candidate.
void SelectLocalAdapter(const std::vector<TNetworkAdapter>& adapters, std::string& ip, std::string& mac,
                        std::string& mask);
void SelectLocalAdapter(std::string& ip, std::string& mac, std::string& mask);

// The computer name (trimmed) and the selected adapter's address and MAC.
TMachineIdentity GetMachineIdentity(const TReachSystem& system);
TMachineIdentity GetMachineIdentity();

// Empty when `address` may be a seat on one of `networks`, else the reason followed
// directly by the address: "不是 IPv4 地址 ", "不是局域网私网地址 ", "不是电脑的地址 ",
// "是网关电脑自己的地址 " or "与网关电脑不在同一网段 " (checked in that order).
std::string CheckSeatAddress(const std::string& address, const std::vector<TLocalNet>& networks);

// Finds the one LAN address of computer `name`. True with `ip` and `mac` set when exactly
// one acceptable address resolves and answers with a MAC. Otherwise false with `reason`:
// "找不到" (nothing resolved), the first rejected address's CheckSeatAddress reason (no
// acceptable address), "解析出多个地址 " + the candidates joined by ",", or
// "没有网卡回应 " + the candidate (no answer, or no MAC).
bool FindComputer(const TReachSystem& system, const std::string& name, std::string& ip, std::string& mac,
                  std::string& reason);
bool FindComputer(const std::string& name, std::string& ip, std::string& mac, std::string& reason);
