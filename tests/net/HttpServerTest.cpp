// The LAN HTTP server over real loopback sockets: admission, the head deadline, body
// limits, answers, the peer-connected probe and stopping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/uText.h"
#include "core/uWakeEvent.h"
#include "net/uHttpServer.h"
#include "tests/support/uTempDir.h"

namespace {

using namespace std::chrono_literals;

// A blocking loopback client on plain sockets; every read gives up after 10 s so that a
// server that never closes fails the test instead of hanging it.
class TClient {
 public:
  // From 127.0.0.1, or from `source` (another loopback address, as a seat would be).
  explicit TClient(uint16_t port, const char* source = nullptr) {
    // The send timeout also bounds `Send`, which then returns false. When the receive timeout
    // expires, `recv` fails with `EAGAIN`/`EWOULDBLOCK`, and `ReadAll` turns that into
    // "<timeout>".
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Binding to a chosen loopback source before `connect` makes the server see that address as
    // the peer. The zero-initialised `sin_port` lets the kernel pick the source port.
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      if (::bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ADD_FAILURE() << "bind failed";
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Failures are reported with `ADD_FAILURE` rather than thrown, so the test goes on and its
    // later expectations show the effect.
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect failed";
  }
  ~TClient() { Close(); }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // `MSG_NOSIGNAL` turns a write to a closed peer into an error return instead of `SIGPIPE`,
      // so `Send` returns false and `SendUntilClosed` can notice the close.
      const ssize_t sent = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(size_t(sent));
    }
    return true;
  }
  // Everything until the server closes (a reset counts as a close); "<timeout>" appended
  // when the server kept the connection open for 10 s.
  std::string ReadAll() {
    std::string all;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(FFd, buffer, sizeof buffer, 0);
      if (got > 0) {
        all.append(buffer, size_t(got));
        continue;
      }
      // Only the `SO_RCVTIMEO` expiry is marked. A return of 0 and every other error both simply
      // end the read.
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) all += "<timeout>";
      return all;
    }
  }
  // Reads until `marker` has arrived (or the stream ends); returns what was read.
  std::string ReadUntil(std::string_view marker) {
    std::string all;
    char c;
    while (all.find(marker) == std::string::npos && ::recv(FFd, &c, 1, 0) == 1) all += c;
    return all;
  }
  void Close() {
    // Setting `FFd` to -1 makes a second `Close`, such as the destructor's after `Reset`, do
    // nothing.
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  // Closes with a reset instead of a FIN.
  void Reset() {
    // Linger on with a zero timeout makes `close` drop unsent data and send RST.
    linger hard{1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }

 private:
  int FFd = -1;
};

struct TReply {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // lower-case names
  std::string Body;
  // A missing header gives an empty string, the same as an empty value.
  std::string Header(const std::string& name) const {
    auto found = Headers.find(name);
    return found == Headers.end() ? "" : found->second;
  }
};

TReply ParseReply(const std::string& raw) {
  TReply reply;
  const size_t end = raw.find("\r\n\r\n");
  // Without a leading HTTP/1.1 status line or a blank line after the head, the result keeps
  // `Status` 0, which no test expects.
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  // Offset 9 skips "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" yields 404.
  reply.Status = std::stoi(raw.substr(9, 3));
  size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    const size_t next = raw.find("\r\n", line);
    const std::string field = raw.substr(line, next - line);
    const size_t colon = field.find(':');
    // Names are lower-cased so lookups ignore case. A repeated header keeps only its last value.
    reply.Headers[LowerAscii(field.substr(0, colon))] = Trim(field.substr(colon + 1));
    line = next + 2;
  }
  // The body is everything after the blank line, regardless of Content-Length, so extra or missing
  // bytes show up as they are.
  reply.Body = raw.substr(end + 4);
  return reply;
}

// One connection per request; the reply is complete only once the server closes the connection.
TReply Exchange(uint16_t port, std::string_view request) {
  TClient client(port);
  client.Send(request);
  return ParseReply(client.ReadAll());
}

std::string Get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: gateway\r\n\r\n"; }

std::string Post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: gateway\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Holds handlers back until opened; opening lets every waiting and later one through.
class TGate {
 public:
  // The predicate form handles spurious wakeups and returns at once if `Open` already ran.
  void Wait() {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [&] { return FOpen; });
  }
  void Open() {
    std::lock_guard lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = false;
};

