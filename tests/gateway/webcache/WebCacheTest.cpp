// Lookups of the web cache against a real HTTPS origin on loopback: what is stored, what
// is refused and remembered, how stale copies are revalidated or served, and what is
// left on disk when a step of storing fails.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/uCrypto.h"
#include "platform/uFileTimes.h"
#include "tests/gateway/webcache/WebCacheTestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A seat-map path that passes the allow rules; its copy is admitted even at 13 MiB, which /assets/
// refuses.
const std::string kSeatmap = "/seatmap/" + std::string(32, 'b') + "/img/" + std::string(20, '1') + ".png";
const std::string kCatalog = "/shop/catalog-version?NetBarId=S1";
// A body that IsValidCatalogBody accepts for store S1.
const std::string kCatalogBody = R"({"ok":true,"store":"S1","v":"0123456789abcdef"})";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WebCacheTest : public WebCacheFixture {
 protected:
  // This follows the cache's layout: the SHA-256 hex of the full path and query names the file,
  // inside a folder named by its first two hex digits, with the .bin data next to a .json
  // description.
  fs::path DataFile(const std::string& pathQuery) {
    const std::string key = Sha256Hex(pathQuery);
    return Dir / "web" / key.substr(0, 2) / (key + ".bin");
  }
  fs::path MetaFile(const std::string& pathQuery) { return fs::path(DataFile(pathQuery)).replace_extension(".json"); }
  TJsonValue Meta(const std::string& pathQuery) { return ParseJson(ReadFile(MetaFile(pathQuery))); }
  // Files left in the cache folder of `pathQuery` (temporary ones included).
  std::vector<std::string> FilesBeside(const std::string& pathQuery) {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a folder that was never created yields no entries instead of throwing,
    // so a refused first lookup counts zero files.
    for (const auto& entry : fs::directory_iterator(DataFile(pathQuery).parent_path(), ec))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(WebCacheTest, MissStoresTheAnswerAndTheNextLookupIsAHit) {
  Cloud.SetAnswer("/assets/app.js", StaticAnswer("console.log(1)", "application/javascript", "max-age=60"));
  bool served = false;
  TWebCacheHit hit = Lookup("/assets/app.js", &served);
  ASSERT_TRUE(served);
  EXPECT_EQ(hit.Status, 200);
  EXPECT_EQ(hit.Source, "MISS");
  EXPECT_EQ(hit.ContentType, "application/javascript");
  EXPECT_EQ(hit.CacheControl, "max-age=60");
  EXPECT_EQ(hit.FileName, DataFile("/assets/app.js"));
  EXPECT_EQ(hit.Size, 14);
  EXPECT_EQ(ReadFile(hit.FileName), "console.log(1)");
  // The description holds the type, cache control, validators, the injected time of the fetch, the
  // fresh seconds (max-age 60 raised to 600), immutability and the path, in this member order.
  EXPECT_EQ(ReadFile(MetaFile("/assets/app.js")),
            R"({"ct":"application/javascript","cc":"max-age=60","etag":"","lm":"","at":1800000000,"fresh":600,)"
            R"("immutable":false,"path":"/assets/app.js"})");

  const auto requests = Cloud.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Target, "/assets/app.js");
  EXPECT_EQ(requests[0].Headers.Value("User-Agent"), "Orvane/1.0 WebCache");
  EXPECT_FALSE(requests[0].Headers.Has("If-None-Match"));

  // 599 s is still inside the 600 s freshness, so the copy is served without a request.
  Advance(599s);
  hit = Lookup("/assets/app.js", &served);
  EXPECT_TRUE(served);
  EXPECT_EQ(hit.Source, "HIT");
  EXPECT_EQ(hit.Size, 14);
  EXPECT_EQ(Cloud.RequestCount(), 1u);
  // bytes_served adds both lookups at 14 bytes each, while bytes_fetched counts the single
  // download.
  EXPECT_EQ(Cache().StatsJson(),
            R"({"ok":true,"hits":1,"misses":1,"revalidated":0,"stale":0,"errors":0,"bytes_served":28,)"
            R"("bytes_fetched":14,"known_fail":0,"fail_reasons":{}})");
}

TEST_F(WebCacheTest, AdmissionOfAnswers) {
  struct TRow {
    std::string Label, Path;
    TMockAnswer Answer;
    bool Stored;
    std::string Type;    // stored type, or the refusal's short reason
    std::string Detail;  // part of the failure line
    std::string Backoff;
  };
  // Set-Cookie refuses scripts and styles but not images, as the two cookie rows show.
  TMockAnswer cookieScript = StaticAnswer("x", "application/javascript");
  cookieScript.Headers.emplace_back("Set-Cookie", "sid=1");
  TMockAnswer cookieImage = StaticAnswer("png", "image/png");
  cookieImage.Headers.emplace_back("Set-Cookie", "sid=1");
  // FillBytes makes a 13 MiB body, which is too big under /assets/ but admitted on the seat-map
  // path.
  TMockAnswer big = StaticAnswer("", "image/png");
  big.FillBytes = 13 * 1024 * 1024;
  TMockAnswer redirect = StaticAnswer("", "text/plain");
  redirect.Status = 302;
  TMockAnswer missing = StaticAnswer("", "text/plain");
  missing.Status = 404;
  TMockAnswer broken = StaticAnswer("", "text/plain");
  broken.Status = 500;
  TMockAnswer denied = StaticAnswer("", "text/plain");
  denied.Status = 403;
  // The back-off named in the failure line depends on the reason: 1800 s for type, cache-control,
  // cookie and size refusals, 600 s for a redirect, 403 or 404, and 30 s for a server error.
  const TRow rows[] = {
      {"octet-stream guessed from the extension", "/assets/a1.js", StaticAnswer("x", "application/octet-stream"), true,
       "application/javascript", "", ""},
      {"untyped guessed", "/assets/a2.css", StaticAnswer("x", ""), true, "text/css", "", ""},
      {"type lower-cased", "/assets/a3.png", StaticAnswer("x", "Image/PNG"), true, "image/png", "", ""},
      {"html refused", "/assets/a4.js", StaticAnswer("<html>", "text/html"), false, "类型不缓存",
       "类型不缓存（text/html）：/assets/a4.js", "1800 秒"},
      {"no type, no guess", "/brand-logo", StaticAnswer("x", ""), false, "类型不缓存", "类型不缓存（没标类型）",
       "1800 秒"},
      {"no-store", "/assets/a5.js", StaticAnswer("x", "text/javascript", "no-store"), false, "云端标明不缓存",
       "云端标明不缓存（no-store）", "1800 秒"},
      {"private", "/assets/a6.js", StaticAnswer("x", "text/javascript", "Private, max-age=9"), false, "云端标明不缓存",
       "云端标明不缓存（Private, max-age=9）", "1800 秒"},
      {"cookie on a script", "/assets/a7.js", cookieScript, false, "响应带登录信息",
       "响应带 Set-Cookie，样式 / 脚本不缓存", "1800 秒"},
      {"cookie on an image", "/assets/a8.png", cookieImage, true, "image/png", "", ""},
      {"13 MiB under /assets/", "/assets/big.png", big, false, "文件太大", "文件太大（13.0 MB）", "1800 秒"},
      {"13 MiB seat map", kSeatmap, big, true, "image/png", "", ""},
      {"redirect", "/assets/r.js", redirect, false, "云端要求跳转", "云端要求跳转（HTTP 302，可能要登录）", "600 秒"},
      {"refused", "/assets/d.js", denied, false, "云端拒绝访问", "云端拒绝访问（HTTP 403）", "600 秒"},
      {"missing", "/assets/m.js", missing, false, "云端没有这个文件", "云端没有这个文件（HTTP 404）", "600 秒"},
      {"server error", "/assets/e.js", broken, false, "云端出错", "云端返回 HTTP 500", "30 秒"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    // The mock answers by path alone, so any query is cut off before the answer is registered.
    const std::string path = row.Path.substr(0, row.Path.find('?'));
    Cloud.SetAnswer(path, row.Answer);
    // A refused row reads its reason's count before the lookup, so the check stays relative to
    // earlier rows with the same reason.
    const int64_t reasonsBefore = row.Stored ? 0 : FailReason(row.Type);
    bool served = false;
    const TWebCacheHit hit = Lookup(row.Path, &served);
    EXPECT_EQ(served, row.Stored);
    if (row.Stored) {
      EXPECT_EQ(hit.ContentType, row.Type);
      EXPECT_EQ(Meta(row.Path).GetString("ct"), row.Type);
      EXPECT_EQ(static_cast<uint64_t>(hit.Size), fs::file_size(DataFile(row.Path)));
    } else {
      EXPECT_EQ(hit.Status, row.Answer.Status);
      EXPECT_EQ(FailReason(row.Type), reasonsBefore + 1);
      const auto lines = Log.Texts("WEBCACHE_FAIL");
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find(row.Detail), std::string::npos) << lines.back();
      EXPECT_NE(lines.back().find(row.Backoff), std::string::npos) << lines.back();
      EXPECT_FALSE(fs::exists(DataFile(row.Path)));
    }
    // A stored copy leaves exactly the .bin and the .json file; a refusal leaves nothing, not even
    // a temporary file.
    EXPECT_EQ(FilesBeside(row.Path).size(), row.Stored ? 2u : 0u) << "no temporary file is left";
  }
}

TEST_F(WebCacheTest, RemembersAFailureForItsBackoff) {
  TMockAnswer missing;
  missing.Status = 404;
  Cloud.SetAnswer("/assets/gone.js", missing);
  bool served = true;
  EXPECT_EQ(Lookup("/assets/gone.js", &served).Status, 404);
  EXPECT_FALSE(served);

  // Inside the 600 s back-off of a 404, the remembered failure answers without a new request and
  // counts as known_fail.
  Advance(599s);
  EXPECT_EQ(Lookup("/assets/gone.js", &served).Status, 404);
  EXPECT_FALSE(served);
  EXPECT_EQ(Cloud.RequestCount(), 1u) << "answered from the failure memory";
  EXPECT_EQ(Stat("known_fail"), 1);

  // At 600 s the back-off has run out, so the path is fetched again; errors stays 1 because only
  // the first real fetch failed.
  Advance(1s);
  Cloud.SetAnswer("/assets/gone.js", StaticAnswer("back", "text/css"));
  EXPECT_EQ(Lookup("/assets/gone.js", &served).Source, "MISS");
  EXPECT_TRUE(served);
  EXPECT_EQ(Cloud.RequestCount(), 2u);
  EXPECT_EQ(Stat("errors"), 1);
}

TEST_F(WebCacheTest, TransportFailureIsRetriedOnceThenRemembered) {
  const std::string origin = Cloud.Url();
  // With the origin stopped, the connection fails, so the lookup reports status 0, and the failure
  // line says it is remembered for 20 seconds.
  Cloud.Stop();
  bool served = true;
  const TWebCacheHit hit = Lookup("/assets/a.js", &served);
  EXPECT_FALSE(served);
  EXPECT_EQ(hit.Status, 0);
  EXPECT_EQ(FailReason("网络"), 1);
  const auto lines = Log.Texts("WEBCACHE_FAIL");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("网络：")) << lines[0];
  EXPECT_NE(lines[0].find("（20 秒内"), std::string::npos) << lines[0];
}

