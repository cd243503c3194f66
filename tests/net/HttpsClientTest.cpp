// The HTTPS client against the TLS mock cloud on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <ostream>
#include <thread>

#include "core/uText.h"
#include "net/uHttpsClient.h"
#include "platform/uFiles.h"
#include "tests/support/uDevCertificates.h"
#include "tests/support/uMockCloud.h"
#include "tests/support/uTempDir.h"

namespace {

using namespace std::chrono_literals;
using THeaderList = std::vector<std::pair<std::string, std::string>>;

// Returns the header list as ordered name/value pairs, so the EXPECT_EQ checks below compare
// order, duplicates and letter case exactly, not just which names are present.
THeaderList ItemsOf(const THttpHeaders& headers) { return headers.Items(); }

// Each test gets its own TMockCloud, which lives for the whole test; answers and recorded requests
// from one test never reach another.
class HttpsClientTest : public testing::Test {
 protected:
  // Builds a request to the mock cloud's base URL with `path` appended. It trusts the mock's CA
  // through ExtraCaFile and uses 5000 ms to connect and 10000 ms for the answer. Tests then
  // override single fields such as Body, Headers, AnswerLimit or the time-outs.
  THttpsRequest Request(const std::string& path, THttpsMethod method = THttpsMethod::Get) const {
    THttpsRequest request;
    request.Method = method;
    request.Url = Cloud.Url() + path;
    request.ExtraCaFile = TMockCloud::CaFile();
    request.ConnectTimeoutMs = 5000;
    request.ResponseTimeoutMs = 10000;
    return request;
  }

  TMockCloud Cloud;
};

// Runs `call` and returns the message of an E it throws; any other exception type passes through.
// When nothing is thrown it returns "(no failure)", so the caller's find() of the expected text
// fails and the EXPECT reports that.
template <typename E>
std::string FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return "(no failure)";
}

// The answer is registered for the bare path while the request carries "?x=1", and the test
// expects 200, so the mock matches on the path without its query. The recorded Target must still
// keep the query.
TEST_F(HttpsClientTest, PostSendsBodyAndHeadersExactlyInOrder) {
  Cloud.SetAnswer("/shop/pc/register", {.Status = 200, .Body = "{\"ok\":true}"});
  THttpsRequest request = Request("/shop/pc/register?x=1", THttpsMethod::Post);
  // Large enough that a default "Expect: 100-continue" would be sent.
  request.Body = "{\"name\":\"\xe5\xba\xa7\xe4\xbd\x8d\",\"pad\":\"" + std::string(1500 * 1024, 'p') + "\"}";
  request.UserAgent = "Orvane/1.0";
  request.Headers = {{"Content-Type", "application/json; charset=utf-8"},
                     {"Accept", "application/json"},
                     {"X-PC-Signature", "00ff"},
                     {"X-Empty", ""},
                     {"X-VX-Cashier-Gateway", "store-7"}};

  const THttpsResult result = HttpsCall(request);

  EXPECT_EQ(result.Status, 200);
  EXPECT_EQ(result.Body, "{\"ok\":true}");
  const auto requests = Cloud.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Target, "/shop/pc/register?x=1");
  EXPECT_EQ(requests[0].Body, request.Body);
  // The exact list: Host with the port, the given User-Agent, the caller's headers in the given
  // order (the empty X-Empty included), and Content-Length last. No client-added Expect, Accept or
  // other header may appear. The body is 1500 * 1024 = 1,536,000 pad bytes plus the JSON around
  // them, and Content-Length must equal that byte size.
  const THeaderList expected = {{"Host", "127.0.0.1:" + std::to_string(Cloud.Port())},
                                {"User-Agent", "Orvane/1.0"},
                                {"Content-Type", "application/json; charset=utf-8"},
                                {"Accept", "application/json"},
                                {"X-PC-Signature", "00ff"},
                                {"X-Empty", ""},
                                {"X-VX-Cashier-Gateway", "store-7"},
                                {"Content-Length", std::to_string(request.Body.size())}};
  EXPECT_EQ(ItemsOf(requests[0].Headers), expected);
}

// Runs the same GET once without a user agent and once with one. The recorded requests are cleared
// before each run, so each run checks only its own request.
TEST_F(HttpsClientTest, UserAgentOnlyWhenGiven) {
  Cloud.SetAnswer("/x", {.Status = 204});
  for (const std::optional<std::string>& agent :
       {std::optional<std::string>(), std::optional<std::string>("Orvane/game-read")}) {
    SCOPED_TRACE(agent.value_or("(none)"));
    Cloud.ClearRequests();
    THttpsRequest request = Request("/x");
    request.UserAgent = agent;
    EXPECT_EQ(HttpsCall(request).Status, 204);
    const auto requests = Cloud.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Without an agent, Host is the only header the client may send.
    THeaderList expected = {{"Host", "127.0.0.1:" + std::to_string(Cloud.Port())}};
    if (agent) expected.push_back({"User-Agent", *agent});
    EXPECT_EQ(ItemsOf(requests[0].Headers), expected);  // GET: no Accept, nothing else
  }
}

