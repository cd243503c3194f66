#pragma once
// ICMP echo to one IPv4 address. A raw socket when the process may open one (root or
// CAP_NET_RAW), else the unprivileged ICMP datagram socket. One object is used by one
// thread; many objects may run at once (each matches only its own replies).
#include <cstddef>
#include <cstdint>

class TIcmpEcho {
 public:
  // `addr` in network byte order.
  explicit TIcmpEcho(uint32_t addr);
  ~TIcmpEcho();
  TIcmpEcho(const TIcmpEcho&) = delete;
  TIcmpEcho& operator=(const TIcmpEcho&) = delete;

  // False when neither kind of ICMP socket could be opened.
  bool Opened() const { return FFd >= 0; }
  // Sends one echo request with 32 bytes of "a" and waits up to `timeoutMs` for the
  // matching echo reply from the address. True when it came.
  bool Echo(int timeoutMs);

 private:
  bool Send(uint16_t sequence);
  bool IsOurReply(const uint8_t* packet, size_t size, uint16_t sequence) const;

  uint32_t FAddr;
  int FFd = -1;
  bool FRaw = false;
  uint16_t FIdentifier = 0;  // raw sockets only; the kernel picks it for datagram sockets
  uint16_t FSequence = 0;
};
