#pragma once
// Who is on the other end of a local (Unix-domain) socket: the control centre accepts the
// request to hand over its place only from an elevated instance of itself.
// Safe from any thread.
#include <cstdint>
#include <optional>

// The user id of the process connected to the local stream socket `handle`; none when the
// system cannot tell.
std::optional<uint32_t> LocalPeerUid(intptr_t handle);