// Hooks that record what happened, in order, and let each test plug in the request part.
class TRecordingHooks : public THttpHooks {
 public:
  // Each one that is left empty falls back to the default: `OnConnect` admits, `OnHeaders` changes
  // nothing, `OnRequest` answers "hello <path>".
  std::function<bool(THttpConnection&)> Connect;
  std::function<void(THttpRequestHead&)> Headers;
  std::function<void(const THttpRequest&, THttpResponse&)> Request;
  // Atomic: a table test changes it between connections while the server's thread for the
  // previous connection may still be winding down.
  std::atomic<int64_t> Limit{1024};

  // The lease is a null pointer with a deleter, so "lease released" is noted exactly when the last
  // copy of `connection.Lease` is dropped. This lets tests see when the server has fully let go of
  // a connection.
  bool OnConnect(THttpConnection& connection) override {
    Note("connect");
    connection.Lease = std::shared_ptr<void>(nullptr, [this](void*) { Note("lease released"); });
    return Connect ? Connect(connection) : true;
  }
  void OnDisconnect(THttpConnection&) override { Note("disconnect"); }
  void OnHeaders(const THttpConnection&, THttpRequestHead& head) override {
    if (Headers) Headers(head);
  }
  // Read for each request, so a change made by a table test applies to the next connection.
  int64_t BodyLimit(const THttpConnection&, const THttpRequestHead&) override { return Limit; }
  void OnRequest(const THttpRequest& request, THttpResponse& response) override {
    {
      std::lock_guard lock(FLock);
      // The stored copy drops the two callbacks, so it keeps nothing tied to the live connection
      // after that connection ends.
      FLastRequest = request;
      FLastRequest.Connected = nullptr;
      FLastRequest.WatchPeerGone = nullptr;
    }
    Note("request");
    // A plugged-in `Request` replaces the default answer entirely, Content-Type included.
    if (Request) return Request(request, response);
    response.Headers.Add("Content-Type", "text/plain");
    response.Body = "hello " + request.Path;
  }

