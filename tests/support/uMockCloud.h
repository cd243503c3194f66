#pragma once
// A mock of the operator's cloud for integration and end-to-end tests, and the server under
// the development cloud (apps/orvane_devcloud_main.cpp): real HTTPS on a loopback address
// (by default 127.0.0.1 with the test CA's server certificate from tests/fixtures), one
// thread per connection, one request per connection ("Connection: close").
//
// Answers are scripted per path (the request target without its query):
//   1. queued answers for the path, consumed in order, come first;
//   2. then the path's handler or canned answer;
//   3. otherwise 404 "not found".
// Every request that arrives complete is recorded, answered or not. All methods are
// thread-safe; the destructor stops the server and waits for every connection thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/uHttpServer.h"

struct TMockRequest {
  std::string Method;
  std::string Target;    // as sent, with the query
  std::string Path;      // the target up to "?"
  THttpHeaders Headers;  // in arrival order, duplicates kept
  std::string Body;
  std::chrono::system_clock::time_point Time;  // when the request was complete
};

struct TMockAnswer {
  int Status = 200;
  std::string Body{};
  // Sent in this order after the status line; the mock adds Content-Length (or
  // Transfer-Encoding: chunked) and Connection: close itself.
  std::vector<std::pair<std::string, std::string>> Headers{};
  uint32_t DelayMs = 0;                      // wait this long before answering (Stop cuts the wait short)
  bool Chunked = false;                      // chunked transfer coding, in pieces of 16 KiB at most
  uint64_t FillBytes = 0;                    // that many 'x' bytes after Body, streamed, never held in memory
  std::optional<uint64_t> DeclaredLength{};  // announce this Content-Length instead of the real one
  uint32_t HoldMs = 0;                       // keep the connection open this long after the answer (Stop cuts it short)
  std::filesystem::path File{};              // this file's content after Body and the fill, streamed
};

using TMockHandler = std::function<TMockAnswer(const TMockRequest&)>;
// Told of every answered request, on the connection's thread, before the answer is sent.
using TMockObserver = std::function<void(const TMockRequest&, const TMockAnswer&)>;

// Where the mock listens and which certificate it shows.
struct TMockCloudOptions {
  std::string Address = "127.0.0.1";  // a loopback address
  uint16_t Port = 0;                  // 0 = a free port
  // PEM files of the server certificate (chain) and its key; both empty = the test
  // fixtures' certificate for 127.0.0.1, ::1 and localhost.
  std::filesystem::path CertificateChainFile{};
  std::filesystem::path PrivateKeyFile{};
};

class TMockCloud {
 public:
  // Listens on 127.0.0.1:`port` (0 = a free port). Raises std::exception when the port
  // cannot be bound.
  explicit TMockCloud(uint16_t port = 0);
  // Listens as `options` say. Raises std::exception when the address cannot be bound or
  // the certificate files cannot be loaded.
  explicit TMockCloud(const TMockCloudOptions& options);
  ~TMockCloud();  // Stop
  TMockCloud(const TMockCloud&) = delete;
  TMockCloud& operator=(const TMockCloud&) = delete;

  // Closes the listener and every open connection and waits for their threads. Idempotent.
  void Stop();

  uint16_t Port() const { return FPort; }
  std::string Url() const;  // "https://<address>:<port>"
  // The test CA that signed the server certificate: pass it as the client's extra CA.
  static std::filesystem::path CaFile();

  void SetHandler(const std::string& path, TMockHandler handler);
  void SetAnswer(const std::string& path, TMockAnswer answer);
  void QueueAnswer(const std::string& path, TMockAnswer answer);
  // Replaces the observer (an empty function removes it).
  void SetObserver(TMockObserver observer);
  // Forgets every handler, canned and queued answer (recorded requests stay).
  void ClearScript();

  std::vector<TMockRequest> Requests() const;
  std::vector<TMockRequest> RequestsTo(std::string_view path) const;
  size_t RequestCount() const;
  void ClearRequests();
  // Waits until at least `count` requests (to `path` when given) were recorded, or
  // `timeout` passed; true when they were.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout, std::string_view path = {}) const;

 private:
  struct TConnection;
  struct TNet;

  void AcceptLoop();
  void ServeConnection(TConnection& connection);
  TMockAnswer ChooseAnswer(const TMockRequest& request);
  void Record(const TMockRequest& request);
  void Observe(const TMockRequest& request, const TMockAnswer& answer);
  // Waits `ms` unless Stop comes first; false when stopping.
  bool Pause(uint32_t ms);
  void ReapFinishedConnections();
  size_t CountLocked(std::string_view path) const;

  std::unique_ptr<TNet> FNet;
  std::string FAddress;
  uint16_t FPort = 0;

  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  bool FStopping = false;
  std::map<std::string, TMockHandler, std::less<>> FHandlers;
  std::map<std::string, std::deque<TMockAnswer>, std::less<>> FQueues;
  TMockObserver FObserver;
  std::vector<TMockRequest> FRequests;
  std::vector<std::unique_ptr<TConnection>> FConnections;
};
