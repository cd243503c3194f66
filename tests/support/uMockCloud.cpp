/*
 * A TLS HTTP/1.1 test server. One accept thread takes connections and gives each its own thread,
 * which handshakes, reads one request, records it, picks an answer, writes it and closes. Answers
 * come first from a per-path queue, then from a per-path handler, else a 404; a handler that
 * throws yields a 500 carrying the exception text. FLock guards the recorded requests, scripts,
 * observer, connection list and stopping flag, and FChanged wakes request waiters and pending
 * pauses when a request arrives or Stop begins.
 */
#include "tests/support/uMockCloud.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Body, fill and file bytes are written in pieces of this size; in chunked mode each piece becomes
// one chunk.
constexpr size_t kPieceBytes = 16 * 1024;
// A request with a larger body fails to parse, and the connection closes without any answer.
constexpr uint64_t kRequestBodyLimit = 64ull * 1024 * 1024;

// ORVANE_TEST_FIXTURES must be defined at build time as the fixture directory.
std::filesystem::path FixtureFile(const char* name) { return std::filesystem::path(ORVANE_TEST_FIXTURES) / name; }

std::string AnswerHead(const TMockAnswer& answer, uint64_t bodyBytes) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.Status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(answer.Status))) + "\r\n";
  for (const auto& [name, value] : answer.Headers) head += name + ": " + value + "\r\n";
  // Content-Length takes DeclaredLength when it is set, so a test can declare, say, 100 bytes
  // while only 40 are sent.
  if (answer.Chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else
    head += "Content-Length: " + std::to_string(answer.DeclaredLength.value_or(bodyBytes)) + "\r\n";
  // Each connection serves exactly one request, so every answer says so.
  head += "Connection: close\r\n\r\n";
  return head;
}

// Both certificate paths stay empty, which makes the constructor use the fixture certificate and
// key.
TMockCloudOptions FixtureOptions(uint16_t port) {
  TMockCloudOptions options;
  options.Port = port;
  return options;
}

TMockAnswer NotFound() {
  TMockAnswer answer;
  answer.Status = 404;
  answer.Body = "not found";
  return answer;
}

}  // namespace

struct TMockCloud::TNet {
  asio::io_context Io;
  asio::ssl::context Tls{asio::ssl::context::tls_server};
  tcp::acceptor Acceptor{Io};
  std::thread AcceptThread;
};

struct TMockCloud::TConnection {
  TConnection(tcp::socket socket, asio::ssl::context& tls) : Stream(std::move(socket), tls) {}
  asio::ssl::stream<tcp::socket> Stream;
  std::thread Thread;
  std::atomic<bool> Done{false};
};

TMockCloud::TMockCloud(uint16_t port) : TMockCloud(FixtureOptions(port)) {}

TMockCloud::TMockCloud(const TMockCloudOptions& options) : FNet(std::make_unique<TNet>()), FAddress(options.Address) {
  // Fixture files are used only when both paths are empty; setting just one leaves the other path
  // empty.
  const bool fixture = options.CertificateChainFile.empty() && options.PrivateKeyFile.empty();
  const std::filesystem::path chain = fixture ? FixtureFile("cloud-cert.pem") : options.CertificateChainFile;
  const std::filesystem::path key = fixture ? FixtureFile("cloud-key.pem") : options.PrivateKeyFile;
  FNet->Tls.use_certificate_chain_file(chain.string());
  FNet->Tls.use_private_key_file(key.string(), asio::ssl::context::pem);
  const tcp::endpoint endpoint(asio::ip::make_address(options.Address), options.Port);
  FNet->Acceptor.open(endpoint.protocol());
  FNet->Acceptor.set_option(tcp::acceptor::reuse_address(true));
  FNet->Acceptor.bind(endpoint);
  FNet->Acceptor.listen(asio::socket_base::max_listen_connections);
  // Port 0 binds any free port; FPort keeps the one actually bound, which Url reports.
  FPort = FNet->Acceptor.local_endpoint().port();
  FNet->AcceptThread = std::thread([this] { AcceptLoop(); });
}

TMockCloud::~TMockCloud() { Stop(); }

void TMockCloud::Stop() {
  {
    std::lock_guard lock(FLock);
    if (FStopping) return;
    FStopping = true;
  }
  // Wakes any connection waiting in Pause so it sees FStopping and gives up.
  FChanged.notify_all();
  // Shutting a socket down wakes the thread blocked on it; closing it from here would not.
  ::shutdown(FNet->Acceptor.native_handle(), SHUT_RDWR);
  if (FNet->AcceptThread.joinable()) FNet->AcceptThread.join();
  // Connections are taken out under the lock but joined after releasing it, because their threads
  // take FLock themselves in Record, ChooseAnswer and Pause.
  std::vector<std::unique_ptr<TConnection>> connections;
  {
    std::lock_guard lock(FLock);
    for (auto& c : FConnections) ::shutdown(c->Stream.lowest_layer().native_handle(), SHUT_RDWR);
    connections.swap(FConnections);
  }
  for (auto& c : connections) c->Thread.join();
  boost::system::error_code ignored;
  // The acceptor is closed only after its thread has ended.
  FNet->Acceptor.close(ignored);
}

