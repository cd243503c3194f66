#pragma once
// One-shot UDP datagrams over IPv4, for the wake-on-LAN packets. Each call opens its own
// socket, so it is safe from any number of threads at once. Broadcast is allowed on the
// socket, so a broadcast address ("255.255.255.255", a network's directed broadcast) is a
// valid target.
#include <cstdint>
#include <string>
#include <string_view>

// Sends `bytes` as one datagram to `ipv4` (dotted decimal) port `port`. True when the whole
// datagram was handed to the network; false for an invalid address or any socket failure.
// Never raises.
bool SendUdpDatagram(const std::string& ipv4, uint16_t port, std::string_view bytes);