  void Note(const std::string& event) {
    std::lock_guard lock(FLock);
    FEvents.push_back(event);
    // `notify_all` wakes every `WaitFor`, so each one rechecks the count of its own event.
    FChanged.notify_all();
  }
  int Count(const std::string& event) {
    std::lock_guard lock(FLock);
    return int(std::count(FEvents.begin(), FEvents.end(), event));
  }
  // Waits (at most 10 s) until `event` happened `times` times.
  bool WaitFor(const std::string& event, int times = 1) {
    std::unique_lock lock(FLock);
    // Counts every event recorded so far, so a wait that starts after the events returns at once.
    // False means the count was not reached within 10 s.
    return FChanged.wait_for(lock, 10s, [&] { return std::count(FEvents.begin(), FEvents.end(), event) >= times; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(FLock);
    return FEvents;
  }
  THttpRequest LastRequest() {
    std::lock_guard lock(FLock);
    return FLastRequest;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FEvents;
  THttpRequest FLastRequest;
};

THttpServerOptions Options(std::vector<std::pair<std::string, uint16_t>> bindings) {
  THttpServerOptions options;
  options.Bindings = std::move(bindings);
  return options;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer(THttpServerOptions options = {}) {
    // Port 0 lets the kernel pick a free port; `BoundPort` reports which one it chose.
    if (options.Bindings.empty()) options.Bindings = {{"127.0.0.1", 0}};
    FServer = std::make_unique<THttpServer>(options, FHooks);
    FServer->Start();
  }
  uint16_t Port(size_t index = 0) const { return FServer->BoundPort(index); }

  TRecordingHooks FHooks;
  std::unique_ptr<THttpServer> FServer;
};

TEST_F(HttpServerTest, ServesGetWithDecodedPathAndQueryOnEveryBinding) {
  StartServer(Options({{"127.0.0.1", 0}, {"127.0.0.1", 0}}));
  for (size_t binding : {0, 1}) {
    // The path decodes %20 and %2F, so Path becomes "/a b/c/d". In the query, '+' becomes a space,
    // "flag" has an empty value, the empty piece between "&&" is dropped and "=v" gives an empty
    // name, as the expected `QueryParams` shows.
    const TReply reply = Exchange(Port(binding), Get("/a%20b/c%2Fd?x=1&name=h%C3%A9llo+w%26rld&flag&&=v"));
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "hello /a b/c/d");
    EXPECT_EQ(reply.Header("server"), "Orvane/1.0");
    EXPECT_EQ(reply.Header("connection"), "close");
    EXPECT_EQ(reply.Header("content-length"), std::to_string(reply.Body.size()));
    EXPECT_EQ(reply.Header("content-type"), "text/plain");
    // The answer arrives before the server has run its disconnect stage.
    EXPECT_TRUE(FHooks.WaitFor("lease released", int(binding) + 1));
  }
  const THttpRequest request = FHooks.LastRequest();
  EXPECT_EQ(request.Method, "GET");
  EXPECT_EQ(request.Target, "/a%20b/c%2Fd?x=1&name=h%C3%A9llo+w%26rld&flag&&=v");
  EXPECT_EQ(request.Query, "x=1&name=h%C3%A9llo+w%26rld&flag&&=v");
  using TParams = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(request.QueryParams, (TParams{{"x", "1"}, {"name", "h\xC3\xA9llo w&rld"}, {"flag", ""}, {"", "v"}}));
  EXPECT_EQ(request.Headers.Value("host"), "gateway");
  ASSERT_NE(request.Connection, nullptr);
  // Both exchanges run connect, request, disconnect and lease release in that order with nothing
  // interleaved, because the wait for each release comes before the next connection.
  const std::vector<std::string> once = {"connect", "request", "disconnect", "lease released"};
  std::vector<std::string> expected = once;
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(FHooks.Events(), expected);
}

TEST_F(HttpServerTest, PostBodyReachesTheRequestAndContinueIsSentWhenAsked) {
  StartServer();
  FHooks.Request = [](const THttpRequest& request, THttpResponse& response) {
    response.Body = request.Method + ":" + request.Body;
  };
  EXPECT_EQ(Exchange(Port(), Post("/register", "{\"a\":1}")).Body, "POST:{\"a\":1}");

  TClient client(Port());
  // With `Expect: 100-continue` the server must send the interim 100 before reading the body, so
  // the client holds the body back until it has read that line.
  client.Send("POST /x HTTP/1.1\r\nHost: g\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("12345");
  EXPECT_EQ(ParseReply(client.ReadAll()).Body, "POST:12345");
}

TEST_F(HttpServerTest, HeadAnnouncesTheFullLengthWithoutBody) {
  StartServer();
  FHooks.Request = [](const THttpRequest&, THttpResponse& response) { response.Body = std::string(1234, 'x'); };
  TClient client(Port());
  client.Send("HEAD /file HTTP/1.1\r\nHost: g\r\n\r\n");
  const std::string raw = client.ReadAll();
  const TReply reply = ParseReply(raw);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Header("content-length"), "1234");
  EXPECT_EQ(reply.Body, "");
  // The raw reply ends at the head's blank line, so no body bytes followed even though
  // Content-Length says 1234.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n"));
}

TEST_F(HttpServerTest, HeaderStageEditsAreWhatTheRequestSees) {
  StartServer();
  FHooks.Headers = [](THttpRequestHead& head) {
    // The expected result shows that removal matches names regardless of case, dropping both
    // "X-Internal: forged" and "x-INTERNAL: again". The added header goes last, and the two X-Dup
    // lines keep their order.
    head.Headers.Remove("x-internal");
    head.Headers.Add("X-Internal", "1");
  };
  Exchange(Port(),
           "GET / HTTP/1.1\r\nHost: g\r\nX-Internal: forged\r\nX-Dup: a\r\nx-INTERNAL: again\r\nX-Dup: b\r\n\r\n");
  const THttpRequest request = FHooks.LastRequest();
  const auto& items = request.Headers.Items();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "g"}, {"X-Dup", "a"}, {"X-Dup", "b"}, {"X-Internal", "1"}};
  EXPECT_EQ(items, expected);
}

struct TBodyCase {
  const char* Name;
  int64_t Limit;
  std::string Request;
  bool Admitted;
};

