// The web cache's path, type and freshness rules: pure functions, tested as tables.
#include <gtest/gtest.h>

#include <string>

#include "gateway/webcache/uWebCache.h"

namespace {

// A seat-map stem of 32 lower-case letters and 20 zero digits; the rows append an extension or
// swap one character to probe each part of the pattern.
const std::string kSeatmap = "/seatmap/" + std::string(32, 'a') + "/img/" + std::string(20, '0');

TEST(WebCacheRulesTest, AllowedPaths) {
  struct TRow {
    std::string Path;
    bool Allowed;
  };
  // The rows show that the prefix matches without regard to case, and that the path part refuses
  // dot segments, doubled slashes, percent signs, spaces, quotes, hashes, backslashes and
  // non-ASCII bytes, while the query after '?' is not checked for these. The whole string may be
  // 512 characters, 8 for the prefix plus 504. The catalog path accepts a single NetBarId
  // parameter of 1 to 32 characters. The seat-map pattern takes .jpg, .webp and .mp4 but not
  // .jpeg.
  const TRow rows[] = {
      {"/assets/app.js", true},
      {"/Assets/app.js", true},  // the prefix ignores case
      {"/assets/app.js?v=3&x=1", true},
      {"/product-image/1.png", true},
      {"/shop/netfee-image/a.png", true},
      {"/shop/news-image/a.png", true},
      {"/avatar/u.webp", true},
      {"/shop/game-icon/g.png", true},
      {"/brand-logo.png", true},
      {"/site-logo/x.svg", true},
      {"/brandlogo.png", false},
      {"/assets/../x.js", false},
      {"/assets//x.js", false},
      {"/assets/a%20b.js", false},
      {"/assets/a b.js", false},
      {"/assets/a\"b.js", false},
      {"/assets/a#b.js", false},
      {"/assets/a\\b.js", false},
      {"/assets/\xE4\xB8\xAD.js", false},
      {"/assets/x.js?q=..//%", true},               // the query is not the path
      {"/assets/" + std::string(504, 'a'), true},   // 512 characters
      {"/assets/" + std::string(505, 'a'), false},  // 513 characters
      {"assets/app.js", false},
      {"/shop/catalog-version?NetBarId=ab_C-1", true},
      {"/shop/catalog-version?NetBarId=ab_C-1&x=1", false},
      {"/shop/catalog-version?NetBarId=" + std::string(33, 'a'), false},
      {"/shop/catalog-version?NetBarId=", false},
      {kSeatmap + ".jpg", true},
      {kSeatmap + ".webp", true},
      {kSeatmap + ".mp4", true},
      {kSeatmap + ".jpeg", false},
      {"/seatmap/" + std::string(31, 'a') + "A/img/" + std::string(20, '0') + ".png", false},
      {"/seatmap/" + std::string(32, 'a') + "/img/" + std::string(19, '0') + "F.png", false},
  };
  // Each failing row is reported with its path, so one broken rule does not hide the rest of the
  // table.
  for (const TRow& row : rows) EXPECT_EQ(TWebCache::Allowed(row.Path), row.Allowed) << row.Path;
}

TEST(WebCacheRulesTest, CatalogCodesAndStoreCheck) {
  // CatalogCode returns the NetBarId value only under the exact, case-sensitive parameter name; a
  // lower-case name or a value holding a dot yields an empty string.
  EXPECT_EQ(TWebCache::CatalogCode("/shop/catalog-version?NetBarId=ab_C-1"), "ab_C-1");
  EXPECT_EQ(TWebCache::CatalogCode("/shop/catalog-version?NetBarId=" + std::string(32, 'z')), std::string(32, 'z'));
  EXPECT_EQ(TWebCache::CatalogCode("/shop/catalog-version?netbarid=AB"), "");
  EXPECT_EQ(TWebCache::CatalogCode("/shop/catalog-version?NetBarId=a.b"), "");
  // AllowedForStore compares the catalog code with the store without regard to case and refuses an
  // empty store; for other paths the store plays no part and only the path rules decide.
  EXPECT_TRUE(TWebCache::AllowedForStore("/shop/catalog-version?NetBarId=ab_C-1", "AB_c-1"));
  EXPECT_FALSE(TWebCache::AllowedForStore("/shop/catalog-version?NetBarId=ab_C-1", "OTHER"));
  EXPECT_FALSE(TWebCache::AllowedForStore("/shop/catalog-version?NetBarId=ab_C-1", ""));
  EXPECT_TRUE(TWebCache::AllowedForStore("/assets/app.js", "ANY"));
  EXPECT_FALSE(TWebCache::AllowedForStore("/other/app.js", "ANY"));
}

TEST(WebCacheRulesTest, VersionedQueries) {
  struct TRow {
    std::string Path;
    bool Versioned;
  };
  // A versioned query needs a parameter named exactly "v", first or later in the query, whose
  // value is 1 to 64 characters; dots, underscores and dashes pass, and a space fails. A "v="
  // inside another parameter's value does not count.
  const TRow rows[] = {
      {"/assets/app.js?v=1a2b", true},
      {"/assets/app.js?x=1&v=1.2_3-b", true},
      {"/assets/app.js?v=" + std::string(64, 'a'), true},
      {"/assets/app.js?v=" + std::string(65, 'a'), false},
      {"/assets/app.js?v=", false},
      {"/assets/app.js?v=a b", false},
      {"/assets/app.js?V=1", false},
      {"/assets/app.js?av=1", false},
      {"/assets/app.js", false},
      {"/shop/catalog-version?NetBarId=v=1", false},
  };
  for (const TRow& row : rows) EXPECT_EQ(TWebCache::IsVersionedQuery(row.Path), row.Versioned) << row.Path;
}

TEST(WebCacheRulesTest, ContentTypesByExtension) {
  struct TRow {
    std::string Path, Type;
  };
  // The extension decides the type without regard to case, and the query is ignored; an unlisted
  // extension, a dot that sits only in a directory name, or no extension at all gives an empty
  // string.
  const TRow rows[] = {
      {"/assets/a.css", "text/css"},
      {"/assets/a.JS", "application/javascript"},
      {"/assets/a.mjs?v=1", "application/javascript"},
      {"/assets/a.svg", "image/svg+xml"},
      {"/assets/a.jpeg", "image/jpeg"},
      {"/assets/a.ico", "image/x-icon"},
      {"/assets/a.woff2", "font/woff2"},
      {"/assets/a.eot", "application/vnd.ms-fontobject"},
      {"/assets/a.mp4", "video/mp4"},
      {"/assets/a.html", ""},
      {"/assets/a.b/c", ""},
      {"/brand-logo", ""},
  };
  for (const TRow& row : rows) EXPECT_EQ(TWebCache::ContentTypeForPath(row.Path), row.Type) << row.Path;
}

TEST(WebCacheRulesTest, FreshnessFromCacheControl) {
  struct TRow {
    std::string CacheControl;
    bool Catalog;
    int64_t Seconds;
  };
  // For ordinary files, max-age is clamped to 600..86400 seconds, and 600 is used when the value
  // is absent or not a number (60 becomes 600, 172800 becomes 86400). For the catalog, it is
  // clamped to 0..10, with 0 when absent or negative (60 becomes 10). Directive names match
  // without regard to case, and a ';' ends the number.
  const TRow rows[] = {
      {"", false, 600},
      {"max-age=60", false, 600},
      {"max-age=0", false, 600},
      {"max-age=172800", false, 86400},
      {"public, max-age=3600", false, 3600},
      {"Public, MAX-AGE=3600;x", false, 3600},
      {"max-age=abc", false, 600},
      {"", true, 0},
      {"public, max-age=5", true, 5},
      {"public, max-age=60", true, 10},
      {"max-age=-3", true, 0},
  };
  for (const TRow& row : rows)
    EXPECT_EQ(TWebCache::FreshSeconds(row.CacheControl, row.Catalog), row.Seconds) << row.CacheControl;
}

TEST(WebCacheRulesTest, TypeRules) {
  // Case and any parameters after ';' are ignored; HTML and JSON are not cacheable types.
  EXPECT_TRUE(TWebCache::IsCacheableType("Text/CSS; charset=utf-8"));
  EXPECT_TRUE(TWebCache::IsCacheableType("image/png"));
  EXPECT_TRUE(TWebCache::IsCacheableType("application/x-font-ttf"));
  EXPECT_FALSE(TWebCache::IsCacheableType("text/html"));
  EXPECT_FALSE(TWebCache::IsCacheableType("application/json"));
  // The JSON check trims the surrounding spaces but refuses a longer subtype such as json-seq.
  EXPECT_TRUE(TWebCache::IsJsonType(" Application/JSON ; charset=utf-8"));
  EXPECT_FALSE(TWebCache::IsJsonType("application/json-seq"));
}

TEST(WebCacheRulesTest, CatalogBodies) {
  // The accepted body has ok as the boolean true, store equal to the expected store, and v as 16
  // lower-case hex digits; each refused body breaks one of these, or adds a member, is not an
  // object, is empty, or exceeds 1024 bytes.
  const std::string v = "0123456789abcdef";
  EXPECT_TRUE(TWebCache::IsValidCatalogBody(R"({"v":")" + v + R"(","store":"S1","ok":true})", "S1"));
  const std::string refused[] = {
      R"({"ok":true,"store":"s1","v":")" + v + R"("})",        // store compared exactly
      R"({"ok":true,"store":"S1","v":"0123456789ABCDEF"})",    // upper-case digits
      R"({"ok":true,"store":"S1","v":"0123456789abcde"})",     // 15 digits
      R"({"ok":true,"store":"S1","v":")" + v + R"(","x":1})",  // a fourth member
      R"({"ok":"true","store":"S1","v":")" + v + R"("})",      // ok not a boolean
      R"([1,2,3])",
      "",
      R"({"ok":true,"store":"S1","v":")" + v + R"("})" + std::string(1024, ' '),  // over 1024 bytes
  };
  // The store comparison is exact here, unlike AllowedForStore: "s1" is refused for "S1".
  for (const std::string& body : refused) EXPECT_FALSE(TWebCache::IsValidCatalogBody(body, "S1")) << body;
}

}  // namespace
