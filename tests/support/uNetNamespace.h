#pragma once
// A private LAN for tests: network namespaces this test creates itself ("ip netns add
// orvt-<random>-<name>"), joined by veth pairs with addresses from 10.213.0.0/16, and a way
// to run code inside one of them. Nothing here touches the machine's own network; all of it
// is removed when the lab is destroyed. Tests that need LAN addresses (ICMP, ARP,
// broadcasts) use only this and GTEST_SKIP() when Available() is false.
//
//   if (!TNetNamespaceLab::Available()) GTEST_SKIP() << TNetNamespaceLab::Unavailable();
//   TNetNamespaceLab lab;
//   std::string gw = lab.AddNamespace("gw"), seat = lab.AddNamespace("seat");
//   TVethLink link = lab.Connect(gw, "10.213.1.1/24", seat, "10.213.1.2/24");
//   std::optional<std::string> out = lab.Run(gw, [] { std::string mac; return ProbeReach("10.213.1.2", mac) ? mac :
//   "-"; });
//
// Code run in a namespace runs in a forked child process that has joined the namespace
// like "ip netns exec" does (its own mount namespace with /sys remounted, so /sys/class/net
// and /proc/net show the namespace's interfaces). It reports back only the text it returns:
// GoogleTest assertions inside it do not reach the test, so return what to check and check
// it in the test. Fork in a process whose other threads may hold locks only with care.
//
// One lab is used from one test thread. Names are random, so parallel test processes never
// collide.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The two ends of a veth pair.
struct TVethLink {
  std::string NamespaceA, InterfaceA, AddressA, MacA;  // AddressA as given ("10.213.1.1/24")
  std::string NamespaceB, InterfaceB, AddressB, MacB;  // MacX: upper-case hex pairs with ":"
};

// Code started in a namespace with TNetNamespaceLab::Start. Destroying a process that
// still runs kills it.
class TNamespaceProcess {
 public:
  TNamespaceProcess() = default;
  TNamespaceProcess(int pid, int readyFd, int resultFd);
  ~TNamespaceProcess();
  TNamespaceProcess(TNamespaceProcess&& other) noexcept;
  TNamespaceProcess& operator=(TNamespaceProcess&& other) noexcept;
  TNamespaceProcess(const TNamespaceProcess&) = delete;
  TNamespaceProcess& operator=(const TNamespaceProcess&) = delete;

  // Waits until the body called its `ready` function (e.g. after binding a socket).
  // False on time-out or when the body ended without calling it.
  bool WaitReady(int timeoutMs);
  // Waits for the body to return; its text, or nullopt on time-out (the child is killed),
  // crash or an exception escaping the body.
  std::optional<std::string> Wait(int timeoutMs);

 private:
  void Kill();
  int FPid = -1;
  int FReadyFd = -1;
  int FResultFd = -1;
};

class TNetNamespaceLab {
 public:
  // True when this process can create network namespaces (root and "ip netns add" works).
  // Checked once per process.
  static bool Available();
  // Why not, for the skip message.
  static std::string Unavailable();

  TNetNamespaceLab();
  // Deletes every namespace it made. Destroy the lab's TNamespaceProcess objects first
  // (declared after the lab, they are).
  ~TNetNamespaceLab();
  TNetNamespaceLab(const TNetNamespaceLab&) = delete;
  TNetNamespaceLab& operator=(const TNetNamespaceLab&) = delete;

  // Creates a namespace with its loopback up; returns its full name. Raises
  // std::runtime_error when the system refuses.
  std::string AddNamespace(const std::string& shortName);
  // Connects two of the lab's namespaces with a veth pair (interface names chosen by the
  // lab unless given), assigns the addresses (with prefix length) and brings both ends up.
  // Raises std::runtime_error on failure.
  TVethLink Connect(const std::string& nsA, const std::string& addressA, const std::string& nsB,
                    const std::string& addressB, const std::string& interfaceA = "",
                    const std::string& interfaceB = "");
  // Runs a command (argument vector, no shell) inside namespace `ns`, e.g.
  // {"ip", "route", "add", "default", "via", "10.213.1.254"}. True when it exits with 0.
  bool Exec(const std::string& ns, const std::vector<std::string>& argv);
  // Like Exec, and gives what the command printed (stdout and stderr); nullopt when it
  // did not exit with 0.
  std::optional<std::string> Output(const std::string& ns, const std::vector<std::string>& argv);
  // Sets a sysctl inside `ns`, e.g. ("net.ipv4.icmp_echo_ignore_all", "1") so a host drops
  // ICMP echo but still answers ARP.
  bool Sysctl(const std::string& ns, const std::string& key, const std::string& value);
  // Text that code run in `ns` sees as /etc/hosts (bind-mounted in the child only).
  void SetHosts(const std::string& ns, const std::string& content);

  // Runs `body` inside `ns` and waits for its text (nullopt on time-out, crash or exception).
  std::optional<std::string> Run(const std::string& ns, const std::function<std::string()>& body,
                                 int timeoutMs = 15000);
  // Starts `body` inside `ns` without waiting; the body calls `ready` once it is set up.
  TNamespaceProcess Start(const std::string& ns,
                          const std::function<std::string(const std::function<void()>& ready)>& body);

 private:
  std::string FPrefix;
  std::vector<std::string> FNamespaces;
  std::map<std::string, std::string> FHostsFiles;  // namespace -> file shown as /etc/hosts
  int FNextLink = 0;
};
