/*
 * Wraps the Beast request parser, fed from a THttpByteSource through a flat buffer. Pump
 * alternates between putting buffered bytes into the parser and reading more, until the head or
 * the whole message is done. Bytes past the head stay buffered for the body stage. ReadHead checks
 * framing and copies the head out, and ReadBody applies the owner's limit both in the parser and
 * to the raw bytes consumed, chunk framing included. PercentDecode and SplitRequestTarget fill the
 * path and query fields of THttpRequest.
 */
#include "net/uHttpServerReader.h"

#include <algorithm>
#include <limits>

#include "core/uText.h"

namespace http = boost::beast::http;

namespace {

// Each read asks for the buffer's free space, but at least 512 bytes and at most 64 KiB.
constexpr size_t MinReadSize = 512;
constexpr size_t MaxReadSize = 64 * 1024;

// Every parser error other than the body limit means the bytes are not acceptable HTTP.
THttpReadResult Classify(const boost::system::error_code& ec) {
  // A head over the header limit is also Malformed, and so is answered 400.
  return ec == http::error::body_limit ? THttpReadResult::TooLarge : THttpReadResult::Malformed;
}

std::string_view ToStd(boost::beast::string_view text) { return {text.data(), text.size()}; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "http://host:port/path?q" -> "/path?q"; anything not starting with a scheme stays.
std::string_view StripAbsoluteForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (StartsWithIgnoreCase(target, scheme)) {
      const size_t end = target.find_first_of("/?", scheme.size());
      if (end == std::string_view::npos) return "/";
      return target.substr(end);
    }
  }
  return target;
}

}  // namespace

THttpRequestReader::THttpRequestReader(THttpByteSource& source) : FSource(source) {
  FParser.header_limit(HeadLimit);
  // The owner picks the body limit after seeing the head; ReadBody applies it. (An empty
  // optional would compare below every announced length, so no limit is the largest one.)
  FParser.body_limit(std::numeric_limits<uint64_t>::max());
}

bool THttpRequestReader::StageDone(TStage stage) const {
  return stage == TStage::Head ? FParser.is_header_done() : FParser.is_done();
}

// Between reads of the body stage the buffer holds only what the parser could not take
// yet: an incomplete chunk-size line or trailer section (data is taken as it comes).
bool THttpRequestReader::BodyFramingFits() const {
  return FBuffer.size() <= FramingLimit && FBodyConsumed + FBuffer.size() <= FBodyLimit;
}

THttpReadResult THttpRequestReader::Pump(TStage stage) {
  while (!StageDone(stage)) {
    if (FBuffer.size() > 0) {
      boost::system::error_code ec;
      // put takes as much as the parser can use; need_more means it waits for more bytes.
      const size_t used = FParser.put(FBuffer.data(), ec);
      FBuffer.consume(used);
      if (ec && ec != http::error::need_more) return Classify(ec);
      // FBodyConsumed counts raw bytes, chunk-size lines and trailers included, so framing counts
      // against the limit.
      if (stage == TStage::Body && (FBodyConsumed += used) > FBodyLimit) return THttpReadResult::TooLarge;
      // Progress without need_more tries the parser again before reading. Otherwise more bytes are
      // read.
      if (used > 0 && !ec) continue;
    }
    if (stage == TStage::Body && !BodyFramingFits()) return THttpReadResult::TooLarge;
    const size_t free = FBuffer.capacity() - FBuffer.size();
    auto space = FBuffer.prepare(std::clamp(free, MinReadSize, MaxReadSize));
    boost::system::error_code ec;
    const size_t got = FSource.ReadSome(static_cast<char*>(space.data()), space.size(), ec);
    // Zero bytes ends the stage as Closed, whether it was eof, an error, or a socket shut down by
    // the watchdog.
    if (got == 0) return THttpReadResult::Closed;
    FBuffer.commit(got);
  }
  return THttpReadResult::Ok;
}

// HTTP/1.1 requires Host; a transfer coding is acceptable only when "chunked" is the
// final one, since nothing else delimits the body.
bool THttpRequestReader::HeadFramingValid() const {
  const auto& message = FParser.get();
  // The version is major × 10 + minor, so 11 is HTTP/1.1.
  if (message.version() >= 11 && message.find(http::field::host) == message.end()) return false;
  return message.find(http::field::transfer_encoding) == message.end() || FParser.chunked();
}

THttpReadResult THttpRequestReader::ReadHead(THttpRequestHead& head) {
  const THttpReadResult result = Pump(TStage::Head);
  if (result != THttpReadResult::Ok) return result;
  if (!HeadFramingValid()) return THttpReadResult::Malformed;
  const auto& message = FParser.get();
  head.Method = ToStd(message.method_string());
  head.Target = ToStd(message.target());
  // Headers are reset so a reused head keeps no earlier entries.
  head.Headers = THttpHeaders();
  for (const auto& field : message)
    head.Headers.Add(std::string(ToStd(field.name_string())), std::string(ToStd(field.value())));
  const auto length = FParser.content_length();
  // A length above the int64 range becomes -1 here, but AnnouncedOver still sees the full value.
  head.ContentLength = length && *length <= uint64_t(std::numeric_limits<int64_t>::max()) ? int64_t(*length) : -1;
  head.Chunked = FParser.chunked();
  return THttpReadResult::Ok;
}

// The parser is already done after the head when no body is framed, for example with no
// Content-Length and no chunked coding.
bool THttpRequestReader::HasBody() const { return !FParser.is_done(); }

bool THttpRequestReader::ExpectsContinue() const {
  const auto& message = FParser.get();
  // Expect is honoured only from HTTP/1.1 on. A missing field reads as empty.
  return message.version() >= 11 && EqualsIgnoreCase(ToStd(message[http::field::expect]), "100-continue");
}

namespace {
// A limit of zero or below admits no body bytes; for example, -5 gives 0.
uint64_t Allowed(int64_t limit) { return limit > 0 ? uint64_t(limit) : 0; }
}  // namespace

bool THttpRequestReader::AnnouncedOver(int64_t limit) const {
  const auto announced = FParser.content_length();
  return announced && *announced > Allowed(limit);
}

THttpReadResult THttpRequestReader::ReadBody(int64_t limit, std::string& body) {
  // Checked again here, so ReadBody refuses on its own as well.
  if (AnnouncedOver(limit)) return THttpReadResult::TooLarge;
  FBodyLimit = Allowed(limit);
  FParser.body_limit(FBodyLimit);
  const THttpReadResult result = Pump(TStage::Body);
  if (result == THttpReadResult::Ok) body = FParser.release().body();
  return result;
}

// Example: "a%2Fb+c" with plusIsSpace gives "a/b c". An escape without two hex digits, such as
// "%zz", is copied unchanged.
std::string PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

// Example: "/a%20b?x=1&&y" gives Path "/a b", Query "x=1&&y" and params (x, 1) and (y, empty).
// Only the query turns '+' into a space, and empty pairs are skipped.
void SplitRequestTarget(THttpRequest& request) {
  const std::string_view target = StripAbsoluteForm(request.Target);
  const size_t mark = target.find('?');
  request.Path = PercentDecode(target.substr(0, mark), false);
  request.Query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
  request.QueryParams.clear();
  std::string_view rest = request.Query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    request.QueryParams.emplace_back(
        PercentDecode(pair.substr(0, eq), true),
        eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true));
  }
}
