/*
 * Provides TCP listening and accepted sockets, plain send and receive helpers, and a watcher for
 * vanished peers, all on Linux sockets. TListenSocket parses a numeric address, binds and listens.
 * Accept fills a TAcceptedSocket with text addresses from DescribeAddress, reusing the listener's
 * own address unless it is a wildcard. The Socket* functions wrap recv, sendmsg and sendfile with
 * EINTR retries through Uninterrupted. TPeerGoneWatch keeps an epoll set that reports closed peers
 * by token, and Interrupt wakes its Wait through an eventfd.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include "platform/uStreamSocket.h"

namespace {

std::error_code LastError() { return {errno, std::system_category()}; }

// Numeric text and port of an IPv4 or IPv6 socket address; a scoped IPv6 address carries
// "%" and its interface name (or number).
void DescribeAddress(const sockaddr_storage& address, std::string& ip, uint16_t& port) {
  // For families other than IPv4 and IPv6, ip and port are left untouched.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    // By hand: inet_ntop formats IPv4 through sprintf, a noticeable cost per connection.
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v4.sin_addr);
    ip.clear();
    for (int i = 0; i < 4; ++i) {
      char digits[4];
      if (i > 0) ip += '.';
      ip.append(digits, std::to_chars(digits, digits + sizeof digits, bytes[i]).ptr);
    }
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    ip = text;
    if (v6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      ip += '%';
      // When the index has no interface name, its number is used instead, so scope 3 gives
      // "fe80::1%3".
      ip += ::if_indextoname(v6.sin6_scope_id, name) ? std::string(name) : std::to_string(v6.sin6_scope_id);
    }
    port = ntohs(v6.sin6_port);
  }
}

// Parses a numeric IPv4 or IPv6 address (IPv6 with an optional "%scope").
bool ParseAddress(const std::string& address, uint16_t port, sockaddr_storage& out, socklen_t& length) {
  out = {};
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof v4;
    return true;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  const size_t percent = address.find('%');
  const std::string host = address.substr(0, percent);
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return false;
  if (percent != std::string::npos) {
    const std::string scope = address.substr(percent + 1);
    // The scope is looked up as an interface name first and read as a decimal number only when no
    // interface has that name. Both "eth0" and "2" are accepted; "" and "2x" are rejected.
    v6.sin6_scope_id = ::if_nametoindex(scope.c_str());
    if (v6.sin6_scope_id == 0) {
      char* end = nullptr;
      const unsigned long number = std::strtoul(scope.c_str(), &end, 10);
      if (scope.empty() || *end != '\0' || number > UINT32_MAX) return false;
      v6.sin6_scope_id = static_cast<uint32_t>(number);
    }
  }
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  length = sizeof v6;
  return true;
}

bool IsWildcard(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  return address.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
}

}  // namespace

TListenSocket::TListenSocket(const std::string& address, uint16_t port, int backlog) {
  const auto fail = [&](int code) {
    if (FDescriptor >= 0) ::close(FDescriptor);
    throw EOSError("bind " + address + ":" + std::to_string(port) + ": " + std::system_category().message(code));
  };
  sockaddr_storage local;
  socklen_t length = 0;
  if (!ParseAddress(address, port, local, length)) fail(EINVAL);
  FDescriptor = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FDescriptor < 0) fail(errno);
  const int reuse = 1;
  // SO_REUSEADDR lets a restarted listener bind its port while old connections are still in
  // TIME_WAIT.
  if (::setsockopt(FDescriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) fail(errno);
  if (::bind(FDescriptor, reinterpret_cast<const sockaddr*>(&local), length) != 0) fail(errno);
  if (::listen(FDescriptor, backlog) != 0) fail(errno);
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  // Reading the bound address back gives the real port when 0 was asked for and the system chose
  // one.
  if (::getsockname(FDescriptor, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) fail(errno);
  DescribeAddress(bound, FLocalIP, FPort);
  // Every connection of a listener on one address has that address as its own: no need to
  // ask the system for each one.
  if (IsWildcard(bound)) FLocalIP.clear();
}

TListenSocket::~TListenSocket() { ::close(FDescriptor); }

std::optional<TAcceptedSocket> TListenSocket::Accept(TAcceptFailure& failure) {
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  const int descriptor = ::accept4(FDescriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  if (descriptor < 0) {
    // Running out of descriptors or memory is Exhausted; a listener that is shut down or closed is
    // Unblocked; anything else, such as ECONNABORTED, is Retry.
    switch (errno) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        failure = TAcceptFailure::Exhausted;
        break;
      case EINVAL:
      case EBADF:
      case ENOTSOCK:  // a shut-down listener answers EINVAL
        failure = TAcceptFailure::Unblocked;
        break;
      default:
        failure = TAcceptFailure::Retry;
    }
    return std::nullopt;
  }
  TAcceptedSocket accepted;
  accepted.Handle = descriptor;
  DescribeAddress(peer, accepted.PeerIP, accepted.PeerPort);
  if (!FLocalIP.empty()) {
    accepted.LocalIP = FLocalIP;
    accepted.LocalPort = FPort;
    return accepted;
  }
  // For a wildcard listener, the local address is asked per connection. If that fails, LocalIP
  // stays empty.
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
    DescribeAddress(local, accepted.LocalIP, accepted.LocalPort);
  return accepted;
}

// On Linux, shutting a listening socket down wakes its blocked accept calls with EINVAL.
void TListenSocket::Unblock() { ::shutdown(FDescriptor, SHUT_RDWR); }

bool TListenSocket::DeferAccept(int seconds) {
  // With TCP_DEFER_ACCEPT, accept wakes only when data arrives or the given seconds pass. The
  // result is false when the option cannot be set.
  return ::setsockopt(FDescriptor, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}

namespace {

// Runs a socket call again while signals interrupt it; its byte count, or 0 and `error`.
template <class TCall>
size_t Uninterrupted(TCall call, std::error_code& error) {
  // Only EINTR is retried. recv returning 0 at the end of the stream gives 0 with a cleared error,
  // so callers tell end of stream from failure by the error.
  for (;;) {
    const ssize_t done = call();
    if (done >= 0) {
      error.clear();
      return static_cast<size_t>(done);
    }
    if (errno != EINTR) {
      error = LastError();
      return 0;
    }
  }
}

}  // namespace

size_t SocketReceive(TSocketHandle socket, void* data, size_t size, std::error_code& error) {
  return Uninterrupted([&] { return ::recv(static_cast<int>(socket), data, size, 0); }, error);
}

size_t SocketSend(TSocketHandle socket, const TSocketBuffer* buffers, size_t count, std::error_code& error) {
  constexpr size_t MaxVectors = 16;
  iovec vectors[MaxVectors];
  msghdr message{};
  message.msg_iov = vectors;
  // Empty buffers are skipped, and at most 16 non-empty ones go out per call; later ones are
  // ignored. The returned count can be below the total, so callers must send the rest again.
  for (size_t i = 0; i < count && message.msg_iovlen < MaxVectors; ++i) {
    if (buffers[i].Size == 0) continue;
    vectors[message.msg_iovlen++] = iovec{const_cast<void*>(buffers[i].Data), buffers[i].Size};
  }
  return Uninterrupted([&] { return ::sendmsg(static_cast<int>(socket), &message, MSG_NOSIGNAL); }, error);
}

// sendfile has no MSG_NOSIGNAL: a thread that sends files keeps SIGPIPE blocked, so a
// vanished peer shows only as EPIPE (the signal stays pending on the thread, harmless).
static void BlockPipeSignalOnThisThread() {
  // The signal mask is per thread, so each thread blocks SIGPIPE once.
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  blocked = true;
}

size_t SocketSendFile(TSocketHandle socket, intptr_t file, uint64_t offset, size_t count, std::error_code& error) {
  BlockPipeSignalOnThisThread();
  // sendfile advances only this local copy of the offset, not the file's own position, and it may
  // send fewer than count bytes.
  off_t at = static_cast<off_t>(offset);
  return Uninterrupted([&] { return ::sendfile(static_cast<int>(socket), static_cast<int>(file), &at, count); }, error);
}

void SocketShutdown(TSocketHandle socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void SocketShutdownSend(TSocketHandle socket) { ::shutdown(static_cast<int>(socket), SHUT_WR); }

void SocketClose(TSocketHandle socket) { ::close(static_cast<int>(socket)); }

// POLLRDHUP reports a received FIN even while unread data is queued, which a peek cannot.
bool SocketPeerGone(TSocketHandle socket) {
  pollfd probe{static_cast<int>(socket), POLLIN | POLLRDHUP, 0};
  // A zero timeout returns at once; a poll error or no pending event both count as the peer still
  // being there.
  if (::poll(&probe, 1, 0) <= 0) return false;
  return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

namespace {
// This token is reserved for the eventfd. A caller's token equal to UINT64_MAX would be taken for
// an interrupt and never reported.
constexpr uint64_t kInterruptToken = UINT64_MAX;
}

TPeerGoneWatch::TPeerGoneWatch() {
  FPoll = ::epoll_create1(EPOLL_CLOEXEC);
  FInterrupt = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event interrupt{};
  interrupt.events = EPOLLIN;
  interrupt.data.u64 = kInterruptToken;
  // A throwing constructor runs no destructor, so any descriptor already opened is closed here
  // before the throw.
  if (FPoll < 0 || FInterrupt < 0 || ::epoll_ctl(FPoll, EPOLL_CTL_ADD, FInterrupt, &interrupt) != 0) {
    const std::error_code error = LastError();
    if (FPoll >= 0) ::close(FPoll);
    if (FInterrupt >= 0) ::close(FInterrupt);
    throw EOSError("peer watch: " + error.message());
  }
}

TPeerGoneWatch::~TPeerGoneWatch() {
  ::close(FInterrupt);
  ::close(FPoll);
}

// Only the end of the stream and failures are asked for, not readable data, so a client
// that sends more bytes wakes nobody; one-shot, so a gone peer is reported once.
void TPeerGoneWatch::Add(TSocketHandle socket, uint64_t token) {
  epoll_event watch{};
  // After a report, the socket stays in the set but disarmed, so adding it again without Remove
  // fails with EEXIST and raises.
  watch.events = EPOLLRDHUP | EPOLLONESHOT;
  watch.data.u64 = token;
  if (::epoll_ctl(FPoll, EPOLL_CTL_ADD, static_cast<int>(socket), &watch) != 0)
    throw EOSError("peer watch: " + LastError().message());
}

void TPeerGoneWatch::Remove(TSocketHandle socket) {
  ::epoll_ctl(FPoll, EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
}

std::vector<uint64_t> TPeerGoneWatch::Wait() {
  epoll_event events[64];
  int count;
  do {
    // Blocks without limit and takes at most 64 events per call; further ready events wait for the
    // next Wait.
    count = ::epoll_wait(FPoll, events, 64, -1);
  } while (count < 0 && errno == EINTR);
  std::vector<uint64_t> gone;
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u64 != kInterruptToken) {
      gone.push_back(events[i].data.u64);
      continue;
    }
    // Reading resets the eventfd counter to 0, so several Interrupt calls cause one wake, and the
    // next Wait blocks again. A Wait woken only by an interrupt returns an empty vector.
    uint64_t drained;
    [[maybe_unused]] const ssize_t read = ::read(FInterrupt, &drained, sizeof drained);
  }
  return gone;
}

void TPeerGoneWatch::Interrupt() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(FInterrupt, &one, sizeof one);
}
