/*
 * Serves a small store web site from a TMockCloud: five fixed files with ETags, a catalog-version
 * endpoint whose version follows a counter, and a cache manifest listing the files' versioned URLs
 * plus the catalog URL. The constructor builds FFiles and registers one handler per file, and
 * every answer passes through Tell to the observer. Conditional requests with a matching
 * If-None-Match get 304 with no body.
 */
#include "tests/support/uMockStoreSite.h"

#include <cstdio>

#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uUrl.h"

namespace {

constexpr const char* kCatalogPath = "/shop/catalog-version";
constexpr const char* kManifestPath = "/shop/pc/cache-manifest";

// Returns the still-encoded value of the first pair named `name`, or "" when it is absent; for
// example "/x?a=1&NetBarId=s1" with NetBarId gives "s1". Because the value stays encoded, callers
// compare it with EncodeQueryValue.
std::string QueryValue(const std::string& target, const std::string& name) {
  const size_t query = target.find('?');
  if (query == std::string::npos) return {};
  const std::string prefix = name + "=";
  size_t start = query + 1;
  while (start < target.size()) {
    // With no further '&', find yields npos and min clamps end to the size, so the next start
    // passes the end and stops the loop.
    const size_t end = std::min(target.find('&', start), target.size());
    if (target.compare(start, prefix.size(), prefix) == 0)
      return target.substr(start + prefix.size(), end - start - prefix.size());
    start = end + 1;
  }
  return {};
}

// A script of about `bytes` bytes that a browser would run.
std::string Script(size_t bytes) {
  std::string text = "\"use strict\";\n";
  // Lines are appended until the size reaches `bytes`, so the script is at least that long and
  // overshoots by less than one line.
  for (int i = 0; text.size() < bytes; ++i)
    text += "function seat" + std::to_string(i) + "(s){return s&&s.state===" + std::to_string(i % 7) + ";}\n";
  return text;
}

std::string Tag(const std::string& seed) { return "\"" + Sha256Hex(seed).substr(0, 16) + "\""; }

TMockAnswer NotModified(const std::string& etag, const std::string& cacheControl) {
  TMockAnswer answer;
  answer.Status = 304;
  answer.Headers = {{"ETag", etag}, {"Cache-Control", cacheControl}};
  return answer;
}

}  // namespace

