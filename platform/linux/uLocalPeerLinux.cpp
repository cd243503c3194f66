/*
 * Returns the user id of the peer process on a Unix socket handle, or nullopt when SO_PEERCRED
 * fails.
 */
#include <sys/socket.h>

#include "platform/uLocalPeer.h"

std::optional<uint32_t> LocalPeerUid(intptr_t handle) {
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(static_cast<int>(handle), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return static_cast<uint32_t>(credentials.uid);
}
