// GET /cache and the statistics request through a real HTTP server, in front of a cache
// set whose origins are TLS mock clouds on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "core/uCrypto.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uResponses.h"
#include "gateway/webcache/uCacheEndpoint.h"
#include "tests/gateway/http/GatewayTestServer.h"
#include "tests/gateway/webcache/WebCacheTestSupport.h"
#include "tests/support/uLanClient.h"

namespace {

// Used both as the cloud's answer and as the expected response, which shows that the body passes
// through unchanged.
const std::string kCatalogBody = R"({"ok":true,"store":"S1","v":"0123456789abcdef"})";

// Routes /cache and /stats to the endpoint; the origin is whatever the test says.
class TCacheHooks : public THttpHooks {
 public:
  explicit TCacheHooks(TWebCaches& caches) : FCaches(caches) {}
  int64_t BodyLimit(const THttpConnection&, const THttpRequestHead&) override { return 0; }
  void OnRequest(const THttpRequest& request, THttpResponse& response) override {
    // Reads the origin under the lock on every call; an empty origin throws EGatewayOriginPending,
    // which the endpoint answers with 503, Retry-After 3 and kOriginPendingBody.
    const TWebOriginProc origin = [this] {
      std::lock_guard lock(FLock);
      if (FOrigin.empty()) throw EGatewayOriginPending("正在核实本店网站地址，请稍后重试");
      return FOrigin;
    };
    // Only /stats goes to the statistics handler; every other path, including /cache with no u,
    // goes to HandleCacheRequest.
    if (request.Path == "/stats") return HandleCacheStats(response, FCaches, origin);
    HandleCacheRequest(request, response, FCaches, origin);
  }
  void SetOrigin(std::string origin) {
    std::lock_guard lock(FLock);
    FOrigin = std::move(origin);
  }

 private:
  // Only a reference is held, so the caches must outlive these hooks; the fixture's destructor
  // handles that.
  TWebCaches& FCaches;
  std::mutex FLock;
  std::string FOrigin;
};

class CacheEndpointTest : public ::testing::Test {
 protected:
  // Caches, hooks and server are built in dependency order, since each holds a reference to the
  // one before; binding port 0 lets the system choose, and Get reads the port back through
  // BoundPort.
  CacheEndpointTest() {
    TWebCacheSettings settings;
    settings.Enabled = true;
    settings.MaxMB = 4096;
    settings.Dir = Dir / "web";
    settings.NetBarId = "S1";
    settings.ExtraCaFile = TMockCloud::CaFile();
    Caches.emplace(settings, Log.Proc());
    Hooks.emplace(*Caches);
    Hooks->SetOrigin(Cloud.Url());
    THttpServerOptions options;
    options.Bindings = {{"127.0.0.1", 0}};
    Server.emplace(options, *Hooks);
    Server->Start();
  }
  // Stops the server first, then drops the hooks and caches, so no request in flight reaches a
  // destroyed object.
  ~CacheEndpointTest() override {
    Server.reset();
    Hooks.reset();
    Caches.reset();
  }
  TLanAnswer Get(const std::string& target) { return TLanClient(Server->BoundPort()).Get(target); }

  TTempDir Dir;
  TMockCloud Cloud;
  TWebCacheLogRecorder Log;
  std::optional<TWebCaches> Caches;
  std::optional<TCacheHooks> Hooks;
  std::optional<THttpServer> Server;
};

TEST_F(CacheEndpointTest, ServesTheFileWithItsHeadersFromTheCloudThenFromDisk) {
  TMockAnswer big = StaticAnswer("", "image/png", "");
  // A body of 3 MiB plus 17 bytes, each byte 'x'.
  big.FillBytes = 3 * 1024 * 1024 + 17;
  Cloud.SetAnswer("/assets/big.png", big);
  Cloud.SetAnswer("/assets/app.css", StaticAnswer("body{}", "text/css; charset=iso-8859-1", "max-age=900"));

  TLanAnswer answer = Get("/cache?u=%2Fassets%2Fbig.png");
  ASSERT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Header("X-VX-Cache"), "MISS");
  EXPECT_EQ(answer.Header("Content-Type"), "image/png");
  // The cloud sent no Cache-Control, so the endpoint supplies public, max-age=600; the css below
  // keeps the cloud's max-age=900 but has its charset rewritten to utf-8.
  EXPECT_EQ(answer.Header("Cache-Control"), "public, max-age=600");
  EXPECT_EQ(answer.Header("Content-Length"), std::to_string(big.FillBytes));
  EXPECT_EQ(answer.Body, std::string(big.FillBytes, 'x'));
  // An unencoded u names the same file, so it is a HIT from disk.
  answer = Get("/cache?u=/assets/big.png");
  EXPECT_EQ(answer.Header("X-VX-Cache"), "HIT");
  EXPECT_EQ(answer.Body.size(), big.FillBytes);

