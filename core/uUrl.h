#pragma once
// A plain split of an absolute URL into its parts:
//   scheme "://" [user [":" password] "@"] host [":" port] [path] ["?" query] ["#" fragment]
// Nothing is decoded, lower-cased or otherwise normalised; callers check what they need.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/uErrors.h"

// The text is not a URL; the message is a short English description of the fault.
ORVANE_DECLARE_EXCEPTION(EUrlError, EOrvane);

struct TUrl {
  std::string Scheme;    // as written, without "://"
  std::string User;      // empty when absent
  std::string Password;  // empty when absent
  std::string Host;      // an IPv6 host without its brackets
  std::optional<uint16_t> Port;
  std::string Path;       // "" or starting with "/"
  std::string Query;      // without "?"
  std::string Fragment;   // without "#"
  std::string Authority;  // everything between "://" and the first "/", "?" or "#"
};

// Raises EUrlError for a missing or invalid scheme, an empty authority, a bad IPv6 host,
// a port that is not 0–65535, or a control character or blank anywhere in the text.
TUrl ParseUrl(std::string_view text);

// Percent-encoding of a query value: A–Z, a–z, 0–9, "-", ".", "_" and "~" stay, every other
// byte becomes "%" and two upper-case hexadecimal digits.
std::string EncodeQueryValue(std::string_view text);
