/*
 * Implements the seats declared in the header: Start builds a seat-signed /waitNotice, sends it on
 * the seat's own connection, then makes the socket nonblocking and registers it with one epoll
 * instance under the seat's vector index. Collect waits on that epoll and hands each ready seat to
 * ReadFrom, which appends bytes and marks the seat complete, with a time stamp, once the
 * Content-Length body is in or the peer closed. SplitAnswer then turns a stored answer into
 * status, response signature and body.
 */
#include "bench/uFanoutSeats.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "gateway/http/uRequestSigning.h"

namespace {

// Start refuses seats past this count, and the constructor reserves this many entries, so the
// vector never grows past its reservation.
constexpr size_t kMaxSeats = 1024;

std::string AddressText(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// The value of header `name` (case ignored) in the head, or nullopt.
std::optional<std::string> HeaderValue(std::string_view head, std::string_view name) {
  // Scanning starts at the first CRLF, so the status line is never taken for a header. For
  // "HTTP/1.1 200 OK\r\nContent-Length: 5", start is 15, the line is "Content-Length: 5", the
  // colon sits at 14 and "5" is returned.
  size_t start = head.find("\r\n");
  while (start != std::string_view::npos && start + 2 < head.size()) {
    const size_t end = head.find("\r\n", start + 2);
    const std::string_view line =
        head.substr(start + 2, (end == std::string_view::npos ? head.size() : end) - start - 2);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsIgnoreCase(Trim(line.substr(0, colon)), name))
      return Trim(line.substr(colon + 1));
    // When no further CRLF exists, end is npos and the loop stops after this last line.
    start = end;
  }
  return std::nullopt;
}

// True once the head and the whole Content-Length body have arrived.
bool IsCompleteAnswer(std::string_view raw) {
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  const std::optional<std::string> length = HeaderValue(raw.substr(0, headEnd), "Content-Length");
  const std::optional<int64_t> bytes = length ? ParseInt64(*length) : std::nullopt;
  // The left side counts the body bytes received so far. Without a parsable Content-Length this
  // never turns true, so such an answer completes only when the connection closes.
  return bytes && raw.size() - headEnd - 4 >= static_cast<size_t>(*bytes);
}

}  // namespace

THttpAnswerParts SplitAnswer(std::string_view raw) {
  THttpAnswerParts parts;
  const size_t headEnd = raw.find("\r\n\r\n");
  // Any answer that is too short, lacks the status prefix or has no blank line yields Status 0 and
  // an empty body.
  if (!raw.starts_with("HTTP/1.") || raw.size() < 12 || headEnd == std::string_view::npos) return parts;
  // In "HTTP/1.1 429 Too Many Requests", bytes 9 to 11 are "429".
  parts.Status = static_cast<int>(ParseInt64(raw.substr(9, 3)).value_or(0));
  parts.ResponseSignature = HeaderValue(raw.substr(0, headEnd), kSeatResponseSignatureHeader).value_or("");
  parts.Body = std::string(raw.substr(headEnd + 4));
  return parts;
}

std::string SeatJsonPost(const TTarget& target, const std::string& path, const std::string& body,
                         const std::string& gatewayKey) {
  // The signature covers only the body, so the head can change without touching it.
  return "POST " + path + " HTTP/1.1\r\nHost: " + target.HostHeader +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         kSeatSignatureHeader + ": " + SignHex(body, gatewayKey) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string WaitNoticeBody(const std::string& computer, in_addr source, const TStreamPosition& position,
                           const std::string& nonce) {
  TJsonValue body = TJsonValue::Object();
  body.Add("computer", TJsonValue::String(computer));
  body.Add("ip", TJsonValue::String(AddressText(source)));
  body.Add("cursor", TJsonValue::Int(position.Cursor));
  body.Add("stream_epoch", TJsonValue::String(position.Epoch));
  body.Add("ts", TJsonValue::Int(UnixNow()));
  body.Add("nonce", TJsonValue::String(nonce));
  return WriteJson(body);
}

TWaitingSeats::TWaitingSeats(TTarget target, std::string gatewayKey)
    : FTarget(std::move(target)), FGatewayKey(std::move(gatewayKey)), FEpoll(::epoll_create1(EPOLL_CLOEXEC)) {
  FSeats.reserve(kMaxSeats);
}

TWaitingSeats::~TWaitingSeats() {
  for (const TWaitingSeat& seat : FSeats)
    if (seat.Socket >= 0) ::close(seat.Socket);
  if (FEpoll >= 0) ::close(FEpoll);
}

bool TWaitingSeats::Start(const std::string& computer, in_addr source, const TStreamPosition& position) {
  if (FEpoll < 0 || FSeats.size() >= kMaxSeats) return false;
  TWaitingSeat seat;
  seat.Computer = computer;
  seat.Nonce = NewGuidHex();
  seat.Socket = OpenIdleConnection(source, FTarget);
  if (seat.Socket < 0) return false;
  const std::string request =
      SeatJsonPost(FTarget, "/waitNotice", WaitNoticeBody(computer, source, position, seat.Nonce), FGatewayKey);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  // The seat's index once pushed equals the current size; ReadFrom is found through this index.
  event.data.u64 = FSeats.size();
  // The request goes out while the socket still blocks, so SendAll writes it whole. On any failure
  // the seat is not added, which keeps indexes dense.
  if (!SendAll(seat.Socket, request) || ::fcntl(seat.Socket, F_SETFL, O_NONBLOCK) != 0 ||
      ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, seat.Socket, &event) != 0) {
    ::close(seat.Socket);
    return false;
  }
  FSeats.push_back(std::move(seat));
  return true;
}

void TWaitingSeats::ReadFrom(TWaitingSeat& seat) {
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(seat.Socket, buffer, sizeof buffer, 0);
    if (got > 0) {
      seat.Answer.append(buffer, static_cast<size_t>(got));
      continue;
    }
    // EAGAIN means nothing more for now. A return of 0 (peer closed) or any other error falls
    // through.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Closed or failed: whatever arrived is the answer.
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, seat.Socket, nullptr);
    ::close(seat.Socket);
    seat.Socket = -1;
    break;
  }
  // A closed connection also counts as complete, even with a partial answer. CompleteAt is set
  // only once, at the first completion.
  if (!seat.Complete && (IsCompleteAnswer(seat.Answer) || seat.Socket < 0)) {
    seat.Complete = true;
    seat.CompleteAt = std::chrono::steady_clock::now();
  }
}

size_t TWaitingSeats::Collect(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  epoll_event events[256];
  while (CompleteCount() < FSeats.size()) {
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    // A negative remainder is clamped to 0, so Collect(0) polls once without blocking.
    const int ready = ::epoll_wait(FEpoll, events, 256, static_cast<int>(std::max<int64_t>(left, 0)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < ready; ++i) ReadFrom(FSeats[events[i].data.u64]);
    // The check comes after reading, so the events of the final wait are still handled.
    if (left <= 0) break;
  }
  return CompleteCount();
}

size_t TWaitingSeats::CompleteCount() const {
  // Recounted on every Collect iteration, which makes each pass linear in the number of seats.
  size_t complete = 0;
  for (const TWaitingSeat& seat : FSeats) complete += seat.Complete ? 1 : 0;
  return complete;
}