TEST_F(HttpServerTest, BodyLimitRefusesWithoutAnswerAndAdmitsExactlyTheLimit) {
  StartServer();
  FHooks.Request = [](const THttpRequest& request, THttpResponse& response) { response.Body = request.Body; };
  const std::string chunkedHead = "POST /b HTTP/1.1\r\nHost: g\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 10 bytes of data in 25 bytes of chunked framing: the framing counts too.
  const std::string chunked10 = "4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n";
  // Chunk sizes are hex. In the sixth case "5f" is 95, so 6 + 95 = 101 data bytes exceed 100 even
  // before framing. The trailer case is 32 framed bytes, which fits within 40.
  const TBodyCase cases[] = {
      {"length at the limit", 10, Post("/b", "0123456789"), true},
      {"length over the limit", 10, Post("/b", "0123456789A"), false},
      {"huge length, no body sent", 10, "POST /b HTTP/1.1\r\nHost: g\r\nContent-Length: 99999999999\r\n\r\n", false},
      {"chunked, framing included, at the limit", 25, chunkedHead + chunked10, true},
      {"chunked, data within but framing over the limit", 24, chunkedHead + chunked10, false},
      {"chunked data outgrowing the limit", 100,
       chunkedHead + "6\r\n012345\r\n5f\r\n" + std::string(95, 'x') + "\r\n0\r\n\r\n", false},
      {"trailers within the limit", 40, chunkedHead + "a\r\n0123456789\r\n0\r\nX-T: 12345\r\n\r\n", true},
  };
  // Only admitted cases may reach `OnRequest`, so at the end the "request" count must equal this
  // tally.
  int admitted = 0;
  for (const TBodyCase& test : cases) {
    FHooks.Limit = test.Limit;
    TClient client(Port());
    client.Send(test.Request);
    const std::string raw = client.ReadAll();
    if (test.Admitted) {
      EXPECT_EQ(ParseReply(raw).Body.size(), 10u) << test.Name;
      ++admitted;
    } else {
      // A refusal sends nothing at all, not even an error status.
      EXPECT_EQ(raw, "") << test.Name;
    }
  }
  EXPECT_EQ(FHooks.Count("request"), admitted);
}

// Sends `filler` again and again until the server ends the connection or `maxBytes` went
// out; returns the bytes sent.
size_t SendUntilClosed(TClient& client, std::string_view filler, size_t maxBytes) {
  // `Send` returns false once the server has closed or reset the connection. `maxBytes` stops the
  // loop against a server that never closes.
  size_t sent = 0;
  while (sent < maxBytes && client.Send(filler)) sent += filler.size();
  return sent;
}

TEST_F(HttpServerTest, EndlessChunkFramingEndsTheConnectionWithoutAnswer) {
  StartServer();
  FHooks.Limit = 1 << 20;  // the line bounds hold far below the body limit
  const std::string head = "POST /getNotice HTTP/1.1\r\nHost: g\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string tinyChunks;
  while (tinyChunks.size() < 4096) tinyChunks += "1\r\na\r\n";
  struct TCase {
    const char* Name;
    int64_t Limit;
    std::string Start, Filler;
  } cases[] = {
      {"endless chunk extension", 1 << 20, "1;", std::string(4096, 'a')},
      {"endless chunk-size line of zeros", 1 << 20, "", std::string(4096, '0')},
      {"endless trailer line", 1 << 20, "0\r\nX-T: ", std::string(4096, 'a')},
      {"tiny chunks whose framing outgrows the limit", 64 * 1024, "", tinyChunks},
  };
  // The first three cases grow a single line forever. The last sends only valid chunks, whose
  // framing passes 64 KiB while their data, about a sixth of it, stays far below.
  constexpr size_t MaxBytes = 64u << 20;
  for (const TCase& test : cases) {
    FHooks.Limit = test.Limit;
    TClient client(Port());
    client.Send(head + test.Start);
    // Reaching `MaxBytes` would mean the server went on reading the endless input.
    EXPECT_LT(SendUntilClosed(client, test.Filler, MaxBytes), MaxBytes) << test.Name;
    EXPECT_EQ(client.ReadAll(), "") << test.Name;
  }
  EXPECT_EQ(FHooks.Count("request"), 0);
}

