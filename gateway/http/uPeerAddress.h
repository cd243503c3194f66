#pragma once
// Peer addresses as the gateway compares, counts and logs them.
#include <string>
#include <string_view>

// Trimmed, lower case, a leading "::ffff:" removed (IPv4-mapped IPv6), and the long
// loopback form "0:0:0:0:0:0:0:1" written "::1".
std::string NormalizePeerIP(std::string_view ip);
