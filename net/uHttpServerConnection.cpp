/*
 * Serves one accepted connection on its pool thread. Run arms the head deadline, asks OnConnect,
 * runs ServeRequest, closes the slot and only then calls OnDisconnect. ServeRequest reads the head
 * through a THttpRequestReader fed by socket reads, lets OnHeaders and BodyLimit decide on the
 * body, rearms the slot's deadline for the body, builds the THttpRequest and hands the hook's
 * response to Answer. Every send first arms a stall deadline on the slot, so a send that stops
 * making progress fails once the watchdog shuts the socket down. Malformed input is answered 400
 * and then drained for a bounded time before the close.
 */
#include "net/uHttpServerConnection.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/http/status.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "core/uText.h"
#include "net/uHttpServerReader.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// One send of a file body (without a copy through the server). A send blocks until the
// whole piece is out, and each piece must go within WriteStallMs: this size keeps slow but
// moving clients (25 KB/s and up) served.
constexpr size_t FileChunkBytes = 256 * 1024;
// After a refusal the client may still be sending; reading on briefly lets it receive the
// answer instead of a reset.
constexpr uint32_t LingerMs = 1000;
// Caps the drain after a 400, so a client that keeps streaming holds the thread for at most this
// many bytes or LingerMs, whichever comes first.
constexpr size_t LingerBytes = 64 * 1024;

// Receives into `data`; the end of the stream is reported as asio's eof, as Beast expects.
size_t Receive(TSocketHandle socket, char* data, size_t size, boost::system::error_code& ec) {
  // A platform error is carried over as a boost system_category code. Zero bytes without an error
  // is an orderly close and is reported as eof.
  std::error_code error;
  const size_t received = SocketReceive(socket, data, size, error);
  if (error)
    ec.assign(error.value(), boost::system::system_category());
  else if (received == 0)
    ec = asio::error::eof;
  else
    ec.clear();
  return received;
}

// Adapts the slot's socket to the reader's byte source. It asks the slot for the socket on every
// read.
class TSocketSource : public THttpByteSource {
 public:
  explicit TSocketSource(TConnectionSlot& slot) : FSlot(slot) {}
  size_t ReadSome(char* data, size_t size, boost::system::error_code& ec) override {
    return Receive(FSlot.Socket(), data, size, ec);
  }

 private:
  TConnectionSlot& FSlot;
};

// The whole body's time: a base plus a minimum rate for what is announced (or allowed).
std::chrono::milliseconds BodyAllowance(const THttpServerOptions& options, const THttpRequestHead& head,
                                        int64_t limit) {
  // Example: Content-Length 20000 under a 1 MiB limit gives 3 blocks, so 10000 + 3 × 1000 = 13000
  // ms. A chunked body with a 1048576-byte limit gives 128 blocks, so 138000 ms. A limit of zero
  // or less leaves only the base.
  const int64_t expected = std::max<int64_t>(0, head.ContentLength >= 0 ? std::min(head.ContentLength, limit) : limit);
  const int64_t blocks = (expected + 8191) / 8192;
  return std::chrono::milliseconds(int64_t(options.BodyDeadlineMs) + blocks * int64_t(options.BodyMsPer8KiB));
}

// Builds the plain-text answer used for 400, 404 and 500.
THttpResponse PlainResponse(int status, std::string text) {
  THttpResponse response;
  response.Status = status;
  response.Headers.Add("Content-Type", "text/plain; charset=utf-8");
  response.Body = std::move(text);
  return response;
}

// These are the characters allowed in an HTTP field name (tchar).
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsValidHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsTokenChar(c)) return false;
  // The explicit length keeps the NUL inside the set. CR or LF in a value would end the header
  // line early.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Framing and identity headers belong to the server.
bool IsServerHeader(const std::string& name) {
  // ResponseHead skips these names in the handler's headers. The server writes Server, Connection
  // and Content-Length itself and never sends Transfer-Encoding, since every body is framed by
  // Content-Length.
  for (std::string_view owned : {"Content-Length", "Connection", "Server", "Transfer-Encoding"})
    if (EqualsIgnoreCase(name, owned)) return true;
  return false;
}

// The status and headers are usable on the wire; otherwise the handler made a mistake.
bool IsSendable(const THttpResponse& response) {
  // Only three-digit codes fit the status line.
  if (response.Status < 100 || response.Status > 999) return false;
  for (const auto& [name, value] : response.Headers.Items())
    if (!IsValidHeader(name, value)) return false;
  return true;
}