// The mock answers /a with 302 and Location /b. The client must hand that answer back unchanged.
TEST_F(HttpsClientTest, RedirectIsReturnedNotFollowed) {
  Cloud.SetAnswer("/a", {.Status = 302, .Body = "moved", .Headers = {{"Location", "/b"}}});
  Cloud.SetAnswer("/b", {.Status = 200, .Body = "followed"});

  const THttpsResult result = HttpsCall(Request("/a", THttpsMethod::Post));

  EXPECT_EQ(result.Status, 302);
  EXPECT_EQ(result.Body, "moved");
  // The lookup is written in lower case while the server sent "Location", so Value() ignores case.
  EXPECT_EQ(result.Headers.Value("location"), "/b");
  // A single recorded request shows /b was never asked for.
  EXPECT_EQ(Cloud.RequestCount(), 1u);
}

// The answer carries two Set-Cookie headers that differ in case. Both must survive in Items(), and
// reading any header must ignore case.
TEST_F(HttpsClientTest, AnswerHeadersReadWithoutCaseAndCookiesNeverReturn) {
  Cloud.SetAnswer(
      "/login",
      {.Status = 200,
       .Body = "{}",
       .Headers = {{"Set-Cookie", "a=1; Path=/"}, {"X-PC-Signature", "ABCD"}, {"set-cookie", "b=2; Path=/"}}});

  const THttpsResult first = HttpsCall(Request("/login"));
  EXPECT_EQ(first.Headers.Value("x-pc-signature"), "ABCD");
  EXPECT_EQ(first.Headers.Value("X-PC-SIGNATURE"), "ABCD");
  int cookies = 0;
  for (const auto& [name, value] : first.Headers.Items()) cookies += EqualsIgnoreCase(name, "Set-Cookie");
  EXPECT_EQ(cookies, 2);

  // The second call to the same path carries no Cookie header, so the client keeps no cookies
  // between calls.
  HttpsCall(Request("/login"));
  const auto requests = Cloud.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].Headers.Has("Cookie"));
}

// One bound case: the answer size in bytes, whether it is sent chunked or with a Content-Length,
// and whether it must fit under the 32768-byte limit.
struct TLimitCase {
  uint64_t BodyBytes;
  bool Chunked;
  bool Fits;
};

// The test names show the case; without this they would show its raw bytes, padding included.
void PrintTo(const TLimitCase& c, std::ostream* out) {
  *out << c.BodyBytes << (c.Chunked ? " bytes chunked" : " bytes") << (c.Fits ? " fit" : " too large");
}

// Runs AnswerLimitIsInclusive once for each TLimitCase listed in INSTANTIATE_TEST_SUITE_P below.
class HttpsClientLimitTest : public HttpsClientTest, public testing::WithParamInterface<TLimitCase> {};

// With AnswerLimit 32768, a body of exactly 32768 bytes is returned whole and 32769 bytes fails.
// This holds for both framings, so the limit is inclusive.
TEST_P(HttpsClientLimitTest, AnswerLimitIsInclusive) {
  const TLimitCase c = GetParam();
  Cloud.SetAnswer("/big", {.Status = 200, .Chunked = c.Chunked, .FillBytes = c.BodyBytes});
  THttpsRequest request = Request("/big");
  request.AnswerLimit = 32768;
  if (c.Fits) {
    EXPECT_EQ(HttpsCall(request).Body.size(), c.BodyBytes);
  } else {
    EXPECT_NE(FailureOf<EHttpsAnswerTooLarge>([&] { HttpsCall(request); }).find("answer too large"), std::string::npos);
  }
}

// The cases sit at the bound and one past it, for each framing, plus a 5,000,000-byte chunked
// answer far over it.
INSTANTIATE_TEST_SUITE_P(Bounds, HttpsClientLimitTest,
                         testing::Values(TLimitCase{32768, false, true}, TLimitCase{32769, false, false},
                                         TLimitCase{32768, true, true}, TLimitCase{32769, true, false},
                                         TLimitCase{5'000'000, true, false}));

// Both answers then stall with the connection open: only an early stop by the limit gives
// "too large"; a client that kept reading would run into its time-out instead.
TEST_F(HttpsClientTest, DeclaredLengthOverLimitFailsBeforeReading) {
  // A declared length of 10,000,000 is over the 32768 limit, and the 30000 ms hold is longer than
  // the 4000 ms answer time-out. So EHttpsAnswerTooLarge can only come from checking the header,
  // and the test ends within seconds either way.
  Cloud.SetAnswer("/declared", {.Status = 200, .DeclaredLength = 10'000'000, .HoldMs = 30000});
  THttpsRequest request = Request("/declared");
  request.AnswerLimit = 32768;
  request.ResponseTimeoutMs = 4000;
  EXPECT_THROW(HttpsCall(request), EHttpsAnswerTooLarge);
}

