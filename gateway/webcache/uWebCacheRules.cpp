// Which paths the web cache takes, how long a copy stays fresh and what a catalog version
// document must look like.
#include <algorithm>

#include "core/uJson.h"
#include "core/uText.h"
#include "gateway/webcache/uWebCache.h"

namespace {

// Limits for the checks below: a static path-and-query of at most 512 characters, a catalog code
// of at most 32, and freshness in seconds (600 as the floor and fallback for ordinary files, one
// day as their ceiling, 10 as the ceiling for catalog copies).
constexpr size_t kMaxPathQuery = 512;
constexpr size_t kMaxCatalogCode = 32;
constexpr int64_t kDefaultFreshSeconds = 600;
constexpr int64_t kMaxFreshSeconds = 86400;
constexpr int64_t kMaxCatalogFreshSeconds = 10;

// ASCII letters, digits, underscore and hyphen only; every character of a catalog code must pass.
bool IsCodeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Version values in a "v=" query piece may also hold dots, as in "2.0.1".
bool IsVersionChar(char c) { return IsCodeChar(c) || c == '.'; }

// Also true for an empty view, so each caller fixes the length itself: IsSeatmapPath takes
// fixed-size substrings and IsValidCatalogBody demands 16 characters.
bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The whole text when there is no '?', because substr with npos takes everything.
std::string_view PathPart(std::string_view pathQuery) { return pathQuery.substr(0, pathQuery.find('?')); }

bool StartsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [text](std::string_view prefix) { return StartsWithIgnoreCase(text, prefix); });
}

bool IsStaticPath(std::string_view pathQuery) {
  // Only absolute, non-empty paths within kMaxPathQuery qualify.
  if (pathQuery.empty() || pathQuery.size() > kMaxPathQuery || pathQuery[0] != '/') return false;
  for (const char c : pathQuery) {
    const auto code = static_cast<unsigned char>(c);
    // Path and query alike may hold only printable ASCII without the space (33 to 126), and no
    // double quote, '#' or backslash.
    if (code < 33 || code > 126 || c == '"' || c == '#' || c == '\\') return false;
  }
  // The "..", "//" and '%' checks cover the path only, so a query may contain them; with '%'
  // refused, no percent-encoded form of a path is accepted.
  const std::string_view path = PathPart(pathQuery);
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos ||
      path.find('%') != std::string_view::npos)
    return false;
  // The prefixes are matched ignoring case, and "/brand-logo" and "/site-logo" have no trailing
  // slash, so "/site-logo.png" and "/brand-logos/x" also pass.
  return StartsWithAny(path, {"/assets/", "/product-image/", "/shop/netfee-image/", "/shop/news-image/", "/avatar/",
                              "/shop/game-icon/", "/brand-logo", "/site-logo"});
}

// The integer after "max-age=" up to the first ",", blank or ";"; 0 when it is none.
std::optional<int64_t> MaxAge(std::string_view cacheControl) {
  const std::string lower = LowerAscii(cacheControl);
  const size_t at = lower.find("max-age=");
  if (at == std::string::npos) return std::nullopt;
  // 8 is the length of "max-age=".
  std::string_view rest = std::string_view(lower).substr(at + 8);
  // Example: "public, Max-Age=3600, immutable" leaves "3600" and gives 3600; "max-age=abc" gives
  // 0; a header without max-age gives nullopt.
  rest = rest.substr(0, rest.find_first_of(", ;"));
  return ParseInt64(rest).value_or(0);
}

}  // namespace

// The prefix test is case-sensitive; any query, slash or other character after the prefix, or a
// code longer than 32, yields an empty string. Callers treat an empty result as "not a catalog
// path".
std::string TWebCache::CatalogCode(std::string_view pathQuery) {
  const std::string_view prefix = kCatalogPrefix;
  if (!pathQuery.starts_with(prefix)) return {};
  const std::string_view code = pathQuery.substr(prefix.size());
  if (code.empty() || code.size() > kMaxCatalogCode || !std::all_of(code.begin(), code.end(), IsCodeChar)) return {};
  return std::string(code);
}

// Layout: "/seatmap/" (9) + 32 lowercase hex + "/img/" (5) + 20 lowercase hex makes 66 characters,
// then a four-character extension (70) or ".webp" (71). The exact length and extension match leave
// no room for a query.
bool TWebCache::IsSeatmapPath(std::string_view pathQuery) {
  const size_t size = pathQuery.size();
  if (size != 70 && size != 71) return false;
  if (pathQuery.substr(0, 9) != "/seatmap/" || pathQuery.substr(41, 5) != "/img/") return false;
  if (!IsLowerHex(pathQuery.substr(9, 32)) || !IsLowerHex(pathQuery.substr(46, 20))) return false;
  const std::string_view extension = pathQuery.substr(66);
  if (size == 71) return extension == ".webp";
  return extension == ".jpg" || extension == ".png" || extension == ".gif" || extension == ".mp4";
}