TMockStoreSite::TMockStoreSite(TMockCloud& cloud, std::string store, TMockSiteObserver observer)
    : FStore(std::move(store)), FObserver(std::move(observer)) {
  const std::string seatmap = "/seatmap/" + Sha256Hex(FStore).substr(0, 32) + "/img/" + std::string(20, '0') + ".jpg";
  // Body plus fill gives each file's size: the PNG is 8 + 2040 = 2048 bytes and the JPEG 4 + 2 MiB
  // - 4 = 2 MiB, with the fill streamed by TMockCloud.
  FFiles = {
      {"/assets/app.js", "application/javascript", Script(100 * 1024), 0, ""},
      {"/assets/app.css", "text/css", "body{font-family:sans-serif;margin:0}.seat{display:inline-block}\n", 0, ""},
      {"/brand-logo.png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8), 2040, ""},
      {"/site-logo.svg", "image/svg+xml", R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>)", 0, ""},
      {seatmap, "image/jpeg", std::string("\xFF\xD8\xFF\xE0", 4), 2 * 1024 * 1024 - 4, ""},
  };
  for (TMockSiteFile& file : FFiles) {
    // The tag is derived from path, body and fill size, so changing any of them changes the ETag
    // and the manifest's version query.
    file.ETag = Tag(file.Path + file.Body + std::to_string(file.FillBytes));
    // Handlers keep pointers into FFiles, so FFiles must not be resized after this loop.
    const TMockSiteFile* served = &file;
    cloud.SetHandler(file.Path, [this, served](const TMockRequest& request) { return FileAnswer(request, *served); });
  }
  cloud.SetHandler(kCatalogPath, [this](const TMockRequest& request) { return CatalogAnswer(request); });
  cloud.SetHandler(kManifestPath, [this](const TMockRequest& request) { return ManifestAnswer(request); });
}

std::vector<std::string> TMockStoreSite::ManifestUrls() const {
  std::vector<std::string> urls;
  // Seat-map pictures are named by their content already and take no query.
  for (const TMockSiteFile& file : FFiles)
    urls.push_back(file.Path.starts_with("/seatmap/") ? file.Path : file.Path + "?v=" + file.ETag.substr(1, 8));
  urls.push_back(std::string(kCatalogPath) + "?NetBarId=" + EncodeQueryValue(FStore));
  return urls;
}

void TMockStoreSite::BumpCatalogVersion() {
  std::lock_guard lock(FLock);
  ++FCatalogVersion;
}

std::string TMockStoreSite::CatalogVersion() const {
  std::lock_guard lock(FLock);
  // The version depends only on store and counter, so each BumpCatalogVersion gives a new ETag,
  // and clients holding the old one get a full answer.
  return Sha256Hex(FStore + "#" + std::to_string(FCatalogVersion)).substr(0, 16);
}

TMockAnswer TMockStoreSite::FileAnswer(const TMockRequest& request, const TMockSiteFile& file) const {
  const std::string cacheControl = "public, max-age=3600";
  TMockAnswer answer;
  // Only an exact match of the whole header value yields 304.
  if (request.Headers.Value("If-None-Match") == file.ETag) {
    answer = NotModified(file.ETag, cacheControl);
  } else {
    answer.Body = file.Body;
    answer.FillBytes = file.FillBytes;
    answer.Headers = {{"Content-Type", file.ContentType}, {"Cache-Control", cacheControl}, {"ETag", file.ETag}};
  }
  Tell(request, answer);
  return answer;
}

TMockAnswer TMockStoreSite::CatalogAnswer(const TMockRequest& request) const {
  const std::string cacheControl = "public, max-age=5";
  TMockAnswer answer;
  if (QueryValue(request.Target, "NetBarId") != EncodeQueryValue(FStore)) {
    answer.Status = 404;
    answer.Headers = {{"Content-Type", "application/json"}};
    answer.Body = R"({"ok":false,"error":"store"})";
  } else {
    const std::string version = CatalogVersion();
    const std::string etag = "\"" + version + "\"";
    if (request.Headers.Value("If-None-Match") == etag) {
      answer = NotModified(etag, cacheControl);
    } else {
      TJsonValue body = TJsonValue::Object();
      body.Add("ok", TJsonValue::Boolean(true));
      body.Add("store", TJsonValue::String(FStore));
      body.Add("v", TJsonValue::String(version));
      answer.Body = WriteJson(body);
      answer.Headers = {
          {"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", cacheControl}, {"ETag", etag}};
    }
    // Added to both the 200 and the 304 answer, never to the 404.
    answer.Headers.emplace_back("X-VX-Public", "catalog-version-v1");
  }
  Tell(request, answer);
  return answer;
}

TMockAnswer TMockStoreSite::ManifestAnswer(const TMockRequest& request) const {
  TMockAnswer answer;
  answer.Headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  if (QueryValue(request.Target, "NetBarId") != EncodeQueryValue(FStore)) {
    answer.Status = 404;
    answer.Body = R"({"ok":false,"error":"store"})";
  } else {
    TJsonValue urls = TJsonValue::Array();
    for (const std::string& url : ManifestUrls()) urls.Push(TJsonValue::String(url));
    TJsonValue body = TJsonValue::Object();
    body.Add("urls", std::move(urls));
    answer.Body = WriteJson(body);
  }
  Tell(request, answer);
  return answer;
}

void TMockStoreSite::Tell(const TMockRequest& request, const TMockAnswer& answer) const {
  if (!FObserver) return;
  try {
    // Exceptions from the observer are swallowed so they cannot change the answer already built.
    FObserver(request, answer.Status);
  } catch (...) {
  }
}