TEST_F(HttpsClientTest, ChunkedAnswerGrowingOverLimitIsCutOff) {
  // 100 * 1024 = 102,400 chunked bytes against a 65536 limit. The limit must be hit while chunks
  // are still arriving, before the 30000 ms hold ends.
  Cloud.SetAnswer("/chunked", {.Status = 200, .Chunked = true, .FillBytes = 100 * 1024, .HoldMs = 30000});
  THttpsRequest request = Request("/chunked");
  request.AnswerLimit = 65536;
  request.ResponseTimeoutMs = 4000;
  EXPECT_THROW(HttpsCall(request), EHttpsAnswerTooLarge);
}

TEST_F(HttpsClientTest, SlowAnswerTimesOut) {
  // The 30000 ms delay far exceeds the 300 ms time-out, so only EHttpsTimeout, with "timed out" in
  // its text, can end the call quickly.
  Cloud.SetAnswer("/slow", {.Status = 200, .Body = "late", .DelayMs = 30000});
  THttpsRequest request = Request("/slow", THttpsMethod::Post);
  request.ResponseTimeoutMs = 300;
  EXPECT_NE(FailureOf<EHttpsTimeout>([&] { HttpsCall(request); }).find("timed out"), std::string::npos);
}

TEST_F(HttpsClientTest, ClosedPortFailsToConnect) {
  // A bound socket that does not listen keeps the port ours and refuses connections.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io);
  closed.open(boost::asio::ip::tcp::v4());
  // Port 0 lets the system pick a free port, which local_endpoint() reports. The acceptor stays
  // open until the test ends, so the port is not handed out again meanwhile.
  closed.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  THttpsRequest request = Request("/");
  request.Url = "https://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/";
  EXPECT_NE(FailureOf<EHttpsError>([&] { HttpsCall(request); }).find("connect failed"), std::string::npos);
}

// With ExtraCaFile cleared, the mock's certificate has no trusted authority and the handshake must
// fail with "TLS failed".
TEST_F(HttpsClientTest, ServerOfUnknownCaIsRefused) {
  Cloud.SetAnswer("/x", {.Status = 200});
  THttpsRequest request = Request("/x");
  request.ExtraCaFile.clear();
  EXPECT_NE(FailureOf<EHttpsError>([&] { HttpsCall(request); }).find("TLS failed"), std::string::npos);
  // No recorded request shows the handshake failed before any HTTP was sent.
  EXPECT_EQ(Cloud.RequestCount(), 0u);

  // A CA file path that does not exist also ends in EHttpsError; its message is not checked.
  request.ExtraCaFile = TMockCloud::CaFile().parent_path() / "missing-ca.pem";
  EXPECT_THROW(HttpsCall(request), EHttpsError);
}

// The trust store is shared between calls but follows the CA file: a file that comes to
// name the right authority is trusted by the next call, and one that stops naming it is not.
TEST_F(HttpsClientTest, ReplacedCaFileIsTrustedFromTheNextCall) {
  // The "other" authority comes from fresh development certificates in a temporary folder, so it
  // can never have signed the mock's certificate.
  Cloud.SetAnswer("/x", {.Status = 200});
  TTempDir dir;
  const auto otherAuthority = ReadWholeFile(EnsureDevCertificates(dir.Path() / "other").CaFile).value();
  const auto serverAuthority = ReadWholeFile(TMockCloud::CaFile()).value();
  THttpsRequest request = Request("/x");
  request.ExtraCaFile = dir.Path() / "ca.pem";
  // The three steps run in order on the same path: untrusted, trusted, untrusted again. Each step
  // replaces the file with PublishFileAtomic before its call.
  for (const auto& [label, authority, trusted] :
       {std::tuple{"other authority", otherAuthority, false}, std::tuple{"server's authority", serverAuthority, true},
        std::tuple{"other authority again", otherAuthority, false}}) {
    PublishFileAtomic(request.ExtraCaFile, authority);
    if (trusted) {
      EXPECT_EQ(HttpsCall(request).Status, 200) << label;
    } else {
      EXPECT_NE(FailureOf<EHttpsError>([&] { HttpsCall(request); }).find("TLS failed"), std::string::npos) << label;
    }
  }
}

// A CR LF inside a header value would start a new header line. The call must throw, and no
// recorded request shows it never got as far as sending.
TEST_F(HttpsClientTest, HeaderThatWouldSplitTheRequestIsRefused) {
  THttpsRequest request = Request("/x", THttpsMethod::Post);
  request.Headers = {{"X-Store", "a\r\nX-Injected: 1"}};
  EXPECT_THROW(HttpsCall(request), EHttpsError);
  EXPECT_EQ(Cloud.RequestCount(), 0u);
}

