/*
 * Reduces socket address texts to one spelling and classifies them as loopback or private. Both
 * classifiers normalise first, so an IPv4-mapped IPv6 text falls through to the IPv4 range test.
 */
#include "core/uPeerAddress.h"

#include <vector>

#include "core/uText.h"

namespace {

// Splits at every dot and keeps empty pieces: "1..2" gives three parts and "" gives one. The last
// substr, with npos, takes the rest of the text.
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool IsPrivateIPv4(std::string_view text) {
  const std::vector<std::string_view> parts = SplitDots(text);
  if (parts.size() != 4) return false;
  const std::optional<int64_t> a = ParseInt64(parts[0]);
  const std::optional<int64_t> b = ParseInt64(parts[1]);
  if (!a || !b) return false;
  return *a == 10 || *a == 127 || (*a == 192 && *b == 168) || (*a == 172 && *b >= 16 && *b <= 31) ||
         (*a == 169 && *b == 254);
}

}  // namespace

std::string NormalizePeerIP(std::string_view ip) {
  std::string text = LowerAscii(Trim(ip));
  constexpr std::string_view kMappedPrefix = "::ffff:";
  if (text.starts_with(kMappedPrefix)) text.erase(0, kMappedPrefix.size());
  if (text == "0:0:0:0:0:0:0:1") text = "::1";
  return text;
}

bool IsPrivatePeer(std::string_view ip) {
  const std::string text = NormalizePeerIP(ip);
  if (text == "::1" || text.starts_with("fe80:") || text.starts_with("fc") || text.starts_with("fd")) return true;
  return IsPrivateIPv4(text);
}

bool IsLoopbackPeer(std::string_view ip) {
  const std::string text = NormalizePeerIP(ip);
  return text == "127.0.0.1" || text == "::1";
}
