#pragma once
// The LAN HTTP server: one listener per binding, at most MaxConnections connections (the
// listen queue has the same size), each connection handled start to end by one thread
// from a pool that grows up to MaxConnections and reuses idle threads. Keep-alive is off:
// every answer closes its connection. The owner plugs in hooks for admission (connect,
// disconnect), the header stage, the body limit and the request itself.
//
// Robustness: a request head must arrive completely within HeadDeadlineMs of the
// connection's acceptance (a deadline, not an idle timer); the body must arrive completely
// within its own deadline, counted from the end of the head (BodyDeadlineMs, plus
// BodyMsPer8KiB for every 8 KiB announced, or of the body limit when no length is
// announced); an answer the peer stops reading for WriteStallMs is dropped; malformed HTTP
// (bad request line, header or chunk, a head over 16 KiB, an HTTP/1.1 request without
// Host, a transfer coding other than a final "chunked") is answered 400 "Bad Request"; a
// body announced or growing over the limit, its chunk framing included, ends the
// connection without an answer, and so does a late body.
//
// Thread safety: Start and Stop are called by the owner's thread; hooks run on connection
// threads, concurrently.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/uErrors.h"

ORVANE_DECLARE_EXCEPTION(EHttpServerError, EOrvane);

// Header list that keeps order and duplicates; names compare without regard to case.
class THttpHeaders {
 public:
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);                // replaces every occurrence
  void Remove(std::string_view name);                           // removes every occurrence
  std::optional<std::string> Get(std::string_view name) const;  // first occurrence
  std::string Value(std::string_view name) const { return Get(name).value_or(""); }
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& Items() const { return FItems; }

 private:
  std::vector<std::pair<std::string, std::string>> FItems;
};

// One accepted connection as the hooks see it.
struct THttpConnection {
  std::string PeerIP;  // remote address as text, as the socket reports it
  uint16_t PeerPort = 0;
  std::string LocalIP;
  uint16_t LocalPort = 0;
  // Anything the owner attaches at connect time (an admission lease); released after the
  // disconnect hook ran.
  std::shared_ptr<void> Lease;
};

// The request head, before the body is read.
struct THttpRequestHead {
  std::string Method;  // as sent (upper case for well-formed clients)
  std::string Target;  // the raw request target
  THttpHeaders Headers;
  int64_t ContentLength = -1;  // -1 when absent or invalid
  bool Chunked = false;
};

struct THttpRequest {
  std::string Method;
  std::string Target;
  std::string Path;                                              // percent-decoded document path without the query
  std::string Query;                                             // raw query text without "?"
  std::vector<std::pair<std::string, std::string>> QueryParams;  // decoded, in order
  THttpHeaders Headers;
  std::string Body;  // the admitted body (never more than the limit)
  const THttpConnection* Connection = nullptr;
  // True while the peer is still connected: a peer that sent FIN or RST is noticed at
  // once, even with unread bytes pending, and nothing is read. False once the server
  // stops. Cheap enough to call every 250 ms from a long-poll; valid during OnRequest.
  std::function<bool()> Connected;
  // Calls `onGone` (once, on another thread) as soon as the peer is gone or the server
  // stops, until the returned handle is destroyed, which must happen before OnRequest
  // returns. Null when the connection cannot be watched: then poll Connected instead.
  // For requests that wait long, so that they need no timer to notice a vanished client.
  std::function<std::shared_ptr<void>(std::function<void()> onGone)> WatchPeerGone;
};

struct THttpResponse {
  int Status = 200;
  THttpHeaders Headers;  // Content-Length and Connection are set by the server
  std::string Body;
  // When set, the body is streamed from this file instead of Body (never held in memory).
  // A path that is not a readable regular file answers 404 "Not Found" (plain text).
  std::optional<std::filesystem::path> BodyFile;
};

class THttpHooks {
 public:
  virtual ~THttpHooks() = default;
  // Admission. Return false (or throw) to close the connection at once without an answer.
  virtual bool OnConnect(THttpConnection& connection) {
    (void)connection;
    return true;
  }
  // After the connection closed; runs for every connection that OnConnect saw, admitted
  // or not. The Lease is released right after it.
  virtual void OnDisconnect(THttpConnection& connection) { (void)connection; }
  // The header stage: may remove or add request headers before the body is read.
  virtual void OnHeaders(const THttpConnection& connection, THttpRequestHead& head) { (void)connection, (void)head; }
  // The largest body admitted for this request, in bytes. A Content-Length over it, or a
  // chunked body growing over it, ends the connection without an answer; so does an
  // exception from this hook or from OnHeaders.
  virtual int64_t BodyLimit(const THttpConnection& connection, const THttpRequestHead& head) = 0;
  // Fills the response. An exception answers 500 with the exception text as a plain body
  // ("text/plain; charset=utf-8"). Content-Length, Connection ("close") and Server are set
  // by the server; a HEAD request gets the headers of the full answer without its body.
  virtual void OnRequest(const THttpRequest& request, THttpResponse& response) = 0;
};

struct THttpServerOptions {
  std::vector<std::pair<std::string, uint16_t>> Bindings;  // address, port (0 = any free port)
  int MaxConnections = 512;                                // also the listen queue
  // Slots, counted inside MaxConnections, that only peers for which ReservedPeer (given
  // the peer address as the socket reports it) is true may take: a connection from any
  // other peer that finds only those free is closed at once, before any hook runs. So the
  // owner's own programs get in while the LAN holds every other slot.
  int ReservedSlots = 0;
  std::function<bool(const std::string& peerIP)> ReservedPeer;
  std::string ServerName = "Orvane/1.0";
  uint32_t HeadDeadlineMs = 10000;
  uint32_t BodyDeadlineMs = 10000;
  uint32_t BodyMsPer8KiB = 1000;
  uint32_t WriteStallMs = 10000;         // the longest a response write may make no progress
  size_t ThreadStackBytes = 256 * 1024;  // stack of every connection thread
  // An idle pool thread beyond the few kept waiting in accept ends after this long unneeded.
  uint32_t IdleThreadRetireMs = 60000;
  // A connection storm: while a listener accepts more than this many connections a
  // second, it hands a connection to a pool thread only once the request has started to
  // arrive (a silent client about a second later), so no thread is woken first for a
  // client that has not spoken yet; once the rate falls below half, every connection is
  // handed over, and so admitted, as soon as it is established again. 0: never.
  int DeferAcceptAbovePerSecond = 5000;
};

class THttpServer {
 public:
  THttpServer(THttpServerOptions options, THttpHooks& hooks);
  ~THttpServer();  // Stop
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds every binding and starts accepting. A bind failure raises EHttpServerError whose
  // message contains "bind" and the system's text (for example "Address already in use");
  // nothing stays bound then.
  void Start();
  // Stops accepting, closes open connections and waits for every handler to return.
  void Stop();
  // Port actually bound by binding `index` (useful with port 0).
  uint16_t BoundPort(size_t index = 0) const;
  // Connections currently open (accepted and not yet closed).
  int OpenConnections() const;
  // Threads in the connection pool (serving, accepting or idle).
  int PoolThreads() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};