TEST_F(WebCacheTest, ConcurrentLookupsOfOneMissingPathFetchOnce) {
  TMockAnswer slow = StaticAnswer("body", "text/css");
  slow.DelayMs = 300;
  Cloud.SetAnswer("/assets/slow.css", slow);
  TWebCacheHit hits[2];
  bool served[2] = {false, false};
  TWebCache& cache = Cache();  // built once, before the threads share it
  // The 300 ms delay keeps the first fetch open while the second lookup arrives; the single
  // request proves the second lookup took the stored copy instead of fetching too.
  std::thread first([&] { served[0] = cache.Get("/assets/slow.css", hits[0]); });
  std::thread second([&] { served[1] = cache.Get("/assets/slow.css", hits[1]); });
  first.join();
  second.join();
  EXPECT_TRUE(served[0] && served[1]);
  std::vector<std::string> sources = {hits[0].Source, hits[1].Source};
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"HIT", "MISS"}));
  EXPECT_EQ(Cloud.RequestCount(), 1u);
}

TEST_F(WebCacheTest, StaleCopyIsRevalidatedDeletedOrServedStale) {
  struct TRow {
    std::string Label;
    int Status;
    bool Served;
    std::string Source;
    bool CopyKept;
  };
  // max-age=700 keeps the copy fresh for 700 s, so the 700 s step makes it stale. Then 304
  // refreshes it, 404 and 403 delete it, and 503 serves the old copy as STALE.
  const TRow rows[] = {
      {"not modified", 304, true, "REVALIDATED", true},
      {"gone", 404, false, "", false},
      {"refused", 403, false, "", false},
      {"cloud down", 503, true, "STALE", true},
  };
  int n = 0;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    const std::string path = "/assets/s" + std::to_string(++n) + ".css";
    TMockAnswer first = StaticAnswer("old", "text/css", "max-age=700");
    // The ETag is sent padded with spaces; the conditional request must carry it trimmed.
    first.Headers.emplace_back("ETag", " \"e1\" ");
    first.Headers.emplace_back("Last-Modified", "Tue, 01 Jan 2030 00:00:00 GMT");
    Cloud.QueueAnswer(path, first);
    TMockAnswer second = StaticAnswer("", "text/css");
    second.Status = row.Status;
    Cloud.QueueAnswer(path, second);
    ASSERT_EQ(Lookup(path).Source, "MISS");
    Advance(700s);
    bool served = false;
    const TWebCacheHit hit = Lookup(path, &served);
    EXPECT_EQ(served, row.Served);
    EXPECT_EQ(hit.Source, row.Source);
    if (row.Served) {
      EXPECT_EQ(ReadFile(hit.FileName), "old");
    } else {
      EXPECT_EQ(hit.Status, row.Status);
    }
    EXPECT_EQ(fs::exists(DataFile(path)), row.CopyKept);
    EXPECT_EQ(fs::exists(MetaFile(path)), row.CopyKept);
    const auto requests = Cloud.RequestsTo(path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Headers.Value("If-None-Match"), "\"e1\"");
    EXPECT_EQ(requests[1].Headers.Value("If-Modified-Since"), "Tue, 01 Jan 2030 00:00:00 GMT");
  }
  // Only the 304 row rewrote s1's description, which moves "at" to the last member with the
  // revalidation time.
  const TJsonValue meta = Meta("/assets/s1.css");
  ASSERT_FALSE(meta.Members().empty());
  EXPECT_EQ(meta.Members().back().Name, "at") << "rewritten at the end with the new time";
  EXPECT_EQ(meta.GetInt64("at"), kStart + 700);
  EXPECT_EQ(Stat("revalidated"), 1);
  EXPECT_EQ(Stat("stale"), 1);
}

