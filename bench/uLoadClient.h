#pragma once
// The socket side of the load generator: one HTTP exchange over a fresh TCP connection
// from a chosen loopback source address, and idle connections that send nothing.
//
// Every address here is in 127.0.0.0/8: targets and sources outside it are refused, so
// the load generator cannot send traffic off the machine.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Source addresses handed out in turn to every new connection, shared by all clients, so
// that each connection's peer address (and with it the gateway's per-address budgets and
// connection counts) rotates over the list.
class TSourceAddresses {
 public:
  // "127.0.0.1", or a range of the last byte such as "127.0.0.2-127.0.0.250".
  explicit TSourceAddresses(std::string_view addresses);
  in_addr Next();
  size_t Count() const { return FAddresses.size(); }

 private:
  std::vector<in_addr> FAddresses;
  std::atomic<uint64_t> FNext{0};
};

struct TTarget {
  in_addr Address{};
  uint16_t Port = 0;
  std::string HostHeader;  // "127.0.0.1:port"
};

// "127.0.0.1:8080"; raises std::invalid_argument for anything not on loopback.
TTarget ParseTarget(std::string_view text);

struct TExchange {
  int Status = 0;          // the answer's status code; 0 when the exchange failed
  uint32_t LatencyUs = 0;  // from the connect call until the server closed the connection
  std::string Error;       // why it failed
  std::string Answer;      // the whole answer (first 64 KiB), only when asked for
};

// Connects from `source` to `target`, sends `request` and reads until the server closes
// the connection (every answer here closes it). An answer whose body is not exactly as long
// as its Content-Length counts as failed (Status 0), so a server that stops sending early is
// never credited with an answer. Time-outs: 10 s for connect, each send and
// each read.
TExchange Exchange(in_addr source, const TTarget& target, const std::string& request, bool keepAnswer);

// A connected socket from `source` that sends nothing, or -1.
int OpenIdleConnection(in_addr source, const TTarget& target);
// False once the server closed (or reset) the connection.
bool IsStillOpen(int fd);
// Sends all of `data` on a blocking socket; false when the connection fails.
bool SendAll(int fd, std::string_view data);
