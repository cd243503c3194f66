#pragma once
// Asks the operating system about a connected stream socket without touching its data.
// Safe to call from any thread on a socket that stays open during the call.
#include <cstdint>

// True when the peer has gone: it sent FIN or RST, or the socket was shut down or failed.
// Bytes the peer sent and nobody has read yet neither hide that nor get consumed.
// False while the connection stands, and when the question cannot be answered.
bool SocketPeerGone(int64_t nativeSocket);