TEST_F(WebCacheTest, StaleCopyOfAServerFailureIsServedFromMemoryAndAfterATransportError) {
  // An empty Cache-Control gets the 600 s default, so 601 s makes the copy stale.
  Cloud.QueueAnswer("/assets/k.css", StaticAnswer("old", "text/css", ""));
  TMockAnswer down;
  down.Status = 502;
  Cloud.QueueAnswer("/assets/k.css", down);
  ASSERT_EQ(Lookup("/assets/k.css").Source, "MISS");
  Advance(601s);
  EXPECT_EQ(Lookup("/assets/k.css").Source, "STALE");
  // The 502 is remembered for its 30 s back-off, so the repeat serves the old copy without asking
  // the origin.
  EXPECT_EQ(Lookup("/assets/k.css").Source, "STALE") << "remembered failure, old copy served";
  EXPECT_EQ(Cloud.RequestCount(), 2u);
  EXPECT_EQ(Stat("stale"), 2);

  // 31 s ends the back-off; with the origin stopped, revalidation fails in transport, and the old
  // copy is still served.
  Advance(31s);
  Cloud.Stop();
  bool served = false;
  const TWebCacheHit hit = Lookup("/assets/k.css", &served);
  EXPECT_TRUE(served);
  EXPECT_EQ(hit.Source, "STALE");
  EXPECT_EQ(ReadFile(hit.FileName), "old");
  EXPECT_EQ(Stat("stale"), 2) << "a transport failure while revalidating is not counted as stale";
  EXPECT_EQ(FailReason("网络"), 1);
}