TEST_F(HttpServerTest, HeadDeadlineClosesATricklingClientWhileOthersAreServed) {
  THttpServerOptions options;
  options.HeadDeadlineMs = 600;
  StartServer(options);
  const std::string head =
      "GET /slow HTTP/1.1\r\nHost: g\r\nX-Padding: 0123456789012345678901234567890123456789\r\n\r\n";
  TClient slow(Port());
  std::atomic<bool> closed = false;
  // One byte every 150 ms: the 84-byte head needs about 12.6 s, far past the 600 ms head deadline,
  // although every single gap is short.
  std::thread trickle([&] {
    for (char c : head) {
      if (closed || !slow.Send(std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(150ms);
    }
  });
  std::atomic<int> served = 0;
  // Completes a fast request every 50 ms while the slow client trickles, showing that the trickler
  // does not block other connections.
  std::thread other([&] {
    while (!closed) {
      if (Exchange(Port(), Get("/fast")).Status == 200) ++served;
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  // Returns once the server drops the slow connection, so its duration measures when the deadline
  // fired.
  const std::string answer = slow.ReadAll();
  const auto waited = std::chrono::steady_clock::now() - started;
  closed = true;
  trickle.join();
  other.join();
  EXPECT_EQ(answer, "");
  // Trickling the whole head takes over 10 s; an idle timer would never fire.
  EXPECT_LT(waited, 5s);
  EXPECT_GE(served, 2);
  EXPECT_EQ(FHooks.LastRequest().Path, "/fast");
}

// A deadline for the whole body, not a stall timer that every byte re-arms.
TEST_F(HttpServerTest, BodyMustArriveWithinItsDeadlineHoweverItTrickles) {
  THttpServerOptions options;
  options.BodyDeadlineMs = 400;
  options.BodyMsPer8KiB = 200;  // 16 KiB announced: 800 ms in all
  StartServer(options);
  FHooks.Limit = 16384;
  const std::string head = "POST /b HTTP/1.1\r\nHost: g\r\nContent-Length: 16384\r\n\r\n";
  // Both a fully stalled body and one fed a byte every 50 ms must be cut off. The trickle would
  // re-arm a per-byte stall timer forever.
  for (const bool trickle : {false, true}) {
    TClient client(Port());
    client.Send(head + "abc");
    std::atomic<bool> done = false;
    std::thread sender([&] {
      while (trickle && !done && client.Send("x")) std::this_thread::sleep_for(50ms);
    });
    const auto started = std::chrono::steady_clock::now();
    const std::string answer = client.ReadAll();
    const auto waited = std::chrono::steady_clock::now() - started;
    done = true;
    sender.join();
    EXPECT_EQ(answer, "") << (trickle ? "trickling" : "stalled");
    // 16384 bytes are two 8 KiB units, so 400 + 2 × 200 = 800 ms; 700 ms leaves slack below that.
    EXPECT_GE(waited, 700ms) << (trickle ? "trickling" : "stalled");
    EXPECT_LT(waited, 5s) << (trickle ? "trickling" : "stalled");
  }
  EXPECT_EQ(FHooks.Count("request"), 0);
  // The whole body sent at once within the allowance is served normally.
  TClient prompt(Port());
  prompt.Send(head + std::string(16384, 'x'));
  EXPECT_EQ(ParseReply(prompt.ReadAll()).Status, 200);
}

// Under a connection storm a connection is handed over only once its request has started
// to arrive: a silent client is not admitted meanwhile, a speaking one is served at once.
// When the storm is over, connections are admitted as soon as they are established again.
TEST_F(HttpServerTest, ConnectionStormDefersSilentClientsUntilTheySpeak) {
  THttpServerOptions options;
  options.DeferAcceptAbovePerSecond = 40;
  StartServer(options);
  // Polls the connect count for up to 400 ms and returns whether it reached `count`.
  const auto connectedSoon = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + 400ms;
    while (FHooks.Count("connect") < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return FHooks.Count("connect") >= count;
  };
  // 700 ms of back-to-back exchanges drive the connection rate above `DeferAcceptAbovePerSecond`,
  // so admission is deferred afterwards.
  for (const auto stormEnd = std::chrono::steady_clock::now() + 700ms; std::chrono::steady_clock::now() < stormEnd;)
    ASSERT_EQ(Exchange(Port(), Get("/storm")).Status, 200);

  const int connected = FHooks.Count("connect");
  TClient silent(Port());
  // This client connects after the silent one yet is served, so only silent connections are held
  // back.
  EXPECT_EQ(Exchange(Port(), Get("/speaks")).Status, 200);
  // Within 400 ms only the /speaks connect may be added; a second one would be the silent client.
  EXPECT_FALSE(connectedSoon(connected + 2)) << "a silent client was admitted during the storm";
  // Once the silent client sends its request, it is admitted and served.
  ASSERT_TRUE(silent.Send(Get("/late")));
  EXPECT_EQ(ParseReply(silent.ReadAll()).Status, 200);

  // Two calm windows: the first still counts the storm, the second turns deferring off.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Exchange(Port(), Get("/calm")).Status, 200);
  }
  const int calm = FHooks.Count("connect");
  TClient quiet(Port());
  // After the calm windows, a client that says nothing is still handed to `OnConnect` within 400
  // ms.
  EXPECT_TRUE(connectedSoon(calm + 1)) << "a silent client waited although the storm was over";
}

TEST_F(HttpServerTest, RefusedConnectionIsClosedAtOnceWithoutAnswer) {
  StartServer();
  // Refusing in `OnConnect` closes the socket at once. The callback also checks that the peer
  // fields are filled in before it runs.
  FHooks.Connect = [](THttpConnection& connection) {
    EXPECT_EQ(connection.PeerIP, "127.0.0.1");
    EXPECT_NE(connection.PeerPort, 0);
    return false;
  };
  TClient client(Port());
  EXPECT_EQ(client.ReadAll(), "");
  EXPECT_TRUE(FHooks.WaitFor("lease released"));
  // No "request" appears between connect and disconnect, so the handler never ran.
  EXPECT_EQ(FHooks.Events(), (std::vector<std::string>{"connect", "disconnect", "lease released"}));
}

TEST_F(HttpServerTest, MaxConnectionsHoldsFurtherConnectionsBack) {
  THttpServerOptions options;
  options.MaxConnections = 2;
  StartServer(options);
  std::mutex lock;
  std::condition_variable changed;
  int permits = 0;
  // Each handler blocks until a permit is free, keeping its connection slot taken.
  FHooks.Request = [&](const THttpRequest&, THttpResponse& response) {
    std::unique_lock held(lock);
    changed.wait(held, [&] { return permits > 0; });
    --permits;
    response.Body = "done";
  };
  const auto release = [&](int count) {
    std::lock_guard held(lock);
    permits += count;
    changed.notify_all();
  };
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TClient>(Port()));
    clients.back()->Send(Get("/hold"));
  }
  // Two running requests fill `MaxConnections`; the extra sleep gives the third connection time to
  // be admitted wrongly.
  ASSERT_TRUE(FHooks.WaitFor("request", 2));
  std::this_thread::sleep_for(300ms);
  // The third client is connected at the TCP level but not yet handed to `OnConnect`.
  EXPECT_EQ(FHooks.Count("connect"), 2);
  EXPECT_EQ(FServer->OpenConnections(), 2);

  // One permit finishes one request and frees a slot for the held third connection.
  release(1);
  ASSERT_TRUE(FHooks.WaitFor("request", 3));
  EXPECT_EQ(FHooks.Count("connect"), 3);
  release(2);
  int answered = 0;
  for (auto& client : clients) answered += ParseReply(client->ReadAll()).Body == "done";
  EXPECT_EQ(answered, 3);
}

TEST_F(HttpServerTest, ReservedSlotsServeTheOwnersPeerWhileOthersHoldEveryOtherSlot) {
  THttpServerOptions options;
  options.MaxConnections = 6;
  options.ReservedSlots = 2;
  options.ReservedPeer = [](const std::string& peer) { return peer == "127.0.0.1"; };
  StartServer(options);
  TGate release;
  FHooks.Request = [&](const THttpRequest& request, THttpResponse& response) {
    if (request.Path == "/hold") release.Wait();
    response.Body = "done";
  };
  std::vector<std::unique_ptr<TClient>> seats;
  // Four seats take four of the six slots, leaving only the two reserved ones. Two seats share one
  // address, and both are admitted.
  for (const char* seat : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    seats.push_back(std::make_unique<TClient>(Port(), seat));
    seats.back()->Send(Get("/hold"));
  }
  ASSERT_TRUE(FHooks.WaitFor("request", 4));
  // One more seat finds only reserved slots free: closed before any hook runs.
  TClient extra(Port(), "127.0.0.5");
  extra.Send(Get("/hold"));
  EXPECT_EQ(extra.ReadAll(), "");
  EXPECT_EQ(FHooks.Count("connect"), 4);

  // Both reserved slots serve the gateway PC at once, without waiting for a seat.
  TClient first(Port());
  // The head lacks its final blank line, so this connection keeps one reserved slot busy while the
  // other reserved slot serves /health.
  first.Send("GET /local HTTP/1.1\r\nHost: g\r\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(Port(), Get("/health")).Body, "done");
  // /health must not wait for any held seat; 2 s bounds that.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Completing the head lets the first reserved connection be answered too.
  first.Send("\r\n");
  EXPECT_EQ(ParseReply(first.ReadAll()).Body, "done");

  release.Open();
  for (auto& seat : seats) EXPECT_EQ(ParseReply(seat->ReadAll()).Body, "done");
  // Once every seat has finished, a slot is free again for a new request.
  EXPECT_EQ(Exchange(Port(), Get("/after")).Body, "done");
}

TEST_F(HttpServerTest, ThreadsOfABurstRetireOnceIdleAndTheNextBurstIsServed) {
  THttpServerOptions options;
  options.IdleThreadRetireMs = 200;
  StartServer(options);
  auto gate = std::make_shared<TGate>();
  // Copies the shared pointer first, so the test reassigning `gate` cannot destroy a `TGate` that
  // this handler still waits on.
  FHooks.Request = [&gate](const THttpRequest&, THttpResponse& response) {
    std::shared_ptr<TGate>(gate)->Wait();
    response.Body = "done";
  };
  // Runs `size` requests at the same time. Each blocks until the gate opens, so the pool must hold
  // at least `size` threads at once.
  const auto burst = [&](int size, int requestsBefore) {
    std::vector<std::unique_ptr<TClient>> clients;
    for (int i = 0; i < size; ++i) {
      clients.push_back(std::make_unique<TClient>(Port()));
      clients.back()->Send(Get("/hold"));
    }
    EXPECT_TRUE(FHooks.WaitFor("request", requestsBefore + size));
    EXPECT_GE(FServer->PoolThreads(), size);
    gate->Open();
    int answered = 0;
    for (auto& client : clients) answered += ParseReply(client->ReadAll()).Body == "done";
    EXPECT_EQ(answered, size);
  };
  burst(40, 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (FServer->PoolThreads() > 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_LE(FServer->PoolThreads(), 8);
  // A new closed gate is needed, since an opened gate stays open for good.
  gate = std::make_shared<TGate>();
  // The second burst counts on from the 40 requests already recorded.
  burst(20, 40);
}

TEST_F(HttpServerTest, ExceptionFromTheRequestAnswers500WithItsText) {
  StartServer();
  FHooks.Request = [](const THttpRequest&, THttpResponse& response) {
    response.Headers.Add("X-Lost", "1");
    // Non-ASCII text must come through unchanged in the 500 body.
    throw EOrvane("请求体不是有效的 UTF-8 文本");
  };
  const TReply reply = Exchange(Port(), Get("/boom"));
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Header("content-type"), "text/plain; charset=utf-8");
  // Headers the handler added before throwing are discarded.
  EXPECT_EQ(reply.Headers.count("x-lost"), 0u);
  EXPECT_EQ(reply.Body, "请求体不是有效的 UTF-8 文本");
}

TEST_F(HttpServerTest, FileBodyIsStreamedAndAMissingFileIs404) {
  TTempDir dir;
  // An odd length over 3 MiB, filled with random bytes from a fixed seed; zero bytes are included,
  // so the body is not text.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = char(random());
  const auto file = dir.Write("package.zip", content);
  StartServer();
  FHooks.Request = [&](const THttpRequest& request, THttpResponse& response) {
    response.Headers.Add("Content-Type", "application/zip");
    // `BodyFile` names a file to stream in place of `Body`; pointing it at a missing file gives
    // 404.
    response.BodyFile = request.Path == "/missing" ? dir / "missing.zip" : file;
  };
  const TReply reply = Exchange(Port(), Get("/package"));
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Header("content-length"), std::to_string(content.size()));
  // `EXPECT_TRUE` instead of `EXPECT_EQ` keeps a failure from printing 3 MiB twice.
  EXPECT_TRUE(reply.Body == content);

  const TReply head = Exchange(Port(), "HEAD /package HTTP/1.1\r\nHost: g\r\n\r\n");
  EXPECT_EQ(head.Header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(head.Body, "");

  const TReply missing = Exchange(Port(), Get("/missing"));
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Header("content-type"), "text/plain; charset=utf-8");
}

// The handler waits like a long-poll does and notes when the peer has gone: either polling
// Connected, or asleep until the server's peer watch tells it.
void WaitWhileConnected(TRecordingHooks& hooks, bool watched) {
  // `hooks` is captured by reference, so it must outlive the server's calls to this handler; the
  // fixture owns both.
  hooks.Request = [&hooks, watched](const THttpRequest& request, THttpResponse& response) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    if (watched) {
      TWakeEvent gone;
      // A null handle from `WatchPeerGone` is noted as "no watch" instead of "waiting".
      const std::shared_ptr<void> watch = request.WatchPeerGone([&gone] { gone.Set(); });
      hooks.Note(watch ? "waiting" : "no watch");
      // Counts as gone only if the event fired within 30 s and `Connected()` then reports false.
      hooks.Note(gone.Wait(30000) && !request.Connected() ? "gone" : "still connected");
    } else {
      bool noted = false;
      // Polls every 10 ms for up to 30 s, noting "waiting" once, on the first pass.
      while (request.Connected() && std::chrono::steady_clock::now() < until) {
        if (!noted) hooks.Note("waiting"), noted = true;
        std::this_thread::sleep_for(10ms);
      }
      hooks.Note(request.Connected() ? "still connected" : "gone");
    }
    response.Body = "late";
  };
}

class HttpServerPeerGoneTest : public HttpServerTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(PolledOrWatched, HttpServerPeerGoneTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Watched" : "Polled"; });

TEST_P(HttpServerPeerGoneTest, NoticedSoonAfterThePeerCloses) {
  StartServer();
  WaitWhileConnected(FHooks, GetParam());
  // The first pass ends with a FIN and the second with a RST. Counts add up over both passes,
  // hence `reset ? 2 : 1`.
  for (bool reset : {false, true}) {
    TClient client(Port());
    // Bytes after the request must neither end the wait nor be mistaken for a close.
    client.Send(Get("/waitNotice") + "EXTRA");
    ASSERT_TRUE(FHooks.WaitFor("waiting", reset ? 2 : 1));
    std::this_thread::sleep_for(100ms);
    // More bytes sent mid-wait must not count as the peer leaving; the next check expects no new
    // "gone" yet.
    client.Send("MORE");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(FHooks.Count("gone"), reset ? 1 : 0);
    reset ? client.Reset() : client.Close();
    EXPECT_TRUE(FHooks.WaitFor("gone", reset ? 2 : 1)) << (reset ? "reset" : "close");
  }
  EXPECT_EQ(FHooks.Count("still connected"), 0);
}

TEST_P(HttpServerPeerGoneTest, StopReleasesAWaitingHandler) {
  StartServer();
  WaitWhileConnected(FHooks, GetParam());
  TClient client(Port());
  client.Send(Get("/waitNotice"));
  ASSERT_TRUE(FHooks.WaitFor("waiting"));
  // `Stop` must not return before the waiting handler has ended and its lease is released, since
  // the counts are checked without any wait.
  FServer->Stop();
  EXPECT_EQ(FHooks.Count("gone"), 1);
  EXPECT_EQ(FHooks.Count("lease released"), 1);
  EXPECT_EQ(FServer->OpenConnections(), 0);
  // Calling `Stop` a second time must return normally.
  FServer->Stop();
  // The server closes the client rather than leaving it open until the 10 s read timeout.
  EXPECT_EQ(client.ReadAll().find("<timeout>"), std::string::npos);
}

TEST_F(HttpServerTest, PeerWatchEndsWithItsHandle) {
  StartServer();
  std::atomic<int> calls{0};
  FHooks.Request = [&](const THttpRequest& request, THttpResponse& response) {
    // Dropping the handle at once must cancel the watch, so the later client close triggers no
    // call.
    request.WatchPeerGone([&calls] { ++calls; }).reset();  // given up at once
    response.Body = "done";
  };
  TClient client(Port());
  client.Send(Get("/quick"));
  EXPECT_EQ(ParseReply(client.ReadAll()).Body, "done");
  client.Close();
  ASSERT_TRUE(FHooks.WaitFor("lease released"));
  // An extra 100 ms after the lease release gives any late callback time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndNeverReachTheHandler) {
  StartServer();
  // Each of these gets 400: no HTTP version, a header line without a colon, a space in a name, a
  // 20 KiB header, a non-numeric length, two conflicting lengths, a non-hex chunk size, a head of
  // binary bytes, no Host, and unsupported transfer codings.
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: g\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: g\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: g\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: g\r\nContent-Length: 12x\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: g\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST / HTTP/1.1\r\nHost: g\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
      std::string("\x00\xff\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 17),
      "GET / HTTP/1.1\r\nX-No-Host: 1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: g\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: g\r\nTransfer-Encoding: gzip\r\n\r\nabc",
  };
  for (const std::string& request : cases) EXPECT_EQ(Exchange(Port(), request).Status, 400) << request.substr(0, 40);
  EXPECT_EQ(FHooks.Count("request"), 0);
  // The server goes on serving after every malformed request.
  EXPECT_EQ(Exchange(Port(), Get("/after")).Status, 200);
}

TEST_F(HttpServerTest, BindConflictNamesBindAndTheSystemText) {
  StartServer();
  uint16_t freePort;
  {
    // A throwaway server finds a free port, and the port is released again when it goes out of
    // scope.
    THttpServer probe(Options({{"127.0.0.1", 0}}), FHooks);
    probe.Start();
    freePort = probe.BoundPort();
  }
  // The first binding succeeds and the second clashes with the running server, so `Start` must
  // throw after binding only part of its list.
  THttpServer second(Options({{"127.0.0.1", freePort}, {"127.0.0.1", Port()}}), FHooks);
  try {
    second.Start();
    FAIL() << "a port in use was bound";
  } catch (const EHttpServerError& e) {
    // The message names "bind", the address and port, and the system's text for the error.
    EXPECT_EQ(std::string(e.what()), "bind 127.0.0.1:" + std::to_string(Port()) + ": Address already in use");
  }
  // The binding that had succeeded was given up again.
  THttpServer third(Options({{"127.0.0.1", freePort}}), FHooks);
  EXPECT_NO_THROW(third.Start());
}

}  // namespace
