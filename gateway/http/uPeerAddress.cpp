/*
 * Reduces a peer address to one text form, so each client is compared, counted and logged alike.
 */
#include "gateway/http/uPeerAddress.h"

#include "core/uText.h"

std::string NormalizePeerIP(std::string_view ip) {
  std::string text = LowerAscii(Trim(ip));
  constexpr std::string_view kMappedPrefix = "::ffff:";
  if (text.starts_with(kMappedPrefix)) text.erase(0, kMappedPrefix.size());
  if (text == "0:0:0:0:0:0:0:1") text = "::1";
  return text;
}
