// The web cache against the development cloud's store site: a prefetch pass stores every
// file of the manifest, and the catalog version follows the cloud within seconds.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/gateway/webcache/WebCacheTestSupport.h"
#include "tests/support/uMockStoreSite.h"

namespace {

using namespace std::chrono_literals;

class WebCacheStoreSiteTest : public WebCacheFixture {
 protected:
  // The mock store site serves store S1 through the fixture's Cloud, supplying the manifest and a
  // catalog version that can be bumped.
  TMockStoreSite Site{Cloud, "S1"};
};

TEST_F(WebCacheStoreSiteTest, PrefetchStoresTheManifestAndSeatsThenHitEveryFile) {
  TWebCachePrefetch prefetch(Cache(), "S1", Log.Proc(), TMockCloud::CaFile());
  // The pass runs synchronously, without Start, so it has finished when this returns; on an empty
  // cache every manifest entry is new, so both counts in the line equal the manifest size.
  prefetch.RunPrefetchPass();
  const std::vector<std::string> urls = Site.ManifestUrls();
  EXPECT_EQ(Log.Texts("WEBCACHE_PREFETCH"),
            std::vector<std::string>{"预热 " + std::to_string(urls.size()) + " 个新文件（清单共 " +
                                     std::to_string(urls.size()) + " 个）"});
  for (const std::string& url : urls) {
    bool served = false;
    const TWebCacheHit hit = Lookup(url, &served);
    EXPECT_TRUE(served) << url;
    EXPECT_EQ(hit.Source, "HIT") << url;
  }
  // Manifest entry 4 is the 2 MiB seat-map picture.
  EXPECT_EQ(Lookup(Site.ManifestUrls()[4]).Size, 2 * 1024 * 1024) << "the seat-map picture";
}

TEST_F(WebCacheStoreSiteTest, UnversionedFilesRevalidateAndTheCatalogVersionFollowsTheCloud) {
  ASSERT_EQ(Lookup("/assets/app.css").Source, "MISS");
  // 3601 s makes the copy stale; the unchanged file comes back REVALIDATED rather than downloaded
  // again.
  Advance(3601s);
  EXPECT_EQ(Lookup("/assets/app.css").Source, "REVALIDATED");

  const std::string catalog = "/shop/catalog-version?NetBarId=S1";
  const std::string first = Site.CatalogVersion();
  TWebCacheHit hit = Lookup(catalog);
  ASSERT_EQ(hit.Source, "MISS");
  // A 5 s step is already past the catalog copy's freshness, so it is revalidated; after the bump,
  // the same step brings a new body, which is counted as a MISS.
  Advance(5s);
  EXPECT_EQ(Lookup(catalog).Source, "REVALIDATED");
  Site.BumpCatalogVersion();
  Advance(5s);
  hit = Lookup(catalog);
  EXPECT_EQ(hit.Source, "MISS");
  std::ifstream in(hit.FileName);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(body.find(Site.CatalogVersion()), std::string::npos);
  EXPECT_NE(Site.CatalogVersion(), first);
}

}  // namespace
