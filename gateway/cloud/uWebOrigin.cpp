/*
 * Reduces cloud-given addresses to origin form and checks entry URLs against an origin.
 * NormalizeWebOrigin checks, in order: printable text, a root-only parse done with the port
 * removed, the host name, the https scheme, and finally the port read from the raw authority.
 * CurrentWebOrigin applies it to the profile's fields. IsEntryUnderOrigin parses an entry URL and
 * requires its normalised authority to equal the origin.
 */
#include "gateway/cloud/uWebOrigin.h"

#include <optional>

#include "core/uText.h"
#include "core/uUrl.h"
#include "gateway/cloud/uCloudErrors.h"
#include "gateway/cloud/uStoreProfile.h"

namespace {

constexpr size_t kMaxAddressChars = 4096;

// Code 33..126 only, and none of the characters in `refused`.
bool IsPlainAddressText(std::string_view text, std::string_view refused) {
  // Bytes outside 33..126, including spaces, controls and every non-ASCII byte, are refused
  // whether char is signed or not.
  if (text.empty() || text.size() > kMaxAddressChars) return false;
  for (char c : text)
    if (c < 33 || c > 126 || refused.find(c) != std::string_view::npos) return false;
  return true;
}

bool IsValidHostLabel(std::string_view label) {
  // A label holds 1 to 63 characters and neither starts nor ends with "-".
  return !label.empty() && label.size() < 64 && label.front() != '-' && label.back() != '-';
}

bool IsValidHostName(std::string_view host) {
  // Only lower-case letters are allowed, so the caller lowercases first. ":" and "_" are refused,
  // so an IPv6 host fails here.
  if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string_view::npos) return false;
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) return false;
  size_t start = 0;
  // Trace for "a.bc": the first label is "a" and start becomes 2. The next find gives npos, capped
  // to 4, so the label is "bc" and start becomes 5, ending the loop.
  while (start <= host.size()) {
    const size_t dot = std::min(host.find('.', start), host.size());
    if (!IsValidHostLabel(host.substr(start, dot - start))) return false;
    start = dot + 1;
  }
  return true;
}

// The authority as written: between "://" and the next "/".
std::string_view RawAuthority(std::string_view text) {
  const size_t separator = text.find("://");
  if (separator == std::string_view::npos) return {};
  const std::string_view rest = text.substr(separator + 3);
  return rest.substr(0, rest.find('/'));
}

// The port named after ":" in the authority: nullopt when there is no ":", raises when
// the rest is not a decimal 1–65535.
std::optional<unsigned> AuthorityPort(std::string_view authority) {
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = authority.substr(colon + 1);
  // Capping at five digits keeps ParseInt64's value small. "", "0" and "65536" are all refused,
  // unlike ParsePort, which takes "host:" as no port.
  const bool allDigits =
      !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string_view::npos;
  const std::optional<int64_t> port = allDigits ? ParseInt64(digits) : std::nullopt;
  if (!port || *port < 1 || *port > 65535) throw EOrvane("云端网站端口无效");
  return static_cast<unsigned>(*port);
}

// Parses the address for the root-only and host checks. The port is judged separately
// (and later), so it is left out of what the URL parser sees.
TUrl ParseOriginUrl(std::string_view text) {
  const std::string_view authority = RawAuthority(text);
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos || authority.find('[') != std::string_view::npos) return ParseUrl(text);
  const size_t portStart = static_cast<size_t>(authority.data() - text.data()) + colon;
  std::string withoutPort(text.substr(0, portStart));
  withoutPort += text.substr(portStart + authority.size() - colon);
  return ParseUrl(withoutPort);
}

}  // namespace

std::string NormalizeWebOrigin(std::string_view text, std::string_view serverUrl) {
  // An empty text falls back to the server URL.
  const std::string_view source = text.empty() ? serverUrl : text;
  if (!IsPlainAddressText(source, "\\%@?#")) throw EOrvane("云端返回的网站地址无效");

  std::optional<TUrl> url;
  try {
    url = ParseOriginUrl(source);
  } catch (const EUrlError&) {
  }
  const std::string host = url ? LowerAscii(url->Host) : std::string();
  if (!url || host.empty() || !url->User.empty() || !url->Password.empty() || !url->Query.empty() ||
      !url->Fragment.empty() || (!url->Path.empty() && url->Path != "/"))
    throw EOrvane("云端网站地址须为纯根地址");
  if (!IsValidHostName(host)) throw EOrvane("云端网站主机名无效");
  if (!EqualsIgnoreCase(url->Scheme, "https")) throw EOrvane("云端网站必须使用HTTPS");

  const std::optional<unsigned> port = AuthorityPort(RawAuthority(source));
  std::string origin = "https://" + host;
  if (port && *port != 443) origin += ":" + std::to_string(*port);
  return origin;
}

std::string CurrentWebOrigin(const TStoreProfile& profile, std::string_view netBarId, std::string_view serverUrl) {
  const TStoreProfileFields fields = profile.Fields();
  // The store id is compared ignoring case. A confirmed origin that does not normalise gets the
  // "not yet verified" message instead of the pending one.
  if (fields.Confirmed && EqualsIgnoreCase(fields.Store, netBarId) && !fields.WebOrigin.empty()) {
    try {
      return NormalizeWebOrigin(fields.WebOrigin, serverUrl);
    } catch (const EOrvane&) {
      throw EGatewayOriginPending("本店网站地址暂未通过核验，请稍后重试");
    }
  }
  throw EGatewayOriginPending("正在核实本店网站地址，请稍后重试");
}

bool IsEntryUnderOrigin(std::string_view origin, std::string_view url, std::string_view prefix) {
  if (prefix != "/shop" && prefix != "/cashier") return false;
  // "?" is allowed here, so a query may follow the path. An "@" leads to user information, which
  // is refused next.
  if (!IsPlainAddressText(url, "\\#")) return false;
  try {
    const TUrl parsed = ParseUrl(url);
    if (!parsed.User.empty() || !parsed.Password.empty() || !parsed.Fragment.empty()) return false;
    if (NormalizeWebOrigin(parsed.Scheme + "://" + parsed.Authority, "") != origin) return false;
    const std::string& path = parsed.Path;
    if (path.find('%') != std::string::npos || path.find("..") != std::string::npos ||
        path.find("//") != std::string::npos)
      return false;
    // "/shop" and "/shop/x" pass, but "/shopping" fails because the character after the prefix
    // must be "/".
    return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
  } catch (const std::exception&) {
    return false;
  }
}
