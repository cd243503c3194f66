// The store's web origin: normalisation, the confirmed profile and entry addresses.
#include <gtest/gtest.h>

#include <string>

#include "gateway/cloud/uStoreProfile.h"
#include "gateway/cloud/uWebOrigin.h"
#include "gateway/http/uGatewayErrors.h"

namespace {

// Tests the functions that turn the cloud's web-origin text into a canonical https origin, take
// the current origin from a stored profile, and decide whether an entry URL lies under that origin
// and a path prefix. NormalizeError and CurrentOrError fold either the result or the thrown
// message into one string, so each case compares a single value. An empty origin text falls back
// to the server URL given as the second argument.
const std::string kServerUrl = "https://cloud.orvane.net";

std::string NormalizeError(const std::string& text) {
  try {
    return "ok: " + NormalizeWebOrigin(text, kServerUrl);
  } catch (const EOrvane& e) {
    return e.what();
  }
}

TEST(WebOrigin, NormalisesToSchemeHostAndNonDefaultPort) {
  struct TCase {
    const char* Text;
    const char* Origin;
  };
  // Scheme and host are lower-cased, a trailing slash and the default port 443 are dropped, and
  // leading zeros are stripped from a port, so :08443 becomes :8443.
  const TCase cases[] = {
      {"https://Shop.Example.COM:443/", "https://shop.example.com"},
      {"HTTPS://shop.example.com", "https://shop.example.com"},
      {"https://shop.example.com:8443", "https://shop.example.com:8443"},
      {"https://shop.example.com:08443/", "https://shop.example.com:8443"},
      {"https://a-b.c1.example", "https://a-b.c1.example"},
      {"https://127.0.0.1:58443", "https://127.0.0.1:58443"},
      {"", "https://cloud.orvane.net"},
  };
  for (const TCase& c : cases) EXPECT_EQ(NormalizeError(c.Text), std::string("ok: ") + c.Origin) << c.Text;
}

TEST(WebOrigin, RefusesEachFaultWithItsMessage) {
  struct TCase {
    std::string Text;
    const char* Message;
  };
  const std::string invalid = "云端返回的网站地址无效";
  const std::string notRoot = "云端网站地址须为纯根地址";
  const std::string badHost = "云端网站主机名无效";
  const std::string badPort = "云端网站端口无效";
  // Each case breaks one rule. Queries, userinfo, fragments, percent escapes, backslashes, spaces,
  // non-ASCII bytes and over-long text are invalid. A missing scheme, a path or an empty host
  // fails the root check. Underscores, empty labels, labels starting or ending with a hyphen,
  // labels over 63 characters and bracketed IPv6 are bad hosts. Non-https schemes are refused, and
  // so are ports outside 1–65535 or containing anything but digits.
  const TCase cases[] = {
      {"https://shop.example.com/?a=1", invalid.c_str()},
      {"https://user@shop.example.com", invalid.c_str()},
      {"https://shop.example.com/#top", invalid.c_str()},
      {"https://shop.example.com/%41", invalid.c_str()},
      {"https://shop.example.com\\x", invalid.c_str()},
      {"https://shop example.com", invalid.c_str()},
      {"https://shop.example.com/\xe5\xba\x97", invalid.c_str()},
      {"https://" + std::string(4090, 'a'), invalid.c_str()},
      {"shop.example.com", notRoot.c_str()},
      {"https://shop.example.com/shop", notRoot.c_str()},
      {"https://", notRoot.c_str()},
      {"https://Shop_1.example.com", badHost.c_str()},
      {"https://.example.com", badHost.c_str()},
      {"https://example.com.", badHost.c_str()},
      {"https://a..example.com", badHost.c_str()},
      {"https://-a.example.com", badHost.c_str()},
      {"https://a-.example.com", badHost.c_str()},
      {"https://" + std::string(64, 'a') + ".com", badHost.c_str()},
      {"https://[::1]", badHost.c_str()},
      {"http://shop.example.com", "云端网站必须使用HTTPS"},
      {"ftp://shop.example.com:21", "云端网站必须使用HTTPS"},
      {"https://shop.example.com:0", badPort.c_str()},
      {"https://shop.example.com:65536", badPort.c_str()},
      {"https://shop.example.com:", badPort.c_str()},
      {"https://shop.example.com:44x3", badPort.c_str()},
      {"https://shop.example.com:443:443", badPort.c_str()},
  };
  for (const TCase& c : cases) EXPECT_EQ(NormalizeError(c.Text), c.Message) << c.Text;
  // A label of exactly 63 characters is still accepted, one below the refused 64-character case.
  EXPECT_EQ(NormalizeError("https://" + std::string(63, 'a') + ".com"), "ok: https://" + std::string(63, 'a') + ".com");
}

// Parses profileJson into a fresh profile, asks for the origin of store Store-7 and returns any
// EGatewayOriginPending message as the string.
std::string CurrentOrError(const std::string& profileJson) {
  TStoreProfile profile;
  profile.Set(profileJson);
  try {
    return "ok: " + CurrentWebOrigin(profile, "Store-7", kServerUrl);
  } catch (const EGatewayOriginPending& e) {
    return e.what();
  }
}

TEST(WebOrigin, CurrentOriginComesOnlyFromAConfirmedProfileOfThisStore) {
  const std::string checking = "正在核实本店网站地址，请稍后重试";
  // The store id matches regardless of case, and the origin is normalised on the way out.
  EXPECT_EQ(CurrentOrError(R"({"confirmed":true,"store":"store-7","web_origin":"https://Shop.Example.com:443"})"),
            "ok: https://shop.example.com");
  // An empty or unparsable profile gives the checking message, and so does a confirmed flag that
  // is false or a string, another store, or an empty or absent origin.
  EXPECT_EQ(CurrentOrError(""), checking);
  EXPECT_EQ(CurrentOrError("not json"), checking);
  EXPECT_EQ(CurrentOrError(R"({"confirmed":false,"store":"store-7","web_origin":"https://a.b"})"), checking);
  EXPECT_EQ(CurrentOrError(R"({"confirmed":"true","store":"store-7","web_origin":"https://a.b"})"), checking);
  EXPECT_EQ(CurrentOrError(R"({"confirmed":true,"store":"store-8","web_origin":"https://a.b"})"), checking);
  EXPECT_EQ(CurrentOrError(R"({"confirmed":true,"store":"store-7","web_origin":""})"), checking);
  EXPECT_EQ(CurrentOrError(R"({"confirmed":true,"store":"store-7"})"), checking);
  // A confirmed profile whose origin fails normalisation gives a separate pending message, not the
  // normaliser's own error.
  EXPECT_EQ(CurrentOrError(R"({"confirmed":true,"store":"store-7","web_origin":"http://a.b"})"),
            "本店网站地址暂未通过核验，请稍后重试");
}

TEST(WebOrigin, EntryMustLieUnderTheOriginAndPrefix) {
  const std::string origin = "https://shop.example.com";
  struct TCase {
    std::string Url;
    const char* Prefix;
    bool Under;
  };
  // Host and default port compare after normalisation, but the path compares case-sensitively and
  // must equal the prefix or continue it with a slash. Dot segments, doubled or encoded slashes,
  // fragments, backslashes, userinfo, another port, scheme or host, spaces, empty text and
  // over-long URLs are all refused.
  const TCase cases[] = {
      {"https://shop.example.com/shop", "/shop", true},
      {"https://SHOP.example.com:443/shop/pc/entry?t=abc", "/shop", true},
      {"https://shop.example.com/cashier/t/1", "/cashier", true},
      {"https://shop.example.com/shop", "/cashier", false},
      {"https://shop.example.com/shop", "/other", false},
      {"https://shop.example.com/shopping", "/shop", false},
      {"https://shop.example.com/Shop/x", "/shop", false},
      {"https://shop.example.com/", "/shop", false},
      {"https://shop.example.com", "/shop", false},
      {"https://shop.example.com/shop/../admin", "/shop", false},
      {"https://shop.example.com/shop//x", "/shop", false},
      {"https://shop.example.com/shop/%2e%2e/x", "/shop", false},
      {"https://shop.example.com/shop#x", "/shop", false},
      {"https://shop.example.com/shop\\x", "/shop", false},
      {"https://u:p@shop.example.com/shop", "/shop", false},
      {"https://shop.example.com:8443/shop", "/shop", false},
      {"http://shop.example.com/shop", "/shop", false},
      {"https://evil.example.com/shop", "/shop", false},
      {"https://shop.example.com.evil.com/shop", "/shop", false},
      {"https://shop.example.com/shop x", "/shop", false},
      {"", "/shop", false},
      {"https://shop.example.com/shop/" + std::string(4096, 'a'), "/shop", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(IsEntryUnderOrigin(origin, c.Url, c.Prefix), c.Under) << c.Url;
  // A non-default port in the origin must appear in the entry URL too.
  EXPECT_TRUE(IsEntryUnderOrigin("https://shop.example.com:8443", "https://shop.example.com:8443/shop/x", "/shop"));
}

}  // namespace