std::string TMockCloud::Url() const {
  const bool v6 = FAddress.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + FAddress + "]" : FAddress) + ":" + std::to_string(FPort);
}

std::filesystem::path TMockCloud::CaFile() { return FixtureFile("test-ca.pem"); }

void TMockCloud::AcceptLoop() {
  for (;;) {
    tcp::socket socket(FNet->Io);
    boost::system::error_code error;
    FNet->Acceptor.accept(socket, error);
    std::lock_guard lock(FLock);
    // A connection accepted while stopping is dropped with the socket going out of scope; other
    // accept errors just retry.
    if (FStopping) return;
    if (error) continue;
    // The head and the body go out in separate writes; without this the body waits for the
    // client's delayed acknowledgement of the head.
    socket.set_option(tcp::no_delay(true), error);
    // Finished connections are reaped before each new one is added, so the list stays short.
    ReapFinishedConnections();
    auto connection = std::make_unique<TConnection>(std::move(socket), FNet->Tls);
    TConnection& c = *connection;
    FConnections.push_back(std::move(connection));
    // The thread holds a reference to the TConnection; the unique_ptr keeps its address fixed when
    // the vector grows.
    c.Thread = std::thread([this, &c] {
      ServeConnection(c);
      c.Done = true;
    });
  }
}

// Called under FLock. A finished connection's socket is closed only here, after its
// thread ended, so Stop never shuts down a descriptor that was already reused.
void TMockCloud::ReapFinishedConnections() {
  // Finished connections move to the back in order; their joins are quick because Done is set as
  // the thread's last step.
  auto finished =
      std::stable_partition(FConnections.begin(), FConnections.end(), [](const auto& c) { return !c->Done; });
  for (auto it = finished; it != FConnections.end(); ++it) (*it)->Thread.join();
  FConnections.erase(finished, FConnections.end());
}

void TMockCloud::ServeConnection(TConnection& connection) {
  auto& stream = connection.Stream;
  boost::system::error_code error;
  stream.handshake(asio::ssl::stream_base::server, error);
  if (error) return;

  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kRequestBodyLimit);
  http::read(stream, buffer, parser, error);
  if (error) return;
  const auto& message = parser.get();

  TMockRequest request;
  request.Method = std::string(message.method_string());
  request.Target = std::string(message.target());
  // Queues and handlers are keyed by path without the query: "/Game/x?a=1" gives "/Game/x".
  request.Path = request.Target.substr(0, request.Target.find('?'));
  for (const auto& field : message) request.Headers.Add(std::string(field.name_string()), std::string(field.value()));
  request.Body = message.body();
  request.Time = std::chrono::system_clock::now();
  // Recorded before the answer is chosen, so WaitForRequests sees the request even while a handler
  // is still running.
  Record(request);

  const TMockAnswer answer = ChooseAnswer(request);
  Observe(request, answer);
  // A false Pause means Stop has begun, and nothing is written.
  if (!Pause(answer.DelayMs)) return;

  std::ifstream file;
  uint64_t fileBytes = 0;
  if (!answer.File.empty()) {
    std::error_code sizeError;
    fileBytes = std::filesystem::file_size(answer.File, sizeError);
    file.open(answer.File, std::ios::binary);
    // A missing or unreadable file ends the connection before any head is sent.
    if (sizeError || !file) return;
  }
  // A 10-byte body with FillBytes 20000 and no file gives 20010, written as pieces of 10, 16384
  // and 3616.
  const uint64_t bodyBytes = answer.Body.size() + answer.FillBytes + fileBytes;
  asio::write(stream, asio::buffer(AnswerHead(answer, bodyBytes)), error);
  auto send = [&](std::string_view piece) {
    // After a write error every later piece is skipped; empty pieces are skipped too, since in
    // chunked mode a zero-size chunk would end the body.
    if (error || piece.empty()) return;
    if (answer.Chunked) {
      char size[32];
      // The chunk size goes in hex: 16384 becomes "4000".
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      asio::write(stream, asio::buffer(std::string(size)), error);
      if (!error) asio::write(stream, asio::buffer(piece.data(), piece.size()), error);
      if (!error) asio::write(stream, asio::buffer("\r\n", 2), error);
    } else {
      asio::write(stream, asio::buffer(piece.data(), piece.size()), error);
    }
  };
  for (size_t at = 0; at < answer.Body.size(); at += kPieceBytes)
    send(std::string_view(answer.Body).substr(at, kPieceBytes));
  const std::string fill(kPieceBytes, 'x');
  for (uint64_t left = answer.FillBytes; left > 0 && !error;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kPieceBytes));
    send(std::string_view(fill).substr(0, piece));
    left -= piece;
  }
  std::vector<char> piece(kPieceBytes);
  while (fileBytes > 0 && !error && file) {
    file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<size_t>(file.gcount());
    if (got == 0) break;
    send(std::string_view(piece.data(), got));
  }
  // The zero-size chunk ends a chunked body.
  if (answer.Chunked && !error) asio::write(stream, asio::buffer("0\r\n\r\n", 5), error);
  // HoldMs keeps the connection open after the body; Stop cuts the hold short and skips the
  // orderly close.
  if (error || !Pause(answer.HoldMs)) return;
  stream.shutdown(error);  // close_notify; returns when the peer answers it or goes away
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, error);
}

