#include "bench/uLoadClient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/uText.h"

namespace {

constexpr int kTimeoutSeconds = 10;
constexpr size_t kKeptAnswerBytes = 64 * 1024;
// Enough of every answer to read its head (status line and Content-Length).
constexpr size_t kHeadBytes = 4096;

bool IsLoopback(in_addr address) { return (ntohl(address.s_addr) >> 24) == 127; }

in_addr LoopbackAddress(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1 || !IsLoopback(address))
    throw std::invalid_argument("not a loopback IPv4 address: " + text);
  return address;
}

std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A blocking TCP socket bound to `source`, its port chosen at connect time (so that many
// connections can share one source address towards different targets), with time-outs.
int BoundSocket(in_addr source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  const timeval timeout{kTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);  // connect too
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = source;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Connect(int fd, const TTarget& target) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr = target.Address;
  remote.sin_port = htons(target.Port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
}

// Reads until the peer closes; keeps at most `keep` bytes of the answer and counts all of
// them in `total`.
bool ReceiveUntilClosed(int fd, std::string& answer, size_t keep, uint64_t& total) {
  char buffer[16384];
  for (;;) {
    // recv returns 0 at the peer's orderly close, the only successful end; -1 covers both errors
    // and the SO_RCVTIMEO time-out.
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return true;
    if (got < 0) return false;
    total += static_cast<uint64_t>(got);
    // Appends only up to the remaining room: with keep 4096 and 4000 bytes kept, a 16384-byte read
    // adds 96 bytes while total grows by 16384.
    if (answer.size() < keep) answer.append(buffer, std::min(static_cast<size_t>(got), keep - answer.size()));
  }
}

// False when the answer's head (within `kept`) announces a Content-Length that the `total`
// bytes received do not hold exactly: a server that closed early must not count as answered.
bool HasWholeBody(std::string_view kept, uint64_t total) {
  const size_t headEnd = kept.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return true;  // head longer than kept: not judged
  const std::string head = LowerAscii(kept.substr(0, headEnd));
  const size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return true;
  // 17 is the length of "\r\ncontent-length:", so start points just past the colon; the head was
  // lowered first, so any case of the header name matches.
  const size_t start = at + 17;
  const std::optional<int64_t> length = ParseInt64(Trim(head.substr(start, head.find("\r\n", start) - start)));
  // The body starts after the four bytes of "\r\n\r\n": a head ending at 100 with Content-Length
  // 50 needs exactly 154 bytes in total. A length that does not parse also fails.
  return length && total == headEnd + 4 + static_cast<uint64_t>(*length);
}

// The code of "HTTP/1.x NNN ...", or 0.
int StatusOf(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12 || answer[8] != ' ') return 0;
  return static_cast<int>(ParseInt64(answer.substr(9, 3)).value_or(0));
}

}  // namespace

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

TSourceAddresses::TSourceAddresses(std::string_view addresses) {
  const size_t dash = addresses.find('-');
  if (dash == std::string_view::npos) {
    FAddresses.push_back(LoopbackAddress(std::string(addresses)));
    return;
  }
  const uint32_t first = ntohl(LoopbackAddress(std::string(addresses.substr(0, dash))).s_addr);
  const uint32_t last = ntohl(LoopbackAddress(std::string(addresses.substr(dash + 1))).s_addr);
  if (last < first || last - first > 65535) throw std::invalid_argument("bad source range " + std::string(addresses));
  for (uint32_t host = first; host <= last; ++host) FAddresses.push_back(in_addr{htonl(host)});
}

// fetch_add gives each caller a distinct ticket even across threads, and the modulo wraps it: with
// 3 addresses, tickets 0, 1, 2, 3 pick addresses 0, 1, 2, 0.
in_addr TSourceAddresses::Next() { return FAddresses[FNext.fetch_add(1) % FAddresses.size()]; }

TTarget ParseTarget(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) throw std::invalid_argument("target must be ip:port");
  TTarget target;
  target.Address = LoopbackAddress(std::string(text.substr(0, colon)));
  const std::optional<int64_t> port = ParseInt64(text.substr(colon + 1));
  if (!port || *port < 1 || *port > 65535) throw std::invalid_argument("bad target port");
  target.Port = static_cast<uint16_t>(*port);
  target.HostHeader = std::string(text);
  return target;
}

TExchange Exchange(in_addr source, const TTarget& target, const std::string& request, bool keepAnswer) {
  TExchange result;
  // Timing starts before the socket is created, so LatencyUs covers socket setup, connect, send
  // and the whole read, and it is set on failures too.
  const auto started = std::chrono::steady_clock::now();
  const int fd = BoundSocket(source);
  if (fd < 0) {
    result.Error = SystemError("socket/bind");
    return result;
  }
  std::string answer;
  uint64_t received = 0;
  if (!Connect(fd, target)) {
    result.Error = SystemError("connect");
  } else if (!SendAll(fd, request)) {
    result.Error = SystemError("send");
  } else if (!ReceiveUntilClosed(fd, answer, keepAnswer ? kKeptAnswerBytes : kHeadBytes, received)) {
    result.Error = SystemError("recv");
  } else if ((result.Status = StatusOf(answer)) == 0) {
    result.Error = "no HTTP status line";
  } else if (!HasWholeBody(answer, received)) {
    // The test above already assigned the status, so it is reset here to keep the rule that a
    // failed exchange has Status 0.
    result.Status = 0;
    result.Error = "answer shorter or longer than its Content-Length";
  }
  ::close(fd);
  result.LatencyUs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  if (keepAnswer) result.Answer = std::move(answer);
  return result;
}

int OpenIdleConnection(in_addr source, const TTarget& target) {
  const int fd = BoundSocket(source);
  if (fd < 0) return -1;
  if (!Connect(fd, target)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool IsStillOpen(int fd) {
  pollfd entry{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) < 0) return false;
  if (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
  // Readable without a hang-up flag may still mean end of file, so one byte is peeked without
  // consuming it. More than 0 means data is waiting, 0 means the peer closed, and an error counts
  // as closed.
  if (!(entry.revents & POLLIN)) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}