  answer = Get("/cache?u=/assets/app.css");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(answer.Header("Cache-Control"), "max-age=900");
  EXPECT_EQ(answer.Body, "body{}");
  // Two origin fetches, one per file; the HIT and the HEAD below are served from disk without
  // going to the cloud.
  EXPECT_EQ(Cloud.RequestCount(), 2u);

  const TLanAnswer head = TLanClient(Server->BoundPort()).Head("/cache?u=/assets/app.css");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "6");
  EXPECT_EQ(head.Body, "");
}

TEST_F(CacheEndpointTest, FailureAnswers) {
  TMockAnswer missing;
  missing.Status = 404;
  Cloud.SetAnswer("/assets/gone.js", missing);
  Cloud.SetAnswer("/assets/page.js", StaticAnswer("<html>", "text/html"));
  struct TRow {
    std::string Target;
    int Status;
    std::string Body;
  };
  // Paths outside the cached set, a missing u and another store's catalog give 400 without any
  // cloud request; gone.js reaches the cloud once, and its repeat is answered from the remembered
  // 404; page.js, served as text/html, gives 502; hence the 2 cloud requests.
  const TRow rows[] = {
      {"/cache?u=/other/x.js", 400, R"({"ok":false,"error":"这个地址不经网关缓存"})"},
      {"/cache", 400, R"({"ok":false,"error":"这个地址不经网关缓存"})"},
      {"/cache?u=/shop/catalog-version%3FNetBarId%3DS2", 400, R"({"ok":false,"error":"这个地址不经网关缓存"})"},
      {"/cache?u=/assets/gone.js", 404, R"({"ok":false,"error":"云端没有这个文件"})"},
      {"/cache?u=/assets/gone.js", 404, R"({"ok":false,"error":"云端没有这个文件"})"},  // remembered
      {"/cache?u=/assets/page.js", 502, R"({"ok":false,"error":"网关暂时取不到，请直连云端"})"},
  };
  for (const TRow& row : rows) {
    const TLanAnswer answer = Get(row.Target);
    EXPECT_EQ(answer.Status, row.Status) << row.Target;
    EXPECT_EQ(answer.Body, row.Body) << row.Target;
    EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8") << row.Target;
    EXPECT_EQ(answer.Header("Cache-Control"), "no-store") << row.Target;
  }
  EXPECT_EQ(Cloud.RequestCount(), 2u);
}

TEST_F(CacheEndpointTest, PendingOriginStillRefusesUncacheablePathsFirst) {
  // With the origin pending, the path check still runs first: another store's catalog gives 400,
  // while s1 in lower case passes as store S1 and only then hits the pending 503.
  Hooks->SetOrigin("");
  TLanAnswer answer = Get("/cache?u=/shop/catalog-version%3FNetBarId%3DOTHER");
  EXPECT_EQ(answer.Status, 400);
  answer = Get("/cache?u=/shop/catalog-version%3FNetBarId%3Ds1");
  EXPECT_EQ(answer.Status, 503);
  EXPECT_EQ(answer.Header("Retry-After"), "3");
  EXPECT_EQ(answer.Body, kOriginPendingBody);
  EXPECT_EQ(Get("/stats").Status, 503);
}

TEST_F(CacheEndpointTest, CatalogVersionOfTheOwnStoreIsServedAsJson) {
  TMockAnswer catalog = StaticAnswer(kCatalogBody, "application/json", "public, max-age=5");
  catalog.Headers.emplace_back("X-VX-Public", "catalog-version-v1");
  Cloud.SetAnswer("/shop/catalog-version", catalog);
  const TLanAnswer answer = Get("/cache?u=/shop/catalog-version%3FNetBarId%3DS1");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer.Body, kCatalogBody);
}

