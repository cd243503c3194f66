#pragma once
// The static side of the store's web site, installed on a TMockCloud: the files the
// gateway's web cache keeps for the seats and the cashier, the store's catalog version and
// the cache manifest that lists the files worth warming.
//
//   GET /assets/app.js, /assets/app.css, /brand-logo.png, /site-logo.svg and one seat-map
//       picture (Files()): 200 with a content type, "Cache-Control: public, max-age=3600"
//       and a strong ETag; 304 when "If-None-Match" names that ETag
//   GET /shop/catalog-version?NetBarId=<store>: {"ok":true,"store":..,"v":<16 hex>} with
//       "X-VX-Public: catalog-version-v1", "Cache-Control: public, max-age=5" and an ETag
//       (304 likewise); another store code gets 404
//   GET /shop/pc/cache-manifest?NetBarId=<store>: {"urls":[every file (versioned with
//       "?v=" where its name does not carry its content), the catalog version]}
//
// An observer, when given, hears every call with its status.
//
// Thread safety: all methods may be called from any thread. The handlers refer to this
// object: it must outlive the mock cloud's answering.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/uMockCloud.h"

using TMockSiteObserver = std::function<void(const TMockRequest& request, int status)>;

struct TMockSiteFile {
  std::string Path;  // without query
  std::string ContentType;
  std::string Body;        // the first bytes of the body
  uint64_t FillBytes = 0;  // that many 'x' bytes after Body (large files are never held)
  std::string ETag;
};

class TMockStoreSite {
 public:
  TMockStoreSite(TMockCloud& cloud, std::string store, TMockSiteObserver observer = {});
  TMockStoreSite(const TMockStoreSite&) = delete;
  TMockStoreSite& operator=(const TMockStoreSite&) = delete;

  const std::vector<TMockSiteFile>& Files() const { return FFiles; }
  // The PathQuery texts of the manifest.
  std::vector<std::string> ManifestUrls() const;
  // A new catalog version (what the cloud does when the store's catalog changes).
  void BumpCatalogVersion();
  std::string CatalogVersion() const;

 private:
  TMockAnswer FileAnswer(const TMockRequest& request, const TMockSiteFile& file) const;
  TMockAnswer CatalogAnswer(const TMockRequest& request) const;
  TMockAnswer ManifestAnswer(const TMockRequest& request) const;
  void Tell(const TMockRequest& request, const TMockAnswer& answer) const;

  const std::string FStore;
  const TMockSiteObserver FObserver;
  std::vector<TMockSiteFile> FFiles;

  mutable std::mutex FLock;
  uint64_t FCatalogVersion = 1;
};