bool TWebCache::Allowed(std::string_view pathQuery) {
  // A path is cacheable when it is a catalog, seatmap or static path.
  return !CatalogCode(pathQuery).empty() || IsSeatmapPath(pathQuery) || IsStaticPath(pathQuery);
}

// A catalog path is served only for the store whose code matches it, ignoring case; an empty
// storeCode never matches. Every other path falls back to Allowed.
bool TWebCache::AllowedForStore(std::string_view pathQuery, std::string_view storeCode) {
  const std::string code = CatalogCode(pathQuery);
  if (code.empty()) return Allowed(pathQuery);
  return !storeCode.empty() && EqualsIgnoreCase(code, storeCode);
}

int64_t TWebCache::MaxFileBytes(std::string_view pathQuery) {
  // 32 MiB for seatmap files, 12 MiB for every other file.
  return IsSeatmapPath(pathQuery) ? 32 * 1024 * 1024 : 12 * 1024 * 1024;
}

// Splits the text at each '?' and '&' and looks for a piece "v=" followed by 1 to 64 version
// characters. Catalog paths never count. Example: "/assets/app.js?x=1&v=2.0" is true; "?v=" alone
// is false, since the piece needs at least 3 characters.
bool TWebCache::IsVersionedQuery(std::string_view pathQuery) {
  if (!CatalogCode(pathQuery).empty()) return false;
  size_t start = 0;
  while (start <= pathQuery.size()) {
    // end is clamped to the size, so after the last piece start becomes size + 1 and the loop
    // ends.
    const size_t end = std::min(pathQuery.find_first_of("?&", start), pathQuery.size());
    const std::string_view piece = pathQuery.substr(start, end - start);
    if (piece.starts_with("v=") && piece.size() >= 3 && piece.size() <= 66 &&
        std::all_of(piece.begin() + 2, piece.end(), IsVersionChar))
      return true;
    start = end + 1;
  }
  return false;
}

bool TWebCache::IsCacheableType(std::string_view contentType) {
  // Matched as a prefix ignoring case, so parameters such as "; charset=utf-8" may follow, and
  // "image/" admits every image subtype.
  return StartsWithAny(
      contentType,
      {"text/css", "application/javascript", "text/javascript", "application/x-javascript", "application/ecmascript",
       "image/", "font/", "application/font", "application/x-font", "application/vnd.ms-fontobject", "video/mp4"});
}

bool TWebCache::IsJsonType(std::string_view contentType) {
  // Parameters after ';' and surrounding blanks are ignored, so " Application/JSON; charset=utf-8"
  // matches.
  return EqualsIgnoreCase(Trim(contentType.substr(0, contentType.find(';'))), "application/json");
}

std::string TWebCache::ContentTypeForPath(std::string_view pathQuery) {
  const std::string_view path = PathPart(pathQuery);
  const size_t dot = path.rfind('.');
  // The dot must lie in the last path segment. Example: "/a.b/c" gives an empty type, while
  // "/assets/app.min.JS?x" takes ".JS" and, lowercased, gives "application/javascript".
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return {};
  static const std::map<std::string, std::string, std::less<>> types = {
      {".css", "text/css"},
      {".js", "application/javascript"},
      {".mjs", "application/javascript"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".mp4", "video/mp4"},
  };
  const auto found = types.find(LowerAscii(path.substr(dot)));
  return found == types.end() ? std::string() : found->second;
}

bool TWebCache::ForbidsStoring(std::string_view cacheControl) {
  // Each word is matched anywhere in the header, ignoring case.
  return ContainsIgnoreCase(cacheControl, "no-store") || ContainsIgnoreCase(cacheControl, "private");
}

int64_t TWebCache::FreshSeconds(std::string_view cacheControl, bool catalog) {
  const std::optional<int64_t> maxAge = MaxAge(cacheControl);
  // A catalog copy gets max-age clamped to 0..10, and 0 when there is no max-age.
  if (catalog) return maxAge ? std::clamp<int64_t>(*maxAge, 0, kMaxCatalogFreshSeconds) : 0;
  // For other files the result is max-age only when it exceeds 600, capped at 86400; otherwise
  // 600. Examples: 3600 gives 3600, 100000 gives 86400, and 60, 0 or none give 600.
  if (maxAge && *maxAge > kDefaultFreshSeconds) return std::min(*maxAge, kMaxFreshSeconds);
  return kDefaultFreshSeconds;
}

bool TWebCache::IsValidCatalogBody(std::string_view body, std::string_view catalogCode) {
  // At most 1024 bytes, parsed as a JSON object with exactly three distinct members: "ok" true,
  // "store" equal to catalogCode (case-sensitive here, unlike AllowedForStore) and "v" of 16
  // lowercase hex characters.
  if (body.empty() || body.size() > 1024) return false;
  const std::optional<TJsonValue> document = TryParseJson(body);
  if (!document || !document->IsObject() || document->Members().size() != 3 || document->HasDuplicateMembers())
    return false;
  const std::optional<std::string> version = document->GetString("v");
  return document->GetBoolean("ok") == true && document->GetString("store") == std::string(catalogCode) && version &&
         version->size() == 16 && IsLowerHex(*version);
}
