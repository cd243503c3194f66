/*
 * Sends ICMP echo requests to one IPv4 address and waits for the matching reply. The constructor
 * opens a socket connected to that address, raw when allowed and a datagram ICMP socket otherwise,
 * and FRaw records which kind was obtained. Echo numbers each request with the next sequence
 * value, sends it, then polls until IsOurReply accepts a packet or the timeout runs out. With a
 * raw socket, the checksum, IP header skipping and identifier check are done here; with a datagram
 * socket the kernel handles them.
 */
#include "platform/linux/uIcmpEchoLinux.h"

#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace {

constexpr size_t kPayloadBytes = 32;
// 8 header bytes plus 32 payload bytes make 40 bytes per request.
constexpr size_t kEchoBytes = sizeof(icmphdr) + kPayloadBytes;

uint16_t InternetChecksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  // Forms the one's-complement sum of 16-bit big-endian words. An odd last byte is padded with
  // zero, and carries are folded back until 16 bits remain.
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 != 0) sum += static_cast<uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// Identifiers for raw-socket echoes: distinct between the probes of this process, and a
// random start so that two processes rarely share one.
uint16_t NextIdentifier() {
  // The counter is atomic, so concurrent constructors get distinct values. Only its low 16 bits
  // are used, so identifiers repeat every 65536 probes.
  static std::atomic<uint32_t> next{std::random_device{}()};
  return static_cast<uint16_t>(next++);
}

sockaddr_in SocketAddress(uint32_t addr) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = addr;
  return target;
}

int OpenIcmpSocket(uint32_t addr, bool& raw) {
  raw = true;
  // A raw socket normally needs privilege; when it cannot be opened, the datagram kind is tried.
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    raw = false;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return -1;
  }
  if (raw) {
    // Only echo replies reach this socket; every other ICMP type is filtered by the kernel.
    icmp_filter filter{~(1U << ICMP_ECHOREPLY)};
    ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  }
  // Connected, the socket receives only packets from the address.
  const sockaddr_in target = SocketAddress(addr);
  // On failure the socket is closed and -1 returned, so Echo returns false.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// FFd is -1 when no socket could be opened.
TIcmpEcho::TIcmpEcho(uint32_t addr) : FAddr(addr), FIdentifier(NextIdentifier()) { FFd = OpenIcmpSocket(addr, FRaw); }

TIcmpEcho::~TIcmpEcho() {
  if (FFd >= 0) ::close(FFd);
}

bool TIcmpEcho::Send(uint16_t sequence) {
  uint8_t packet[kEchoBytes] = {};
  icmphdr header{};
  header.type = ICMP_ECHO;
  header.un.echo.id = htons(FIdentifier);
  header.un.echo.sequence = htons(sequence);
  std::memcpy(packet, &header, sizeof header);
  std::memset(packet + sizeof header, 'a', kPayloadBytes);
  if (FRaw) {
    // The checksum field is still zero when the sum is taken, as the checksum requires.
    const uint16_t checksum = InternetChecksum(packet, sizeof packet);
    std::memcpy(packet + offsetof(icmphdr, checksum), &checksum, sizeof checksum);
  }
  // Returns true only when all 40 bytes were sent; MSG_NOSIGNAL suppresses SIGPIPE.
  return ::send(FFd, packet, sizeof packet, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof packet);
}

bool TIcmpEcho::IsOurReply(const uint8_t* packet, size_t size, uint16_t sequence) const {
  if (FRaw) {
    // A raw socket hands over the IP header too.
    if (size < sizeof(iphdr)) return false;
    iphdr ip;
    std::memcpy(&ip, packet, sizeof ip);
    // ihl counts 32-bit words, so 5 means a 20-byte header. Values below 5, or beyond the received
    // size, reject the packet.
    const size_t headerBytes = static_cast<size_t>(ip.ihl) * 4;
    if (ip.saddr != FAddr || headerBytes < sizeof ip || size < headerBytes) return false;
    packet += headerBytes;
    size -= headerBytes;
  }
  if (size < sizeof(icmphdr)) return false;
  icmphdr reply;
  std::memcpy(&reply, packet, sizeof reply);
  if (reply.type != ICMP_ECHOREPLY || ntohs(reply.un.echo.sequence) != sequence) return false;
  // The kernel routes datagram-socket replies by identifier already.
  return !FRaw || ntohs(reply.un.echo.id) == FIdentifier;
}

bool TIcmpEcho::Echo(int timeoutMs) {
  if (FFd < 0) return false;
  // Each call uses a new sequence number that wraps at 65536, so a late reply to an earlier call
  // is not accepted.
  const uint16_t sequence = ++FSequence;
  if (!Send(sequence)) return false;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t answer[576];
  for (;;) {
    // The time left is recomputed each round, so stray packets do not extend the wait. With 1000
    // ms and a foreign packet at 300 ms, the next poll waits about 700 ms. A zero or negative
    // timeout returns false right after sending.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{FFd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // With MSG_DONTWAIT, recv never blocks; EAGAIN simply goes back to poll.
    const ssize_t got = ::recv(FFd, answer, sizeof answer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got < 0) return false;  // e.g. host unreachable reported on the connected socket
    // Any other packet, such as a reply to a different probe, is read and discarded.
    if (IsOurReply(answer, static_cast<size_t>(got), sequence)) return true;
  }
}