// Status line and headers: the handler's headers in their order, then Server, Connection
// and Content-Length, which belong to the server.
std::string ResponseHead(const THttpResponse& response, const std::string& serverName, uint64_t contentLength) {
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(response.Status)));
  std::string head = "HTTP/1.1 " + std::to_string(response.Status) + " ";
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : response.Headers.Items()) {
    if (IsServerHeader(name)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // Content-Length is the full body length even when headOnly suppresses the body.
  head += "Server: " + serverName + "\r\nConnection: close\r\nContent-Length: " + std::to_string(contentLength) +
          "\r\n\r\n";
  return head;
}

// A regular file opened for streaming; not open when the path is missing or no file.
struct TBodyFile {
  beast::file File;
  uint64_t Size = 0;
  // is_regular_file with an error_code does not throw; a missing path or a directory returns
  // false. Size is taken only after a successful open.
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

// The socket is set under the lock. A concurrent Shutdown either finds it, or, if stopping was
// already set, Attach shuts it down here.
void TConnectionSlot::Attach(TSocketHandle socket, const std::atomic<bool>& stopping) {
  TMutexLock lock(FLock);
  FSocket = socket;
  if (stopping.load()) ShutdownLocked();
}

void TConnectionSlot::ArmDeadline(THttpClock::time_point at) {
  // Only the change from no deadline to a deadline counts in FArmed. Rearming an armed slot, as
  // each ArmStall before a send does, leaves the count unchanged, and ClearDeadline decrements
  // only when one was armed.
  if (FDeadline.exchange(at.time_since_epoch().count(), std::memory_order_relaxed) == NoDeadline) FArmed.Up();
}

void TConnectionSlot::ClearDeadline() {
  if (FDeadline.exchange(NoDeadline, std::memory_order_relaxed) != NoDeadline) FArmed.Down();
}

// The deadline is cleared first so the armed count drops. The close happens under the lock, so a
// watchdog shutdown never reaches a handle that is already closed. The -1 makes later shutdowns
// skip it.
void TConnectionSlot::Close() {
  ClearDeadline();
  TMutexLock lock(FLock);
  SocketClose(FSocket);
  FSocket = -1;
}

// This check takes no lock. NoDeadline is the largest clock value, so an unarmed slot always
// returns here.
void TConnectionSlot::ShutdownIfExpired(THttpClock::time_point now) {
  if (now.time_since_epoch().count() < FDeadline.load(std::memory_order_relaxed)) return;
  TMutexLock lock(FLock);
  ShutdownLocked();
}

void TConnectionSlot::Shutdown() {
  TMutexLock lock(FLock);
  ShutdownLocked();
}

void TConnectionSlot::ShutdownLocked() {
  if (FSocket >= 0) SocketShutdown(FSocket);
}

THttpConnectionHandler::THttpConnectionHandler(TConnectionSlot& slot, const THttpServerOptions& options,
                                               THttpHooks& hooks, THttpPeerWatcher& peerWatcher,
                                               const std::atomic<bool>& stopping)
    : FSlot(slot), FOptions(options), FHooks(hooks), FPeerWatcher(peerWatcher), FStopping(stopping) {}

void THttpConnectionHandler::Run(const TAcceptedSocket& accepted, THttpClock::time_point acceptedAt) {
  // The head deadline counts from acceptance, not from the start of Run, so any wait before a pool
  // thread picks the connection up is part of it.
  FSlot.ArmDeadline(acceptedAt + std::chrono::milliseconds(FOptions.HeadDeadlineMs));
  FConnection.PeerIP = accepted.PeerIP;
  FConnection.PeerPort = accepted.PeerPort;
  FConnection.LocalIP = accepted.LocalIP;
  FConnection.LocalPort = accepted.LocalPort;

  // When the server is already stopping, neither hook runs, so OnDisconnect still runs only for
  // connections OnConnect saw.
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
  // The socket is closed before OnDisconnect runs, and the Lease is released only after it.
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
  TSocketSource source(FSlot);
  THttpRequestReader reader(source);
  THttpRequestHead head;
  const THttpReadResult headResult = reader.ReadHead(head);
  // Any other failure (peer closed, the deadline shut the socket down, or a head over its limit
  // reported as TooLarge) ends the connection without an answer.
  if (headResult == THttpReadResult::Malformed) return AnswerMalformed();
  if (headResult != THttpReadResult::Ok) return;

  int64_t limit = 0;
  try {
    FHooks.OnHeaders(FConnection, head);
    // The limit is asked after OnHeaders, so it sees the headers as that hook left them.
    limit = FHooks.BodyLimit(FConnection, head);
  } catch (...) {
    return;  // refused at the admission stage: no answer
  }

  THttpRequest request;
  if (reader.HasBody()) {
    // The announced length is checked before any 100 Continue, so a client waiting for it is
    // refused before sending the body.
    if (reader.AnnouncedOver(limit)) return;
    if (reader.ExpectsContinue()) {
      if (!Write("HTTP/1.1 100 Continue\r\n\r\n", {})) return;
    }
    // The body deadline replaces the head deadline (or the stall armed by the 100 Continue send)
    // and counts from now.
    FSlot.ArmDeadline(THttpClock::now() + BodyAllowance(FOptions, head, limit));
    const THttpReadResult bodyResult = reader.ReadBody(limit, request.Body);
    if (bodyResult == THttpReadResult::Malformed) return AnswerMalformed();
    if (bodyResult != THttpReadResult::Ok) return;
  }
  // No deadline runs during OnRequest, so a long-poll does not keep the watchdog busy.
  FSlot.ClearDeadline();

  request.Method = head.Method;
  request.Target = head.Target;
  SplitRequestTarget(request);
  request.Headers = std::move(head.Headers);
  request.Connection = &FConnection;
  // Both lambdas capture this, so they are usable only while the handler lives.
  request.Connected = [this] { return PeerConnected(); };
  request.WatchPeerGone = [this](std::function<void()> onGone) {
    return FPeerWatcher.Watch(FSlot.Socket(), std::move(onGone));
  };

  THttpResponse response;
  try {
    FHooks.OnRequest(request, response);
  } catch (const std::exception& e) {
    response = PlainResponse(500, e.what());
  } catch (...) {
    response = PlainResponse(500, "Internal Server Error");
  }
  // Matches the method exactly as sent, so "head" in lower case gets a body.
  Answer(response, request.Method == "HEAD");
}

bool THttpConnectionHandler::PeerConnected() { return !FStopping.load() && !SocketPeerGone(FSlot.Socket()); }

void THttpConnectionHandler::Answer(THttpResponse& response, bool headOnly) {
  // A bad status or header becomes a 500. Its replacement response has no BodyFile, so the
  // fromFile check below reads the final response.
  if (!IsSendable(response)) response = PlainResponse(500, "Invalid response");
  TBodyFile file;
  if (response.BodyFile && !file.Open(*response.BodyFile)) response = PlainResponse(404, "Not Found");
  const bool fromFile = response.BodyFile.has_value();
  const uint64_t length = fromFile ? file.Size : response.Body.size();
  const std::string head = ResponseHead(response, FOptions.ServerName, length);
  // For HEAD the file is still opened, but only to report its size.
  if (headOnly) {
    Write(head, {});
    return;
  }
  if (!fromFile) {
    // Head and body go out as two buffers of one gather write.
    Write(head, response.Body);
    return;
  }
  if (!Write(head, {})) return;
  // Each piece rearms the stall deadline and sends at most FileChunkBytes starting at offset
  // `sent`.
  for (uint64_t sent = 0; sent < length;) {
    FSlot.ArmStall(FOptions.WriteStallMs);
    std::error_code error;
    const size_t size = SocketSendFile(FSlot.Socket(), static_cast<intptr_t>(file.File.native_handle()), sent,
                                       size_t(std::min<uint64_t>(length - sent, FileChunkBytes)), error);
    if (error || size == 0) return;  // the peer left, or the file shrank under us
    sent += size;
  }
}

void THttpConnectionHandler::AnswerMalformed() {
  // After the 400, the send side is shut down so the client sees the end of the answer. The read
  // loop then ends on eof, on an error (including the watchdog's shutdown after LingerMs), or
  // after LingerBytes.
  THttpResponse response = PlainResponse(400, "Bad Request");
  Answer(response, false);
  SocketShutdownSend(FSlot.Socket());
  FSlot.ArmStall(LingerMs);
  char sink[4096];
  boost::system::error_code ec;
  for (size_t drained = 0; drained < LingerBytes && !ec;) drained += Receive(FSlot.Socket(), sink, sizeof sink, ec);
}

// Partial sends resume where they stopped, and empty buffers are skipped without a send.
bool THttpConnectionHandler::Write(std::string_view first, std::string_view second) {
  TSocketBuffer buffers[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
  size_t next = 0;
  while (next < 2) {
    if (buffers[next].Size == 0) {
      ++next;
      continue;
    }
    FSlot.ArmStall(FOptions.WriteStallMs);
    std::error_code error;
    size_t sent = SocketSend(FSlot.Socket(), buffers + next, 2 - next, error);
    if (error) return false;
    // Example: a 100-byte head and a 50-byte body, and the send returns 120. Buffer 0 is skipped,
    // leaving 20, so buffer 1 advances by 20 bytes and 30 remain.
    for (; next < 2 && sent >= buffers[next].Size; ++next) sent -= buffers[next].Size;
    if (next < 2) {
      buffers[next].Data = static_cast<const char*>(buffers[next].Data) + sent;
      buffers[next].Size -= sent;
    }
  }
  return true;
}