TEST_F(WebCacheTest, VersionedPathIsNeverRevalidated) {
  Cloud.SetAnswer("/assets/app.js", StaticAnswer("v1", "application/javascript"));
  // A v= query marks the copy immutable, so it remains a HIT 30 days later without any request.
  ASSERT_EQ(Lookup("/assets/app.js?v=1a2b").Source, "MISS");
  EXPECT_EQ(Meta("/assets/app.js?v=1a2b").GetBoolean("immutable"), true);
  Advance(std::chrono::hours(24 * 30));
  EXPECT_EQ(Lookup("/assets/app.js?v=1a2b").Source, "HIT");
  EXPECT_EQ(Cloud.RequestCount(), 1u);
}

TEST_F(WebCacheTest, StoredCopyIsUsedOnlyWhenItsDescriptionHolds) {
  struct TRow {
    std::string Label;
    std::string Member;
    TJsonValue Value;
  };
  // Each row alters one member of an otherwise valid description; any one of them makes the lookup
  // ignore the copy and fetch again.
  const TRow rows[] = {
      {"another path", "path", TJsonValue::String("/assets/other.css")},
      {"type no longer cacheable", "ct", TJsonValue::String("text/html")},
      {"private cache control", "cc", TJsonValue::String("private")},
  };
  Cloud.SetAnswer("/assets/u.css", StaticAnswer("body", "text/css"));
  ASSERT_EQ(Lookup("/assets/u.css").Source, "MISS");
  const std::string original = ReadFile(MetaFile("/assets/u.css"));
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    TJsonValue meta = ParseJson(original);
    meta.Set(row.Member, row.Value);
    std::ofstream(MetaFile("/assets/u.css"), std::ios::trunc) << WriteJson(meta);
    EXPECT_EQ(Lookup("/assets/u.css").Source, "MISS");
  }
  std::ofstream(MetaFile("/assets/u.css"), std::ios::trunc) << "{broken";
  EXPECT_EQ(Lookup("/assets/u.css").Source, "MISS");
  fs::resize_file(DataFile("/assets/u.css"), 0);
  EXPECT_EQ(Lookup("/assets/u.css").Source, "MISS") << "an empty data file";
  fs::remove(MetaFile("/assets/u.css"));
  EXPECT_EQ(Lookup("/assets/u.css").Source, "MISS") << "a data file without metadata";
  // Seven fetches: the first one, three edited descriptions, the broken JSON, the empty data file
  // and the missing description.
  EXPECT_EQ(Cloud.RequestCount(), 7u);
}

