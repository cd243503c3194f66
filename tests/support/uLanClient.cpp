/*
 * Sends blocking HTTP/1.1 requests over IPv4 TCP and builds the signed requests the gateway's LAN
 * callers use. TLanClient opens a new TLanConnection for each request. Exchange writes the request
 * text, reads until the peer closes or the receive timeout runs out, parses whatever arrived into
 * a TLanAnswer, and then closes the socket, so each connection carries one exchange. The free
 * functions only put together TLanRequest values or check answer signatures. They keep no state of
 * their own.
 */
#include "tests/support/uLanClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "core/uText.h"

namespace {

// This default applies to both sending and receiving until SetTimeout replaces it. Without it, a
// server that never closes would block ReceiveAll forever.
constexpr int kReceiveTimeoutSeconds = 10;
constexpr size_t kChunkBytes = 16384;

sockaddr_in Address(const std::string& ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

// Splits the body into hex-sized chunks of at most kChunkBytes each and ends with the zero chunk.
// For a body of 40000 bytes this gives 4000 (16384), 4000 (16384), 1c40 (7232), then "0". An empty
// body gives only the terminator.
std::string ChunkedBody(const std::string& body) {
  std::string coded;
  for (size_t at = 0; at < body.size(); at += kChunkBytes) {
    const std::string piece = body.substr(at, kChunkBytes);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    coded += size + piece + "\r\n";
  }
  return coded + "0\r\n\r\n";
}

std::string RequestText(const TLanRequest& request) {
  std::string text = request.Method + " " + request.Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : request.Headers) text += name + ": " + value + "\r\n";
  // POST and PUT send "Content-Length: 0" even when empty, while a bodiless GET or HEAD sends no
  // length at all. With Chunked set, Transfer-Encoding replaces Content-Length.
  const bool hasBody = !request.Body.empty() || request.Method == "POST" || request.Method == "PUT";
  if (request.Chunked)
    text += "Transfer-Encoding: chunked\r\n";
  else if (hasBody)
    text += "Content-Length: " + std::to_string(request.Body.size()) + "\r\n";
  text += "\r\n";
  return text + (request.Chunked ? ChunkedBody(request.Body) : request.Body);
}

// Status line, headers and the rest as the body (the server closes after each answer).
void ParseAnswer(TLanAnswer& answer) {
  // Without "HTTP/1." at the start and a blank line after the headers, nothing is parsed. Answered
  // then stays false, although Raw keeps the bytes.
  const size_t headEnd = answer.Raw.find("\r\n\r\n");
  if (!answer.Raw.starts_with("HTTP/1.") || headEnd == std::string::npos) return;
  const size_t lineEnd = answer.Raw.find("\r\n");
  const std::string statusLine = answer.Raw.substr(0, lineEnd);
  const size_t space = statusLine.find(' ');
  if (space == std::string::npos) return;
  // The status is read as the three characters after the first space: "HTTP/1.1 404 Not Found"
  // gives 404. Anything that isn't a number gives 0.
  answer.Status = int(ParseInt64(statusLine.substr(space + 1, 3)).value_or(0));
  for (size_t at = lineEnd + 2; at < headEnd;) {
    const size_t next = answer.Raw.find("\r\n", at);
    const std::string line = answer.Raw.substr(at, next - at);
    const size_t colon = line.find(':');
    // Lines without a colon are skipped. The value is trimmed, so "Content-Type:  text/plain "
    // becomes "text/plain".
    if (colon != std::string::npos) answer.Headers.Add(line.substr(0, colon), Trim(line.substr(colon + 1)));
    at = next + 2;
  }
  // The body is everything after the blank line, taken raw. It is not cut to Content-Length and a
  // chunked answer is not decoded, which depends on the server closing after each answer.
  answer.Body = answer.Raw.substr(headEnd + 4);
  answer.Answered = true;
}

bool SendAll(int socket, const std::string& data) {
  for (size_t sent = 0; sent < data.size();) {
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return instead
    // of a SIGPIPE that would end the test process.
    const ssize_t done = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (done <= 0) return false;
    sent += size_t(done);
  }
  return true;
}

std::string ReceiveAll(int socket) {
  std::string received;
  char buffer[16384];
  // Stops when recv returns 0 (orderly close) or fails. A timeout from SO_RCVTIMEO, or a shutdown
  // from Interrupt, also ends it, and whatever arrived so far is returned.
  for (ssize_t got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, size_t(got));
  return received;
}

TLanRequest JsonPost(std::string target, std::string body) {
  TLanRequest request;
  request.Method = "POST";
  request.Target = std::move(target);
  request.Body = std::move(body);
  request.Headers.emplace_back("Content-Type", "application/json");
  return request;
}

TLanRequest StampedGet(std::string target, const char* tsHeader, const char* nonceHeader, const char* signatureHeader,
                       const std::string& signedPath, const std::string& key, const TRequestStamp& stamp) {
  TLanRequest request;
  request.Target = std::move(target);
  // The signed path is fixed per caller and does not depend on `target`, so a target with a query
  // string still signs only the fixed path. For example, ts 1700 with nonce "ab" on "/getClient"
  // signs "GET\n/getClient\n1700\nab".
  const std::string message = "GET\n" + signedPath + "\n" + std::to_string(stamp.Ts) + "\n" + stamp.Nonce;
  request.Headers = {
      {tsHeader, std::to_string(stamp.Ts)}, {nonceHeader, stamp.Nonce}, {signatureHeader, SignHex(message, key)}};
  return request;
}

}  // namespace

