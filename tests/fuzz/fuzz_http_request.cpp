// Raw bytes through the LAN HTTP server's request reader: the head, the body under a limit,
// then the target split. The first input byte picks how the bytes are cut into reads (so
// heads and chunks arrive split at every place), the second the body limit; when its top
// bit is set, the input is a chunked body (chunk-size lines, extensions, data, trailers)
// behind a fixed chunked POST head, so that the fuzzer spends its effort on the framing.
//
// Checked: a body read Ok never exceeds the limit, and the body stage never takes in more
// than the limit plus one read from the source, however the framing goes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "net/uHttpServerReader.h"

namespace {

class TMemorySource : public THttpByteSource {
 public:
  TMemorySource(const uint8_t* data, size_t size, size_t step) : FData(data), FSize(size), FStep(step) {}
  size_t ReadSome(char* data, size_t size, boost::system::error_code& ec) override {
    if (FPos == FSize) {
      ec = boost::beast::http::error::end_of_stream;
      return 0;
    }
    const size_t count = std::min({size, FStep, FSize - FPos});
    std::memcpy(data, FData + FPos, count);
    FPos += count;
    return count;
  }
  size_t Position() const { return FPos; }

 private:
  const uint8_t* FData;
  size_t FSize, FStep, FPos = 0;
};

}  // namespace

constexpr std::string_view ChunkedHead = "POST /getNotice HTTP/1.1\r\nHost: g\r\nTransfer-Encoding: chunked\r\n\r\n";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t step = data[0] == 0 ? 65536 : data[0];
  const bool chunkedOnly = (data[1] & 0x80) != 0;
  const int64_t limit = int64_t(data[1] & 0x7F) * 64;
  std::string input;
  if (chunkedOnly) input = ChunkedHead;
  input.append(reinterpret_cast<const char*>(data + 2), size - 2);
  TMemorySource source(reinterpret_cast<const uint8_t*>(input.data()), input.size(), step);
  THttpRequestReader reader(source);
  THttpRequestHead head;
  if (reader.ReadHead(head) != THttpReadResult::Ok) return 0;
  if (chunkedOnly && !head.Chunked) std::abort();
  const size_t afterHead = source.Position();
  if (head.Method.empty()) std::abort();
  THttpRequest request;
  request.Target = head.Target;
  SplitRequestTarget(request);
  if (request.Path.size() > request.Target.size() || request.Query.size() > request.Target.size()) std::abort();
  const bool over = reader.AnnouncedOver(limit);
  const THttpReadResult result = reader.ReadBody(limit, request.Body);
  if (over && result != THttpReadResult::TooLarge) std::abort();
  if (result == THttpReadResult::Ok && int64_t(request.Body.size()) > limit) std::abort();
  if (source.Position() - afterHead > size_t(limit) + step) std::abort();
  return 0;
}
