// Firewall rules as nftables tables: each rule is one table of its own, replaced as a
// whole in one transaction (declare, delete, declare with content).
#include <bit>
#include <set>

#include "core/uCrypto.h"
#include "core/uText.h"
#include "platform/uCommand.h"
#include "platform/uFirewall.h"
#include "platform/uNetwork.h"

namespace {

// "a.b.c.d/len" of a local network (both values in network byte order).
std::string SubnetText(const TLocalNet& net) {
  const uint32_t base = net.Addr & net.Mask;
  std::string text;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) text += '.';
    text += std::to_string((base >> (8 * octet)) & 0xFF);
  }
  return text + "/" + std::to_string(std::popcount(net.Mask));
}

std::string RuleScript(const TFirewallRule& rule, const std::vector<TLocalNet>& networks) {
  const std::string table = "inet " + FirewallTableName(rule.Name);
  const std::string port = std::to_string(rule.Port);
  // The set drops duplicate subnets and sorts them.
  std::set<std::string> subnets;
  for (const TLocalNet& net : networks) subnets.insert(SubnetText(net));
  // Line breaks in the name become spaces, so the name stays within the comment line.
  std::string script = "# " + ReplaceAll(ReplaceAll(rule.Name, "\n", " "), "\r", " ") + "\n";
  script += "table " + table + "\n";
  script += "delete table " + table + "\n";
  script += "table " + table + " {\n";
  script += "  chain input {\n";
  script += "    type filter hook input priority filter; policy accept;\n";
  // Loopback traffic to the port is always accepted.
  script += "    iif \"lo\" tcp dport " + port + " accept\n";
  if (!subnets.empty()) {
    std::string list;
    for (const std::string& subnet : subnets) list += (list.empty() ? "" : ", ") + subnet;
    script += "    ip saddr { " + list + " } tcp dport " + port + " accept\n";
  }
  // Anything else to the port is dropped, including all IPv6 traffic except from loopback, since
  // only IPv4 subnets are listed.
  script += "    tcp dport " + port + " drop\n";
  script += "  }\n";
  script += "}\n";
  return script;
}

class TNftablesFirewall : public TFirewall {
 public:
  void ReplaceRule(const TFirewallRule& rule) override {
    // Port 0 is rejected before nft runs.
    if (rule.Port == 0) throw EOSError("firewall rule without a port");
    // The script is fed to nft on standard input, and the local networks are read afresh on each
    // call.
    const TCommandResult result = RunCommand("nft", {"-f", "-"}, RuleScript(rule, LocalNetworks()));
    if (result.ExitCode != 0) {
      const std::string message = Trim(result.Errors);
      // The message is nft's trimmed error output, or its exit status when that output is empty.
      throw EOSError(message.empty() ? "nft failed with status " + std::to_string(result.ExitCode) : message);
    }
  }
};

}  // namespace

std::unique_ptr<TFirewall> NewNftablesFirewall() { return std::make_unique<TNftablesFirewall>(); }

std::string FirewallTableName(const std::string& ruleName) {
  // The same name always maps to the same table: a fixed prefix plus the first 16 characters of
  // the name's Sha256Hex digest. Any characters may therefore appear in the name.
  return "vxna_orvane_" + Sha256Hex(ruleName).substr(0, 16);
}
