// Raw bytes through the LAN HTTP server's request reader: the head, the body under a limit,
// then the target split. The first input byte picks how the bytes are cut into reads (so
// heads and chunks arrive split at every place), the second the body limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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

 private:
  const uint8_t* FData;
  size_t FSize, FStep, FPos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t step = data[0] == 0 ? 65536 : data[0];
  const int64_t limit = int64_t(data[1]) * 64;
  TMemorySource source(data + 2, size - 2, step);
  THttpRequestReader reader(source);
  THttpRequestHead head;
  if (reader.ReadHead(head) != THttpReadResult::Ok) return 0;
  if (head.Method.empty()) std::abort();
  THttpRequest request;
  request.Target = head.Target;
  SplitRequestTarget(request);
  if (request.Path.size() > request.Target.size() || request.Query.size() > request.Target.size()) std::abort();
  const bool over = reader.AnnouncedOver(limit);
  const THttpReadResult result = reader.ReadBody(limit, request.Body);
  if (over && result != THttpReadResult::TooLarge) std::abort();
  if (result == THttpReadResult::Ok && int64_t(request.Body.size()) > limit) std::abort();
  return 0;
}