// Each of five origins is tried in turn: the first four get a cache each, while the fifth gets the
// pending 503 rather than a fifth cache.
TEST_F(CacheEndpointTest, AtMostFourOriginsAndNoneAfterStop) {
  std::vector<std::unique_ptr<TMockCloud>> origins;
  for (int i = 0; i < 5; ++i) {
    origins.push_back(std::make_unique<TMockCloud>());
    origins.back()->SetAnswer("/assets/a.css", StaticAnswer("origin" + std::to_string(i), "text/css"));
  }
  for (int i = 0; i < 5; ++i) {
    Hooks->SetOrigin(origins[i]->Url());
    const TLanAnswer answer = Get("/cache?u=/assets/a.css");
    if (i < 4) {
      EXPECT_EQ(answer.Status, 200) << i;
      EXPECT_EQ(answer.Body, "origin" + std::to_string(i));
    } else {
      EXPECT_EQ(answer.Status, 503);
      EXPECT_EQ(answer.Body, kOriginPendingBody);
    }
  }
  Hooks->SetOrigin(origins[0]->Url());
  EXPECT_EQ(Get("/cache?u=/assets/a.css").Header("X-VX-Cache"), "HIT") << "the first four keep working";
  // A cache's folder is the SHA-256 hex of the origin, a bar and the store id, and each cache is
  // capped at 1 GiB even though MaxMB is 4096.
  EXPECT_EQ(Caches->CacheForOrigin(origins[0]->Url())->Root(), Dir / "web" / Sha256Hex(origins[0]->Url() + "|S1"));
  EXPECT_EQ(Caches->CacheForOrigin(origins[0]->Url())->MaxBytes(), 1024LL * 1024 * 1024);

  // After Stop every request is 503, even for a file cached earlier.
  Caches->Stop();
  EXPECT_EQ(Get("/cache?u=/assets/a.css").Status, 503);
}

TEST_F(CacheEndpointTest, StatisticsOfTheCurrentOrigin) {
  Cloud.SetAnswer("/assets/a.css", StaticAnswer("abc", "text/css"));
  Get("/cache?u=/assets/a.css");
  Get("/cache?u=/assets/a.css");
  const TLanAnswer answer = Get("/stats");
  EXPECT_EQ(answer.Status, 200);
  // One miss fetches 3 bytes and one hit follows it, so bytes_served is 3 + 3 = 6 while
  // bytes_fetched stays 3.
  EXPECT_EQ(answer.Body, R"({"ok":true,"hits":1,"misses":1,"revalidated":0,"stale":0,"errors":0,"bytes_served":6,)"
                         R"("bytes_fetched":3,"known_fail":0,"fail_reasons":{}})");
}

// A seat's /getClient prepares the cache of the store's origin, before any /cache request.
TEST(GetClientTest, PreparesTheCacheOfTheConfirmedOrigin) {
  TTempDir cacheDir;
  TOrvaneConfig config = GatewayTestConfig();
  config.CacheEnabled = true;
  config.CacheMaxMB = 256;
  config.CacheDir = (cacheDir / "web").string();
  TGatewayTestServer gateway(config);
  const std::string origin = "https://shop.example.com";
  gateway.Server->StoreProfile().Set(R"({"confirmed":true,"store":"STORE_01","web_origin":")" + origin + R"("})");
  // The expected cache folder for this origin and store, hashed the same way as in the cache
  // tests; it must not exist until /getClient is called.
  const std::filesystem::path root = cacheDir / "web" / Sha256Hex(origin + "|STORE_01");
  ASSERT_FALSE(std::filesystem::exists(root));
  const TLanAnswer answer =
      gateway.Client().Send(SeatPost("/getClient", config.GatewayAccessKey, TJsonValue::Object(), TRequestStamp()));
  ASSERT_EQ(answer.Status, 200) << answer.Raw;
  EXPECT_TRUE(std::filesystem::is_directory(root)) << "the cache of the origin exists";
}

TEST(NormalizeContentTypeTest, Table) {
  // Text-like types get charset=utf-8 in place of any charset or other parameters they carry;
  // other types are only trimmed and keep their parameters; an empty type stays empty.
  const std::pair<std::string, std::string> rows[] = {
      {"text/css; charset=iso-8859-1", "text/css; charset=utf-8"},
      {" application/javascript ", "application/javascript; charset=utf-8"},
      {"application/json;x=1", "application/json; charset=utf-8"},
      {"image/svg+xml", "image/svg+xml; charset=utf-8"},
      {"application/xml", "application/xml; charset=utf-8"},
      {"image/png", "image/png"},
      {" font/woff2; x=1 ", "font/woff2; x=1"},
      {"", ""},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(NormalizeContentType(input), expected) << input;
}

}  // namespace
