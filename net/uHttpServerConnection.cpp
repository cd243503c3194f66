#include "net/uHttpServerConnection.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/uText.h"
#include "net/uHttpServerReader.h"
#include "platform/uSocketProbe.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t FileChunkBytes = 64 * 1024;
// After a refusal the client may still be sending; reading on briefly lets it receive the
// answer instead of a reset.
constexpr uint32_t LingerMs = 1000;
constexpr size_t LingerBytes = 64 * 1024;

class TSocketSource : public THttpByteSource {
 public:
  TSocketSource(TConnectionSlot& slot, uint32_t stallMs) : FSlot(slot), FStallMs(stallMs) {}
  size_t ReadSome(char* data, size_t size, boost::system::error_code& ec) override {
    return FSlot.Socket().read_some(asio::buffer(data, size), ec);
  }
  void BeforeBodyRead() override { FSlot.ArmStall(FStallMs); }

 private:
  TConnectionSlot& FSlot;
  uint32_t FStallMs;
};

THttpResponse PlainResponse(int status, std::string text) {
  THttpResponse response;
  response.Status = status;
  response.Headers.Add("Content-Type", "text/plain; charset=utf-8");
  response.Body = std::move(text);
  return response;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsValidHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsTokenChar(c)) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Framing and identity headers belong to the server.
bool IsServerHeader(const std::string& name) {
  for (std::string_view owned : {"Content-Length", "Connection", "Server", "Transfer-Encoding"})
    if (EqualsIgnoreCase(name, owned)) return true;
  return false;
}

// The status and headers are usable on the wire; otherwise the handler made a mistake.
bool IsSendable(const THttpResponse& response) {
  if (response.Status < 100 || response.Status > 999) return false;
  for (const auto& [name, value] : response.Headers.Items())
    if (!IsValidHeader(name, value)) return false;
  return true;
}

template <class Body>
void FillHead(http::response<Body>& message, const THttpResponse& response, const std::string& serverName,
              uint64_t contentLength) {
  message.result(static_cast<unsigned>(response.Status));
  for (const auto& [name, value] : response.Headers.Items())
    if (!IsServerHeader(name)) message.insert(name, value);
  message.set(http::field::server, serverName);
  message.set(http::field::connection, "close");
  message.content_length(contentLength);
}

// Writes the whole message; every write may make no progress for at most `stallMs`.
template <class Body>
bool WriteMessage(TConnectionSlot& slot, uint32_t stallMs, http::response<Body>& message) {
  http::serializer<false, Body> serializer(message);
  boost::system::error_code ec;
  while (!serializer.is_done() && !ec) {
    slot.ArmStall(stallMs);
    http::write_some(slot.Socket(), serializer, ec);
  }
  return !ec;
}

// A regular file opened for streaming; not open when the path is missing or no file.
struct TBodyFile {
  beast::file File;
  uint64_t Size = 0;
  bool Open(const std::filesystem::path& path) {
    std::error_code fsError;
    if (!std::filesystem::is_regular_file(path, fsError)) return false;
    boost::system::error_code ec;
    File.open(path.c_str(), beast::file_mode::scan, ec);
    if (!ec) Size = File.size(ec);
    return !ec;
  }
};

}  // namespace

void TConnectionSlot::Attach(tcp::socket socket, const std::atomic<bool>& stopping) {
  std::lock_guard lock(FLock);
  FSocket.emplace(std::move(socket));
  if (stopping.load()) ShutdownLocked();
}

