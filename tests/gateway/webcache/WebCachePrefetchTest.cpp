// Warming the cache from the cloud's manifest, on an injected clock.
#include <gtest/gtest.h>

#include <thread>

#include "tests/gateway/webcache/WebCacheTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Wraps a manifest body in an answer typed application/json; every other field keeps TMockAnswer's
// defaults, so the failure test sets Status itself when it needs one.
TMockAnswer Manifest(std::string body) {
  TMockAnswer answer;
  answer.Body = std::move(body);
  answer.Headers = {{"Content-Type", "application/json"}};
  return answer;
}

class WebCachePrefetchTest : public WebCacheFixture {
 protected:
  // Waits (real time) until `event` was logged `count` times.
  bool WaitForLog(const std::string& event, size_t count) {
    // Polls 500 times, 10 ms apart, so the wait gives up after about five seconds of real time;
    // the log is written from the prefetch thread, so it can only be polled.
    for (int i = 0; i < 500; ++i) {
      if (Log.Texts(event).size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(WebCachePrefetchTest, FirstPassComesNinetySecondsAfterStartThenEveryFifteenMinutes) {
  // The manifest holds five entries: one outside the allowed prefixes, one that is not a string,
  // and a repeat of the first, so only two distinct allowed files are fetched.
  Cloud.SetAnswer("/shop/pc/cache-manifest",
                  Manifest(R"({"urls":["/assets/p1.css","/other/x.css",7,"/assets/p2.png","/assets/p1.css"]})"));
  Cloud.SetAnswer("/assets/p1.css", StaticAnswer("a", "text/css"));
  Cloud.SetAnswer("/assets/p2.png", StaticAnswer("b", "image/png"));
  TWebCachePrefetch prefetch(Cache(), "S 1", Log.Proc(), TMockCloud::CaFile());
  prefetch.Start();

  // At 89 s the first pass is not yet due; Wake makes the thread look at the clock again, and the
  // 200 ms real sleep gives it time to fetch by mistake before the count is checked.
  Advance(89s);
  prefetch.Wake();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Cloud.RequestCount(), 0u);

  Advance(1s);
  prefetch.Wake();
  ASSERT_TRUE(WaitForLog("WEBCACHE_PREFETCH", 1));
  EXPECT_EQ(Log.Texts("WEBCACHE_PREFETCH")[0], "预热 2 个新文件（清单共 5 个）");
  const auto manifests = Cloud.RequestsTo("/shop/pc/cache-manifest");
  ASSERT_EQ(manifests.size(), 1u);
  // The store id is percent-encoded in the query, so its space becomes %20.
  EXPECT_EQ(manifests[0].Target, "/shop/pc/cache-manifest?NetBarId=S%201");
  EXPECT_EQ(manifests[0].Headers.Value("User-Agent"), "Orvane/1.0 WebCache");
  EXPECT_EQ(Cloud.RequestCount(), 3u) << "the manifest and two new files; the repeated entry is a hit";
  EXPECT_EQ(Cache().MissCount(), 2);
  EXPECT_EQ(Stat("hits"), 0) << "prefetch lookups count no hits";

  // The next pass is due 900 s after the first; both files are already cached, so the pass writes
  // no prefetch line.
  Advance(900s);
  prefetch.Wake();
  ASSERT_TRUE(Cloud.WaitForRequests(2, 5s, "/shop/pc/cache-manifest"));
  prefetch.Shutdown();
  EXPECT_EQ(Log.Texts("WEBCACHE_PREFETCH").size(), 1u) << "a pass without new files logs nothing";
}

TEST_F(WebCachePrefetchTest, StoppingWithinTheFirstNinetySecondsAsksNothing) {
  Cloud.SetAnswer("/shop/pc/cache-manifest", Manifest(R"({"urls":[]})"));
  TWebCachePrefetch prefetch(Cache(), "S1", Log.Proc(), TMockCloud::CaFile());
  prefetch.Start();
  Advance(89s);
  prefetch.Wake();
  // Shutdown follows the wake at once, while the 90 s mark has not been reached, so no request is
  // ever sent.
  prefetch.Shutdown();
  EXPECT_EQ(Cloud.RequestCount(), 0u);
}

TEST_F(WebCachePrefetchTest, ManifestFailuresRaiseAndAreLoggedByTheThread) {
  TWebCachePrefetch prefetch(Cache(), "S1", Log.Proc(), TMockCloud::CaFile());
  struct TRow {
    TMockAnswer Answer;
    std::string Message;
  };
  TMockAnswer refused = Manifest("{}");
  refused.Status = 500;
  const TRow rows[] = {
      {refused, "云端缓存清单返回 HTTP 500"},
      {Manifest(R"({"urls":{}})"), "云端缓存清单格式不对"},
      {Manifest("not json"), "云端缓存清单格式不对"},
  };
  // Each row runs one pass synchronously through RunPrefetchPass, which must throw EOrvane with
  // the row's message; a pass that returns normally fails the row.
  for (const TRow& row : rows) {
    Cloud.SetAnswer("/shop/pc/cache-manifest", row.Answer);
    try {
      prefetch.RunPrefetchPass();
      ADD_FAILURE() << row.Message;
    } catch (const EOrvane& e) {
      EXPECT_EQ(std::string(e.what()), row.Message);
    }
  }
  // The last answer set is the non-JSON one, so the timed pass on the thread meets it, and the
  // thread logs the exception's text instead of letting it escape.
  prefetch.Start();
  Advance(90s);
  prefetch.Wake();
  ASSERT_TRUE(WaitForLog("WEBCACHE_PREFETCH_FAILED", 1));
  EXPECT_EQ(Log.Texts("WEBCACHE_PREFETCH_FAILED")[0], "云端缓存清单格式不对");
}

}  // namespace
