#include "core/uUrl.h"

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsValidScheme(std::string_view scheme) {
  // The scheme must start with a letter and may go on with letters, digits, "+", "-" and ".":
  // "svn+ssh" passes, "1http" and "" do not.
  if (scheme.empty() || !IsAsciiLetter(scheme.front())) return false;
  for (char c : scheme)
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::optional<uint16_t> ParsePort(std::string_view digits) {
  if (digits.empty()) return std::nullopt;  // "host:" names no port
  // More than five digits can never be a valid port, so they are refused before the loop, which
  // also keeps the uint32_t from overflowing: "99999" is the largest value accumulated.
  if (digits.size() > 5) throw EUrlError("invalid port");
  uint32_t value = 0;
  for (char c : digits) {
    if (!IsAsciiDigit(c)) throw EUrlError("invalid port");
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) throw EUrlError("invalid port");
  return static_cast<uint16_t>(value);
}

// Hex digits, ":" and the "." of an IPv4 tail; the address itself is the caller's to check.
bool IsIPv6Text(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

// Host and port of the authority once the user information is gone.
void SplitHostPort(std::string_view hostPort, TUrl& url) {
  std::string_view portText;
  // Bracketed form: "[::1]:443" gives host "::1" and port 443. "[]" fails the text check, and
  // "[::1]x" fails because anything after "]" must start with ":".
  if (!hostPort.empty() && hostPort.front() == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos || !IsIPv6Text(hostPort.substr(1, close - 1)))
      throw EUrlError("invalid IPv6 host");
    url.Host = hostPort.substr(1, close - 1);
    const std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') throw EUrlError("invalid IPv6 host");
    if (!rest.empty()) portText = rest.substr(1);
  } else {
    // The first ":" splits host from port, so "h:1:2" leaves "1:2" as the port text, and ParsePort
    // refuses it.
    const size_t colon = hostPort.find(':');
    url.Host = hostPort.substr(0, colon);
    if (colon != std::string_view::npos) portText = hostPort.substr(colon + 1);
  }
  url.Port = ParsePort(portText);
}

void SplitAuthority(std::string_view authority, TUrl& url) {
  // The last "@" ends the user information, so "a@b@host" gives user "a@b" and host "host". The
  // user is cut at the first ":", so a password may itself hold ":".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    const size_t colon = userInfo.find(':');
    url.User = userInfo.substr(0, colon);
    if (colon != std::string_view::npos) url.Password = userInfo.substr(colon + 1);
    authority.remove_prefix(at + 1);
  }
  SplitHostPort(authority, url);
}

}  // namespace

TUrl ParseUrl(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) throw EUrlError("invalid character in URL");
  const size_t separator = text.find("://");
  if (separator == std::string_view::npos) throw EUrlError("missing \"://\"");
  TUrl url;
  url.Scheme = text.substr(0, separator);
  if (!IsValidScheme(url.Scheme)) throw EUrlError("invalid scheme");
  std::string_view rest = text.substr(separator + 3);

  const size_t authorityEnd = rest.find_first_of("/?#");
  url.Authority = rest.substr(0, authorityEnd);
  if (url.Authority.empty()) throw EUrlError("empty authority");
  SplitAuthority(url.Authority, url);
  // The authority is a prefix of rest, so removing its length leaves text that is either empty or
  // starts with "/", "?" or "#".
  rest.remove_prefix(url.Authority.size());

  // The fragment is cut first, so a "?" inside it stays there: "/p#x?y" gives fragment "x?y" and
  // no query.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.Fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.Query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  url.Path = rest;
  return url;
}

std::string EncodeQueryValue(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    if (IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
      continue;
    }
    // Each byte is encoded on its own, so a multi-byte UTF-8 character becomes several "%XX"
    // groups. A space (0x20) becomes "%20".
    const auto byte = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += "0123456789ABCDEF"[byte >> 4];
    encoded += "0123456789ABCDEF"[byte & 0xF];
  }
  return encoded;
}