void TConnectionSlot::ArmDeadline(THttpClock::time_point at) {
  FDeadline.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

void TConnectionSlot::Close() {
  ClearDeadline();
  std::lock_guard lock(FLock);
  boost::system::error_code ec;
  FSocket->close(ec);
  FSocket.reset();
}

void TConnectionSlot::ShutdownIfExpired(THttpClock::time_point now) {
  if (now.time_since_epoch().count() < FDeadline.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(FLock);
  ShutdownLocked();
}

void TConnectionSlot::Shutdown() {
  std::lock_guard lock(FLock);
  ShutdownLocked();
}

void TConnectionSlot::ShutdownLocked() {
  if (!FSocket) return;
  boost::system::error_code ec;
  FSocket->shutdown(tcp::socket::shutdown_both, ec);
}

THttpConnectionHandler::THttpConnectionHandler(TConnectionSlot& slot, const THttpServerOptions& options,
                                               THttpHooks& hooks, const std::atomic<bool>& stopping)
    : FSlot(slot), FOptions(options), FHooks(hooks), FStopping(stopping) {}

void THttpConnectionHandler::Run(THttpClock::time_point acceptedAt) {
  FSlot.ArmDeadline(acceptedAt + std::chrono::milliseconds(FOptions.HeadDeadlineMs));
  boost::system::error_code ec;
  const auto remote = FSlot.Socket().remote_endpoint(ec);
  if (!ec) {
    FConnection.PeerIP = remote.address().to_string();
    FConnection.PeerPort = remote.port();
  }
  const auto local = FSlot.Socket().local_endpoint(ec);
  if (!ec) {
    FConnection.LocalIP = local.address().to_string();
    FConnection.LocalPort = local.port();
  }

  const bool hooked = !FStopping.load();
  bool admitted = false;
  if (hooked) {
    try {
      admitted = FHooks.OnConnect(FConnection);
    } catch (...) {
      admitted = false;
    }
  }
  if (admitted) ServeRequest();
  FSlot.Close();
  if (hooked) {
    try {
      FHooks.OnDisconnect(FConnection);
    } catch (...) {
    }
  }
  FConnection.Lease.reset();
}

void THttpConnectionHandler::ServeRequest() {
  TSocketSource source(FSlot, FOptions.BodyStallMs);
  THttpRequestReader reader(source);
  THttpRequestHead head;
  const THttpReadResult headResult = reader.ReadHead(head);
  if (headResult == THttpReadResult::Malformed) return AnswerMalformed();
  if (headResult != THttpReadResult::Ok) return;

  int64_t limit = 0;
  try {
    FHooks.OnHeaders(FConnection, head);
    limit = FHooks.BodyLimit(FConnection, head);
  } catch (...) {
    return;  // refused at the admission stage: no answer
  }

  THttpRequest request;
  if (reader.HasBody()) {
    if (reader.AnnouncedOver(limit)) return;
    if (reader.ExpectsContinue()) {
      static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!WriteRaw(Continue.data(), Continue.size())) return;
    }
    const THttpReadResult bodyResult = reader.ReadBody(limit, request.Body);
    if (bodyResult == THttpReadResult::Malformed) return AnswerMalformed();
    if (bodyResult != THttpReadResult::Ok) return;
  }
  FSlot.ClearDeadline();

  request.Method = head.Method;
  request.Target = head.Target;
  SplitRequestTarget(request);
  request.Headers = std::move(head.Headers);
  request.Connection = &FConnection;
  request.Connected = [this] { return PeerConnected(); };

  THttpResponse response;
  try {
    FHooks.OnRequest(request, response);
  } catch (const std::exception& e) {
    response = PlainResponse(500, e.what());
  } catch (...) {
    response = PlainResponse(500, "Internal Server Error");
  }
  Answer(response, request.Method == "HEAD");
}

bool THttpConnectionHandler::PeerConnected() {
  return !FStopping.load() && !SocketPeerGone(FSlot.Socket().native_handle());
}

void THttpConnectionHandler::Answer(THttpResponse& response, bool headOnly) {
  if (!IsSendable(response)) response = PlainResponse(500, "Invalid response");
  TBodyFile file;
  if (response.BodyFile && !file.Open(*response.BodyFile)) response = PlainResponse(404, "Not Found");
  const bool fromFile = response.BodyFile.has_value();
  const uint64_t length = fromFile ? file.Size : response.Body.size();

  if (headOnly || fromFile) {
    http::response<http::empty_body> message;
    FillHead(message, response, FOptions.ServerName, length);
    if (!WriteMessage(FSlot, FOptions.BodyStallMs, message) || headOnly) return;
    auto chunk = std::make_unique<char[]>(FileChunkBytes);
    for (uint64_t left = length; left > 0;) {
      boost::system::error_code ec;
      const size_t size = file.File.read(chunk.get(), size_t(std::min<uint64_t>(left, FileChunkBytes)), ec);
      if (ec || size == 0 || !WriteRaw(chunk.get(), size)) return;
      left -= size;
    }
    return;
  }
  http::response<http::string_body> message;
  FillHead(message, response, FOptions.ServerName, length);
  message.body() = std::move(response.Body);
  WriteMessage(FSlot, FOptions.BodyStallMs, message);
}

void THttpConnectionHandler::AnswerMalformed() {
  THttpResponse response = PlainResponse(400, "Bad Request");
  Answer(response, false);
  boost::system::error_code ec;
  FSlot.Socket().shutdown(tcp::socket::shutdown_send, ec);
  FSlot.ArmStall(LingerMs);
  char sink[4096];
  for (size_t drained = 0; drained < LingerBytes && !ec;) drained += FSlot.Socket().read_some(asio::buffer(sink), ec);
}

bool THttpConnectionHandler::WriteRaw(const char* data, size_t size) {
  boost::system::error_code ec;
  while (size > 0 && !ec) {
    FSlot.ArmStall(FOptions.BodyStallMs);
    const size_t written = FSlot.Socket().write_some(asio::buffer(data, size), ec);
    data += written;
    size -= written;
  }
  return !ec;
}