TLanConnection::TLanConnection(uint16_t port, const std::string& serverIP, const std::string& sourceIP) {
  // SOCK_CLOEXEC keeps the descriptor from being inherited by programs that a test starts with
  // exec.
  FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0) return;
  timeval timeout{kReceiveTimeoutSeconds, 0};
  ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (!sourceIP.empty()) {
    const sockaddr_in source = Address(sourceIP, 0);
    // On a failed bind the socket stays open but FConnected stays false. Connected() is then false
    // and the destructor still closes the descriptor. Source port 0 lets the kernel pick one.
    if (::bind(FSocket, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) return;
  }
  const sockaddr_in server = Address(serverIP, port);
  FConnected = ::connect(FSocket, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
}

TLanConnection::~TLanConnection() { Close(); }

void TLanConnection::Close() {
  std::lock_guard lock(FLock);
  // This runs under the same lock as Interrupt, so Interrupt never calls shutdown on a descriptor
  // number that has already been closed here.
  if (FSocket >= 0) ::close(FSocket);
  FSocket = -1;
}

void TLanConnection::SetTimeout(std::chrono::milliseconds timeout) {
  if (FSocket < 0) return;
  const auto ms = timeout.count();
  // The milliseconds are split into seconds and microseconds: 1500 ms becomes {1, 500000}.
  timeval value{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

void TLanConnection::Interrupt() {
  std::lock_guard lock(FLock);
  // This uses shutdown rather than close, so the descriptor stays valid for a recv blocked on
  // another thread. That recv then returns and ReceiveAll ends.
  if (FSocket >= 0) ::shutdown(FSocket, SHUT_RDWR);
}

bool TLanConnection::ClosedWithoutAnswer(std::chrono::milliseconds wait) {
  if (!Connected()) return false;
  pollfd entry{FSocket, POLLIN, 0};
  // A poll that times out or fails counts as "not closed". Only readable data is then checked.
  if (::poll(&entry, 1, int(wait.count())) <= 0) return false;
  char byte;
  // MSG_PEEK leaves any real answer byte in the socket. A result of 0 (end of stream) or an error
  // means the server closed or reset the connection without answering.
  return ::recv(FSocket, &byte, 1, MSG_PEEK) <= 0;
}

bool TLanConnection::Send(const std::string& bytes) { return Connected() && SendAll(FSocket, bytes); }

TLanAnswer TLanConnection::Exchange(const TLanRequest& request) {
  TLanAnswer answer;
  answer.Connected = Connected();
  if (!answer.Connected) return answer;
  // The send result is ignored so that an early refusal is still read and parsed.
  SendAll(FSocket, RequestText(request));  // the server may refuse before reading it all
  answer.Raw = ReceiveAll(FSocket);
  ParseAnswer(answer);
  // The connection is closed after one exchange, so Connected() and later calls report false.
  Close();
  return answer;
}

TLanClient::TLanClient(uint16_t port, std::string serverIP, std::string sourceIP)
    : FPort(port), FServerIP(std::move(serverIP)), FSourceIP(std::move(sourceIP)) {}

TLanAnswer TLanClient::Send(const TLanRequest& request) const {
  // Each call uses a new connection, because the request asks for Connection: close and ReceiveAll
  // reads until the server closes.
  TLanConnection connection(FPort, FServerIP, FSourceIP);
  return connection.Exchange(request);
}

TLanAnswer TLanClient::Get(const std::string& target) const {
  TLanRequest request;
  request.Target = target;
  return Send(request);
}

TLanAnswer TLanClient::Head(const std::string& target) const {
  TLanRequest request;
  request.Method = "HEAD";
  request.Target = target;
  return Send(request);
}

TLanAnswer TLanClient::Post(const std::string& target, std::string body, const std::string& contentType) const {
  TLanRequest request = JsonPost(target, std::move(body));
  // This replaces the JSON header that JsonPost added, so exactly one Content-Type goes out.
  request.Headers = {{"Content-Type", contentType}};
  return Send(request);
}

std::string StampedJsonBody(TJsonValue members, const TRequestStamp& stamp) {
  // Set adds "ts" and "nonce" after the caller's members, or overwrites them if the caller already
  // has them. The body is signed after this step, so the signature covers the stamp.
  members.Set("ts", TJsonValue::Int(stamp.Ts));
  members.Set("nonce", TJsonValue::String(stamp.Nonce));
  return WriteJson(members);
}

TLanRequest SignedBodyPost(std::string target, std::string body, const std::string& header, const std::string& key) {
  TLanRequest request = JsonPost(std::move(target), std::move(body));
  request.Headers.emplace_back(header, SignHex(request.Body, key));
  return request;
}

TLanRequest SeatGet(const std::string& key, const TRequestStamp& stamp, std::string target) {
  return StampedGet(std::move(target), "X-Client-Timestamp", "X-Client-Nonce", "X-Gateway-Signature", "/getClient", key,
                    stamp);
}

TLanRequest SeatPost(std::string target, const std::string& key, TJsonValue members, const TRequestStamp& stamp) {
  return SignedBodyPost(std::move(target), StampedJsonBody(std::move(members), stamp), "X-Gateway-Signature", key);
}

TLanRequest CashierGet(const std::string& key, const TRequestStamp& stamp, std::string target) {
  return StampedGet(std::move(target), "X-Cashier-Timestamp", "X-Cashier-Nonce", "X-Cashier-Signature", "/getCashier",
                    key, stamp);
}

TLanRequest CashierPost(std::string target, const std::string& key, TJsonValue members, const TRequestStamp& stamp) {
  return SignedBodyPost(std::move(target), StampedJsonBody(std::move(members), stamp), "X-Cashier-Signature", key);
}

TLanRequest SpeakerPost(std::string target, const std::string& key, TJsonValue members, const TRequestStamp& stamp) {
  return SignedBodyPost(std::move(target), StampedJsonBody(std::move(members), stamp), "X-Speaker-Signature", key);
}

TLanRequest EdgeReadPost(std::string body, const std::string& key, bool cashier) {
  TLanRequest request = JsonPost("/edge/read", std::move(body));
  // Edge reads sign the method and path as well as the body. The same body sent to another path
  // therefore fails the check.
  request.Headers.emplace_back(cashier ? "X-Cashier-Signature" : "X-Gateway-Signature",
                               SignHex("POST\n/edge/read\n" + request.Body, key));
  if (cashier) request.Headers.emplace_back("X-Edge-Role", "cashier");
  return request;
}

std::string ControlBody(const TRequestStamp& stamp, int64_t page, const std::string& query) {
  TJsonValue body = TJsonValue::Object();
  body.Add("schema", TJsonValue::String("shop-control-v1"));
  body.Add("nonce", TJsonValue::String(stamp.Nonce));
  body.Add("ts", TJsonValue::Int(stamp.Ts));
  body.Add("page", TJsonValue::Int(page));
  body.Add("query", TJsonValue::String(query));
  return WriteJson(body);
}

TLanRequest ControlPost(std::string body, const std::string& secret) {
  TLanRequest request = JsonPost("/__gateway/control-status", std::move(body));
  request.Headers.emplace_back("X-Control-Signature", SignHex("shop-control-v1\nrequest\n" + request.Body, secret));
  return request;
}

bool HasResponseSignature(const TLanAnswer& answer, const std::string& header, const std::string& key,
                          const std::string& nonce) {
  // For status 200, nonce "n" and body "{}", the expected MAC is over "200\nn\n{}". Because Body
  // is the raw text after the headers, any body framing changes the message.
  const std::string expected = SignHex(std::to_string(answer.Status) + "\n" + nonce + "\n" + answer.Body, key);
  return answer.Headers.Has(header) && answer.Header(header) == expected;
}

bool HasControlSignature(const TLanAnswer& answer, const std::string& secret) {
  return answer.Headers.Has("X-Control-Signature") &&
         answer.Header("X-Control-Signature") == SignHex("shop-control-v1\nresponse\n" + answer.Body, secret);
}