void TMockCloud::Record(const TMockRequest& request) {
  {
    std::lock_guard lock(FLock);
    FRequests.push_back(request);
  }
  FChanged.notify_all();
}

// A queued answer is used once and removed; once the path's queue is empty its handler answers.
TMockAnswer TMockCloud::ChooseAnswer(const TMockRequest& request) {
  TMockHandler handler;
  {
    std::lock_guard lock(FLock);
    if (auto queue = FQueues.find(request.Path); queue != FQueues.end() && !queue->second.empty()) {
      TMockAnswer answer = std::move(queue->second.front());
      queue->second.pop_front();
      return answer;
    }
    auto found = FHandlers.find(request.Path);
    if (found == FHandlers.end()) return NotFound();
    // The handler is copied and then called outside the lock, so it may call back into this server
    // without deadlock.
    handler = found->second;
  }
  try {
    return handler(request);
  } catch (const std::exception& e) {
    TMockAnswer failed;
    failed.Status = 500;
    failed.Body = e.what();
    return failed;
  }
}

// The observer is copied under the lock and called outside it, after the answer is chosen and
// before it is sent.
void TMockCloud::Observe(const TMockRequest& request, const TMockAnswer& answer) {
  TMockObserver observer;
  {
    std::lock_guard lock(FLock);
    observer = FObserver;
  }
  if (observer) observer(request, answer);
}

void TMockCloud::SetObserver(TMockObserver observer) {
  std::lock_guard lock(FLock);
  FObserver = std::move(observer);
}

// Waits up to ms or until Stop; with ms 0 it only reports whether stopping has begun.
bool TMockCloud::Pause(uint32_t ms) {
  std::unique_lock lock(FLock);
  if (ms > 0) FChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FStopping; });
  return !FStopping;
}

void TMockCloud::SetHandler(const std::string& path, TMockHandler handler) {
  std::lock_guard lock(FLock);
  FHandlers[path] = std::move(handler);
}

void TMockCloud::SetAnswer(const std::string& path, TMockAnswer answer) {
  // Every request to the path gets a copy of the same answer; a later call replaces the earlier
  // handler.
  SetHandler(path, [answer = std::move(answer)](const TMockRequest&) { return answer; });
}

void TMockCloud::QueueAnswer(const std::string& path, TMockAnswer answer) {
  std::lock_guard lock(FLock);
  FQueues[path].push_back(std::move(answer));
}

// Recorded requests and the observer are kept.
void TMockCloud::ClearScript() {
  std::lock_guard lock(FLock);
  FHandlers.clear();
  FQueues.clear();
}

std::vector<TMockRequest> TMockCloud::Requests() const {
  std::lock_guard lock(FLock);
  return FRequests;
}

std::vector<TMockRequest> TMockCloud::RequestsTo(std::string_view path) const {
  std::lock_guard lock(FLock);
  std::vector<TMockRequest> found;
  for (const auto& r : FRequests)
    if (r.Path == path) found.push_back(r);
  return found;
}

size_t TMockCloud::RequestCount() const {
  std::lock_guard lock(FLock);
  return FRequests.size();
}

void TMockCloud::ClearRequests() {
  std::lock_guard lock(FLock);
  FRequests.clear();
}

// Caller must hold FLock; an empty path counts every request.
size_t TMockCloud::CountLocked(std::string_view path) const {
  if (path.empty()) return FRequests.size();
  return static_cast<size_t>(
      std::count_if(FRequests.begin(), FRequests.end(), [&](const auto& r) { return r.Path == path; }));
}

// True once the count is reached, false when the timeout passes; Record's notification wakes it to
// recheck.
bool TMockCloud::WaitForRequests(size_t count, std::chrono::milliseconds timeout, std::string_view path) const {
  std::unique_lock lock(FLock);
  return FChanged.wait_for(lock, timeout, [&] { return CountLocked(path) >= count; });
}
