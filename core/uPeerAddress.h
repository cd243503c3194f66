#pragma once
// Peer addresses as the gateway compares, counts and logs them.
#include <string>
#include <string_view>

// Trimmed, lower case, a leading "::ffff:" removed (IPv4-mapped IPv6), and the long
// loopback form "0:0:0:0:0:0:0:1" written "::1".
std::string NormalizePeerIP(std::string_view ip);

// True for "::1", IPv6 link-local ("fe80:") and unique-local ("fc", "fd") addresses, and
// for the IPv4 ranges 10/8, 127/8, 192.168/16, 172.16/12 and 169.254/16. The address is
// normalised first, so raw socket texts may be passed.
bool IsPrivatePeer(std::string_view ip);

// True for "127.0.0.1" and "::1" (after normalisation) only.
bool IsLoopbackPeer(std::string_view ip);