// Six threads make four calls each, 24 in all. Each body "t:i" is unique and the handler echoes it
// back, so an answer delivered to the wrong call fails the comparison.
TEST_F(HttpsClientTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  Cloud.SetHandler("/echo", [](const TMockRequest& r) { return TMockAnswer{.Status = 200, .Body = r.Body}; });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        THttpsRequest request = Request("/echo", THttpsMethod::Post);
        request.Body = std::to_string(t) + ":" + std::to_string(i);
        if (HttpsCall(request).Body == request.Body) ++good;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 24);
}

// Dir is declared before File, so it is built first and `Dir / ...` can use it when File is
// initialised.
class HttpsDownloadTest : public HttpsClientTest {
 protected:
  TTempDir Dir;
  std::filesystem::path File = Dir / "package.zip.tmp";
};

TEST_F(HttpsDownloadTest, WritesAnswerIntoFile) {
  // The body is "PK" followed by 300,000 fill bytes, 300,002 in all, sent chunked.
  Cloud.SetAnswer("/pkg", {.Status = 200, .Body = "PK", .Chunked = true, .FillBytes = 300'000});
  std::vector<uint64_t> seen;
  // The callback records every progress value it gets and returns true to let the download go on.
  const THttpsResult result = HttpsDownload(Request("/pkg"), File, [&](uint64_t bytes) {
    seen.push_back(bytes);
    return true;
  });
  EXPECT_EQ(result.Status, 200);
  // The content goes into File, so the result's Body stays empty.
  EXPECT_TRUE(result.Body.empty());
  EXPECT_EQ(std::filesystem::file_size(File), 300'002u);
  // The file must start with "PK" followed by the mock's fill.
  EXPECT_EQ(Dir.Read("package.zip.tmp").substr(0, 3), "PKx");
  ASSERT_FALSE(seen.empty());
  // The progress values reported to the callback must never go down.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// The callback must keep being asked while no bytes arrive, or a stop could never land.
TEST_F(HttpsDownloadTest, AbortWhileStalledRemovesPartialFile) {
  // The mock sends 50,000 bytes, declares 1,000,000 and then holds the connection for 30000 ms.
  // After the first 50,000 bytes nothing more arrives.
  Cloud.SetAnswer("/pkg", {.Status = 200, .FillBytes = 50'000, .DeclaredLength = 1'000'000, .HoldMs = 30000});
  std::atomic<uint64_t> lastSeen{0};
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    // Waits at most 1000 * 10 ms = 10 s for progress to reach 50,000, then another 300 ms while
    // the answer is stalled, and only then asks for the stop.
    for (int i = 0; i < 1000 && lastSeen < 50'000; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  THttpsRequest request = Request("/pkg");
  // A 20000 ms answer time-out outlasts the stopper's wait, so the abort, not the time-out, ends
  // the call.
  request.ResponseTimeoutMs = 20000;
  const std::string failure = FailureOf<EHttpsError>([&] {
    HttpsDownload(request, File, [&](uint64_t bytes) {
      lastSeen = bytes;
      // Returning false stops the download. The message must then be exactly "aborted" and the
      // partial file must be gone.
      return !stop;
    });
  });
  stopper.join();
  EXPECT_EQ(failure, "aborted");
  EXPECT_EQ(lastSeen, 50'000u);
  EXPECT_FALSE(std::filesystem::exists(File));
}

TEST_F(HttpsDownloadTest, LimitAndStallFailAndRemoveFile) {
  // 2,000,000 chunked bytes against a 1,000,000 limit: the download throws after writing part of
  // the file and must remove it.
  Cloud.SetAnswer("/huge", {.Status = 200, .Chunked = true, .FillBytes = 2'000'000});
  THttpsRequest huge = Request("/huge");
  huge.AnswerLimit = 1'000'000;
  EXPECT_THROW(HttpsDownload(huge, File, [](uint64_t) { return true; }), EHttpsAnswerTooLarge);
  EXPECT_FALSE(std::filesystem::exists(File));

  // This reuses the same File path. The mock sends 1000 of 2000 declared bytes and then stalls
  // past the 500 ms time-out, and EHttpsTimeout must also remove the file.
  Cloud.SetAnswer("/stalled", {.Status = 200, .FillBytes = 1000, .DeclaredLength = 2000, .HoldMs = 30000});
  THttpsRequest stalled = Request("/stalled");
  stalled.ResponseTimeoutMs = 500;
  EXPECT_THROW(HttpsDownload(stalled, File, [](uint64_t) { return true; }), EHttpsTimeout);
  EXPECT_FALSE(std::filesystem::exists(File));
}

}  // namespace
