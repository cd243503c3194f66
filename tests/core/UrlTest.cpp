/*
 * Checks that ParseUrl splits text into the TUrl parts: scheme, user and password, host, optional
 * port, path, query and fragment, plus the raw authority, all with their case kept as written.
 * Absent parts are empty, and an absent or empty port is nullopt. Malformed text raises EUrlError
 * with a short message.
 */
#include <gtest/gtest.h>

#include "core/uUrl.h"

namespace {

TEST(ParseUrl, SplitsEveryPart) {
  // User and password split at the first ':' of the user information, so 'user:pa:ss' gives the
  // password 'pa:ss'. Authority keeps the user information and the port as written.
  const TUrl url = ParseUrl("HTTPS://user:pa:ss@Cloud.Example.org:8443/shop/a?x=1&y=2#frag");
  EXPECT_EQ(url.Scheme, "HTTPS");
  EXPECT_EQ(url.User, "user");
  EXPECT_EQ(url.Password, "pa:ss");
  EXPECT_EQ(url.Host, "Cloud.Example.org");
  EXPECT_EQ(url.Port, 8443);
  EXPECT_EQ(url.Path, "/shop/a");
  EXPECT_EQ(url.Query, "x=1&y=2");
  EXPECT_EQ(url.Fragment, "frag");
  EXPECT_EQ(url.Authority, "user:pa:ss@Cloud.Example.org:8443");
}

TEST(ParseUrl, BareRootHasNoOptionalParts) {
  const TUrl url = ParseUrl("https://cloud.orvane.net");
  EXPECT_EQ(url.Host, "cloud.orvane.net");
  EXPECT_FALSE(url.Port.has_value());
  EXPECT_EQ(url.Path, "");
  EXPECT_TRUE(url.User.empty() && url.Password.empty() && url.Query.empty() && url.Fragment.empty());
  // The path is empty when the URL has no slash and '/' when it has one; nothing is added to
  // normalise it.
  EXPECT_EQ(ParseUrl("https://cloud.orvane.net/").Path, "/");
}

TEST(ParseUrl, AuthorityEndsAtQueryOrFragmentWithoutPath) {
  // The authority ends at the first '?' or '#', so a '/' inside the query does not start a path,
  // and a '?' after '#' belongs to the fragment.
  const TUrl query = ParseUrl("https://h?a=/b#c");
  EXPECT_EQ(query.Authority, "h");
  EXPECT_EQ(query.Path, "");
  EXPECT_EQ(query.Query, "a=/b");
  EXPECT_EQ(query.Fragment, "c");
  const TUrl fragment = ParseUrl("https://h#x?y");
  EXPECT_EQ(fragment.Query, "");
  EXPECT_EQ(fragment.Fragment, "x?y");
}

TEST(ParseUrl, IPv6HostInBrackets) {
  // Brackets are stripped from Host but kept in Authority, and the port after ']' is read
  // correctly despite the colons inside.
  const TUrl url = ParseUrl("https://[::1]:58443/x");
  EXPECT_EQ(url.Host, "::1");
  EXPECT_EQ(url.Port, 58443);
  EXPECT_EQ(url.Authority, "[::1]:58443");
  EXPECT_EQ(ParseUrl("http://[fe80::1]").Host, "fe80::1");
}

TEST(ParseUrl, PortLimitsAndEmptyPort) {
  // Ports from 0 to 65535 are accepted, and a trailing ':' with no digits means no port rather
  // than an error.
  EXPECT_EQ(ParseUrl("https://h:0").Port, 0);
  EXPECT_EQ(ParseUrl("https://h:65535").Port, 65535);
  EXPECT_FALSE(ParseUrl("https://h:").Port.has_value());
}

TEST(ParseUrl, UserInformationWithoutHostLeavesHostEmpty) {
  const TUrl url = ParseUrl("https://user@");
  EXPECT_EQ(url.User, "user");
  EXPECT_EQ(url.Host, "");
}

TEST(ParseUrl, MalformedTextRaises) {
  // Refused inputs: text with no scheme or no '//', and a scheme starting with a digit or
  // containing a space. Also refused are an empty authority before a path or query, a port out of
  // range or with non-digits or a second colon, and brackets that are unclosed, followed by stray
  // text, empty or not holding an address. Spaces or control bytes in the path or authority are
  // refused too.
  const char* const malformed[] = {"",
                                   "cloud.orvane.net",
                                   "https:/cloud",
                                   "://host",
                                   "1http://h",
                                   "ht tp://h",
                                   "https://",
                                   "https:///path",
                                   "https://?q",
                                   "https://h:65536",
                                   "https://h:12a",
                                   "https://h:-1",
                                   "https://h:1:2",
                                   "https://h:999999",
                                   "https://[::1",
                                   "https://[::1]x",
                                   "https://[zz::1]",
                                   "https://[]",
                                   "https://h/a b",
                                   "https://h/\x01",
                                   "https://h\t"};
  for (const char* text : malformed) EXPECT_THROW(ParseUrl(text), EUrlError) << "'" << text << "'";
}

TEST(ParseUrl, ErrorMessageIsShortAndNamesTheFault) {
  try {
    ParseUrl("https://host:99999");
    FAIL();
  } catch (const EUrlError& e) {
    // what() holds only the short name of the fault, without the input text.
    EXPECT_STREQ(e.what(), "invalid port");
    EXPECT_STREQ(e.ClassName(), "EUrlError");
  }
}

}  // namespace
