/*
 * Sends one UDP datagram, broadcasts included, to a numeric IPv4 address, returning false when the
 * address does not parse or sending fails.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/uUdp.h"

bool SendUdpDatagram(const std::string& ipv4, uint16_t port, std::string_view bytes) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &target.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int allow = 1;
  bool sent = false;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &allow, sizeof allow) == 0) {
    const ssize_t written =
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    // True only when the whole datagram was accepted in one call.
    sent = written >= 0 && static_cast<size_t>(written) == bytes.size();
  }
  ::close(fd);
  return sent;
}
