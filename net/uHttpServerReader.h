#pragma once
// Reads one HTTP/1.x request from a byte source in the two stages the server admits it in:
// first the head (at most HeadLimit bytes), then, once the owner has seen the head and
// chosen a limit, the body. The server reads from its socket; the fuzz target reads from
// memory, so both go through exactly this code.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/uHttpServer.h"

// Where request bytes come from.
class THttpByteSource {
 public:
  virtual ~THttpByteSource() = default;
  // Reads between 1 and `size` bytes into `data`, blocking until some arrive. Returns 0
  // with `ec` set at the end of the stream or on failure.
  virtual size_t ReadSome(char* data, size_t size, boost::system::error_code& ec) = 0;
};

enum class THttpReadResult {
  Ok,
  Closed,     // the stream ended or failed before the stage was complete
  Malformed,  // not HTTP we accept: bad start line, header or chunk, head too large
  TooLarge,   // the body (framing included) is announced or grows over the limit, or a
              // chunk-size line or the trailer section outgrows FramingLimit
};

class THttpRequestReader {
 public:
  static constexpr uint32_t HeadLimit = 16 * 1024;
  // The longest chunk-size line (extensions included) or trailer section accepted.
  static constexpr uint32_t FramingLimit = 4096;

  explicit THttpRequestReader(THttpByteSource& source);

  // Reads and parses the head. On Ok, `head` holds method, target, headers and framing.
  THttpReadResult ReadHead(THttpRequestHead& head);
  // After ReadHead: whether a body follows, and whether the client waits for
  // "100 Continue" before sending it.
  bool HasBody() const;
  bool ExpectsContinue() const;
  // The announced Content-Length exceeds `limit` (the body must not be read at all).
  bool AnnouncedOver(int64_t limit) const;
  // Reads the body into `body`. Everything the body stage reads counts against `limit`:
  // the data, and for a chunked body its chunk-size lines, extensions and trailers too. A
  // body that would need more is refused (TooLarge) as soon as that shows, so the buffer
  // never holds more than the limit plus one read.
  THttpReadResult ReadBody(int64_t limit, std::string& body);

 private:
  enum class TStage { Head, Body };
  THttpReadResult Pump(TStage stage);
  bool StageDone(TStage stage) const;
  bool HeadFramingValid() const;
  // Body stage, the parser waiting for more: whether what it holds and has taken
  // already leaves room under the limit.
  bool BodyFramingFits() const;

  THttpByteSource& FSource;
  boost::beast::flat_buffer FBuffer;
  boost::beast::http::request_parser<boost::beast::http::string_body> FParser;
  uint64_t FBodyLimit = 0;
  uint64_t FBodyConsumed = 0;  // bytes of the body stage the parser has taken
};

// Fills Path, Query and QueryParams of `request` from its Target: the path is
// percent-decoded and without the query; query names and values are decoded with "+" as a
// blank. An absolute target ("http://host/path") is reduced to its path.
void SplitRequestTarget(THttpRequest& request);
// Decodes %XX escapes; an incomplete or non-hex escape stays as it is.
std::string PercentDecode(std::string_view text, bool plusIsSpace);