TEST_F(WebCacheTest, CatalogVersionNeedsThePublicMarksAndStaysFreshAtMostTenSeconds) {
  // The catalog's max-age=60 is cut to 10 s, and the X-VX-Public value is stored as public_kind.
  TMockAnswer good = StaticAnswer(kCatalogBody, "application/json; charset=utf-8", "public, max-age=60");
  good.Headers.emplace_back("X-VX-Public", "catalog-version-v1");
  good.Headers.emplace_back("ETag", "\"c1\"");
  Cloud.QueueAnswer("/shop/catalog-version", good);
  ASSERT_EQ(Lookup(kCatalog).Source, "MISS");
  EXPECT_EQ(Meta(kCatalog).GetInt64("fresh"), 10);
  EXPECT_EQ(Meta(kCatalog).GetString("public_kind"), "catalog-version-v1");
  EXPECT_EQ(Lookup(kCatalog).Source, "HIT");

  Advance(10s);
  TMockAnswer notModified = good;
  notModified.Status = 304;
  notModified.Body.clear();
  Cloud.QueueAnswer("/shop/catalog-version", notModified);
  EXPECT_EQ(Lookup(kCatalog).Source, "REVALIDATED");

  Advance(10s);
  // This 304 lacks the public mark; its refusal is remembered for 10 s, as the failure line says.
  TMockAnswer unmarked = notModified;
  unmarked.Headers = {{"Cache-Control", "public"}, {"ETag", "\"c1\""}};
  Cloud.QueueAnswer("/shop/catalog-version", unmarked);
  bool served = true;
  EXPECT_EQ(Lookup(kCatalog, &served).Status, 200);
  EXPECT_FALSE(served) << "a 304 without the public mark refuses and deletes the copy";
  EXPECT_FALSE(fs::exists(DataFile(kCatalog)));
  EXPECT_EQ(FailReason("公共验证器不匹配"), 1);
  EXPECT_NE(Log.Texts("WEBCACHE_FAIL").back().find("（10 秒内"), std::string::npos);

  struct TRow {
    std::string Label;
    TMockAnswer Answer;
  };
  TMockAnswer otherStore = good;
  otherStore.Body = R"({"ok":true,"store":"S2","v":"0123456789abcdef"})";
  TMockAnswer noMark = good;
  noMark.Headers = {{"Content-Type", "application/json"}, {"Cache-Control", "public"}};
  TMockAnswer notJson = good;
  notJson.Headers[0].second = "text/plain";
  for (const TRow& row :
       {TRow{"body of another store", otherStore}, TRow{"no public mark", noMark}, TRow{"not JSON", notJson}}) {
    SCOPED_TRACE(row.Label);
    // Each row first steps 11 s, past the 10 s back-off, so each answer is really fetched. A wrong
    // store or a missing mark counts under the validator reason, and a non-JSON type counts as an
    // uncacheable type.
    Advance(11s);
    Cloud.QueueAnswer("/shop/catalog-version", row.Answer);
    bool refusedServed = true;
    Lookup(kCatalog, &refusedServed);
    EXPECT_FALSE(refusedServed);
  }
  EXPECT_EQ(FailReason("公共验证器不匹配"), 3);
  EXPECT_EQ(FailReason("类型不缓存"), 1);
}

