#pragma once
// The machine's inbound firewall as the control centre sees it: one named rule that lets
// the local subnets reach a TCP port. Here every rule is its own nftables table, named
// from the rule name and replaced as a whole, so configuring a rule twice leaves one.
// `nft` is found on PATH (tests put a fake one first).
//
// Thread safety: an implementation may be used from several threads at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/uErrors.h"

struct TFirewallRule {
  std::string Name;
  std::string Description;
  std::filesystem::path Program;  // the program the rule is for (recorded, not enforced here)
  uint16_t Port = 0;              // TCP
};

class TFirewall {
 public:
  TFirewall() = default;
  TFirewall(const TFirewall&) = delete;
  TFirewall& operator=(const TFirewall&) = delete;
  virtual ~TFirewall() = default;

  // Replaces any rule of the same name by this one: inbound TCP to the port allowed from
  // loopback and the machine's local subnets, refused from anywhere else. Raises EOSError.
  virtual void ReplaceRule(const TFirewallRule& rule) = 0;
};

std::unique_ptr<TFirewall> NewNftablesFirewall();
// The nftables table that holds the rule `ruleName`: "vxna_orvane_" and 16 hex digits of
// the name's SHA-256.
std::string FirewallTableName(const std::string& ruleName);
