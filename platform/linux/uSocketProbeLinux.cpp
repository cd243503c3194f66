#include <poll.h>

#include "platform/uSocketProbe.h"

// POLLRDHUP reports a received FIN even while unread data is queued, which a peek cannot.
bool SocketPeerGone(int64_t nativeSocket) {
  pollfd probe{static_cast<int>(nativeSocket), POLLIN | POLLRDHUP, 0};
  if (::poll(&probe, 1, 0) <= 0) return false;
  return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}