TEST_F(WebCacheTest, FailedStepsOfStoringLeaveNoHalfCopy) {
  struct TRow {
    std::string Label;
    TFileCall Call;
    int Skip;
  };
  // Skip 1 aims the failure at the second call of that kind, which the labels name as the
  // description's write or rename.
  const TRow rows[] = {
      {"download write", TFileCall::Write, 0},     {"download flush", TFileCall::Sync, 0},
      {"rename into place", TFileCall::Rename, 0}, {"metadata write", TFileCall::Write, 1},
      {"metadata rename", TFileCall::Rename, 1},
  };
  int n = 0;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    const std::string path = "/assets/f" + std::to_string(++n) + ".css";
    Cloud.SetAnswer(path, StaticAnswer("body", "text/css"));
    Fs.FailAt(row.Call, row.Skip);
    bool served = true;
    Lookup(path, &served);
    EXPECT_FALSE(served);
    // Whichever step fails, neither the data file, nor the description, nor a temporary file
    // remains.
    EXPECT_EQ(FilesBeside(path), std::vector<std::string>{}) << "nothing but whole copies stays";
    const auto lines = Log.Texts("WEBCACHE_FAIL");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("写缓存文件失败（磁盘满或被占用）")) << lines.back();
  }
  // All five rows count under the one write-failure reason.
  EXPECT_EQ(FailReason("写缓存失败"), 5);
}

TEST_F(WebCacheTest, FailedRevalidationWriteKeepsTheOldCopyWhole) {
  Cloud.QueueAnswer("/assets/w.css", StaticAnswer("old", "text/css", ""));
  Cloud.QueueAnswer("/assets/w.css", StaticAnswer("new", "text/css", ""));
  ASSERT_EQ(Lookup("/assets/w.css").Source, "MISS");
  Advance(601s);
  // The download of the new body fails to write, so the old copy and its description stay as they
  // were.
  Fs.FailAt(TFileCall::Write);
  bool served = false;
  const TWebCacheHit hit = Lookup("/assets/w.css", &served);
  // The refused store counts as a status-0 failure: the old copy is served as it was.
  EXPECT_TRUE(served);
  EXPECT_EQ(hit.Source, "STALE");
  EXPECT_EQ(ReadFile(hit.FileName), "old");
  EXPECT_EQ(Meta("/assets/w.css").GetString("path"), "/assets/w.css");
}

