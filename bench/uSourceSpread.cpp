// Preloaded (LD_PRELOAD) into a standard load tool such as wrk, so that its connections to
// loopback come from 127.0.0.2 … 127.0.0.250 in turn instead of all from 127.0.0.1. The
// gateway budgets requests per peer address ("cache:" 20,000 a minute); spreading the
// sources the way a café's seats are spread keeps a benchmark from measuring that budget
// instead of the endpoint. Our own load generator does the same itself (TSourceAddresses).
//
// Only IPv4 connections to 127.0.0.0/8 of sockets not bound yet are touched; when the bind
// fails the connection goes out from the default address as before.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

namespace {

using TConnect = int (*)(int, const sockaddr*, socklen_t);

constexpr uint32_t kFirstSource = 0x7F000002;  // 127.0.0.2
constexpr uint32_t kSourceCount = 249;         // up to 127.0.0.250

bool IsLoopbackV4(const sockaddr* address, socklen_t length) {
  if (address == nullptr || address->sa_family != AF_INET || length < sizeof(sockaddr_in)) return false;
  const auto* target = reinterpret_cast<const sockaddr_in*>(address);
  return (ntohl(target->sin_addr.s_addr) >> 24) == 127;
}

bool IsUnbound(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  return local.sin_family == AF_INET && local.sin_port == 0 && local.sin_addr.s_addr == 0;
}

void BindNextSource(int fd) {
  static std::atomic<uint32_t> next{0};
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(kFirstSource + next.fetch_add(1) % kSourceCount);
  bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source));
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  static const auto real = reinterpret_cast<TConnect>(dlsym(RTLD_NEXT, "connect"));
  if (IsLoopbackV4(address, length) && IsUnbound(fd)) BindNextSource(fd);
  return real(fd, address, length);
}