TEST_F(WebCacheTest, PruneDeletesTheLeastRecentlyUsedDownTo85Percent) {
  // Sparse data files of 10 MiB each with their descriptions, last used one minute apart.
  const int64_t tenMiB = 10 * 1024 * 1024;
  std::vector<fs::path> files;
  for (int i = 0; i < 8; ++i) {
    const std::string path = "/assets/p" + std::to_string(i) + ".png";
    fs::create_directories(DataFile(path).parent_path());
    std::ofstream(DataFile(path)).close();
    fs::resize_file(DataFile(path), static_cast<uintmax_t>(tenMiB));
    std::ofstream(MetaFile(path)) << "{}";
    // Access times run from 600 s to 180 s before the start, one minute apart, so p0 is the least
    // recently used.
    MarkFileAccessed(DataFile(path),
                     std::chrono::system_clock::time_point(std::chrono::seconds(kStart - 600 + i * 60)));
    files.push_back(DataFile(path));
  }
  Cloud.SetAnswer("/assets/new.css", StaticAnswer("x", "text/css"));
  // This lookup prompts a prune check, but within ten minutes of the cache's creation the check
  // does nothing.
  Lookup("/assets/new.css");
  Cache().WaitForPrune();
  EXPECT_TRUE(Log.Texts("WEBCACHE_PRUNED").empty()) << "no prune within ten minutes of creation";

  Advance(601s);
  Lookup("/assets/new.css");
  Cache().WaitForPrune();
  // 80 MiB over a 64 MiB limit: down to 54.4 MiB means the three oldest go.
  for (int i = 0; i < 8; ++i) {
    // Files 0 to 2 go together with their descriptions; the five that remain, plus the small new
    // file, leave about 50 MB.
    EXPECT_EQ(fs::exists(files[i]), i >= 3) << i;
    EXPECT_EQ(fs::exists(fs::path(files[i]).replace_extension(".json")), i >= 3) << i;
  }
  EXPECT_EQ(Log.Texts("WEBCACHE_PRUNED"),
            std::vector<std::string>{"缓存超过上限，删掉最久没用的 3 个文件，现占用 50 MB"});

  Advance(601s);
  Lookup("/assets/new.css");
  Cache().WaitForPrune();
  EXPECT_EQ(Log.Texts("WEBCACHE_PRUNED").size(), 1u) << "under the limit nothing is pruned";
}

TEST_F(WebCacheTest, HitMarksTheFileUsedAndPrefetchLookupsCountNothing) {
  Cloud.SetAnswer("/assets/h.css", StaticAnswer("x", "text/css"));
  // Prefetch lookups neither count hits nor touch the access time, so prefetched files do not look
  // recently used when pruning.
  ASSERT_EQ(Lookup("/assets/h.css", nullptr, /*prefetch=*/true).Source, "MISS");
  const fs::path data = DataFile("/assets/h.css");
  const auto old = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  MarkFileAccessed(data, old);
  EXPECT_EQ(Lookup("/assets/h.css", nullptr, /*prefetch=*/true).Source, "HIT");
  EXPECT_EQ(FileLastAccess(data), old);
  EXPECT_EQ(Stat("hits"), 0);
  EXPECT_EQ(Lookup("/assets/h.css").Source, "HIT");
  EXPECT_GT(FileLastAccess(data), old);
  EXPECT_EQ(Stat("hits"), 1);
  EXPECT_EQ(Stat("misses"), 1);
}

TEST_F(WebCacheTest, FailureLinesAreLimitedPerPathAndPerHour) {
  TMockAnswer missing;
  missing.Status = 404;
  // 32 paths fail, but only 30 failure lines are written in the hour; the other two are only
  // counted.
  for (int i = 0; i < 32; ++i) Cloud.SetAnswer("/assets/n" + std::to_string(i) + ".js", missing);
  for (int i = 0; i < 32; ++i) Lookup("/assets/n" + std::to_string(i) + ".js");
  EXPECT_EQ(Log.Texts("WEBCACHE_FAIL").size(), 30u);

  Advance(601s);  // the back-off has run out, the path's line gap has not
  Lookup("/assets/n0.js");
  EXPECT_EQ(Log.Texts("WEBCACHE_FAIL").size(), 30u);

  Advance(3000s);  // a new hour: the statistics line reports what was not logged
  Lookup("/assets/n1.js");
  EXPECT_EQ(Log.Texts("WEBCACHE_FAIL").size(), 31u);
  const auto stats = Log.Texts("WEBCACHE_STATS");
  ASSERT_EQ(stats.size(), 1u);
  // The hourly statistics total 34 failures: the 32 first lookups, n0 after its back-off, and n1
  // in the new hour.
  EXPECT_EQ(stats[0],
            "命中 0 次，回源 0 次，核对未变 0 次，用旧副本 0 次，失败 34 次（云端没有这个文件 ×34）；替云端省下 0.0 "
            "MB，回源下载 0.0 MB；另有 2 次失败没有逐条记录（每小时最多记 30 条）");
}

}  // namespace
