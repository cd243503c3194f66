#pragma once
// The HTTPS client of the gateway: every call to the cloud and to the billing API goes
// through HttpsCall or HttpsDownload. One blocking exchange per call on its own libcurl
// handle, so both functions are safe to call from any number of threads at once.
//
// Fixed behaviour of every call:
// - TLS peer and host verification always on, against the system CA store plus, when
//   given, one extra CA file (tests trust their private test CA this way).
// - Redirects are never followed: a 3xx answer is returned as it is.
// - No cookie engine, no proxy (environment proxy variables are ignored), no compression,
//   HTTP/1.1, no retries.
// - Request headers on the wire, in this order: Host, User-Agent (only when the request
//   names one), the request's headers exactly in their order, then Content-Length for a
//   POST. Nothing else: libcurl's default "Accept: */*", "Expect: 100-continue" and POST
//   Content-Type are suppressed unless the request sends those headers itself.
//
// Failures (transport, TLS, time-outs, limits, aborts) raise EHttpsError or one of its
// subclasses; any HTTP status, including 3xx/4xx/5xx, is a normal result.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/uErrors.h"
#include "net/uHttpServer.h"

ORVANE_DECLARE_EXCEPTION(EHttpsError, EOrvane);
// The answer declared or delivered more bytes than the request's AnswerLimit.
ORVANE_DECLARE_EXCEPTION(EHttpsAnswerTooLarge, EHttpsError);
// The connect or response time-out ran out.
ORVANE_DECLARE_EXCEPTION(EHttpsTimeout, EHttpsError);

enum class THttpsMethod { Get, Post };

struct THttpsRequest {
  THttpsMethod Method = THttpsMethod::Post;
  std::string Url;   // http:// or https:// only
  std::string Body;  // sent with POST; ignored for GET
  // Sent exactly in this order. A value may be empty; CR, LF or NUL in a name or value
  // raise EHttpsError before anything is sent.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::optional<std::string> UserAgent;  // nullopt: no User-Agent header at all
  uint32_t ConnectTimeoutMs = 5000;
  // HttpsCall: the whole exchange must end within this time.
  // HttpsDownload: the longest wait for the next bytes (a large package may take longer
  // than this in total; a stalled one may not).
  uint32_t ResponseTimeoutMs = 10000;
  uint64_t AnswerLimit = 0;           // largest answer body in bytes; 0 = no limit
  std::filesystem::path ExtraCaFile;  // trusted in addition to the system store; empty = none
};

struct THttpsResult {
  int Status = 0;
  std::string Body;      // empty for HttpsDownload
  THttpHeaders Headers;  // of the final answer; names compare without regard to case
};

// Sends the request and returns the answer. An answer whose declared Content-Length
// exceeds AnswerLimit fails before its body is read; one that grows past it is cut off as
// soon as it does (EHttpsAnswerTooLarge).
THttpsResult HttpsCall(const THttpsRequest& request);

// Called with the number of body bytes written so far, also while no bytes arrive (about
// once a second); returning false aborts the transfer.
using THttpsProgressProc = std::function<bool(uint64_t bytesSoFar)>;

// Sends the request and writes the answer body, whatever the status, into `file`
// (created or truncated). On any failure the file is removed and EHttpsError (or a
// subclass) is raised; an abort through `keepGoing` raises EHttpsError "aborted".
THttpsResult HttpsDownload(const THttpsRequest& request, const std::filesystem::path& file,
                           const THttpsProgressProc& keepGoing);

// Receives the answer body piece by piece, in order; returning false aborts the transfer
// (EHttpsError "cannot store the answer"). For callers that write the body their own way.
using THttpsBodySink = std::function<bool(std::string_view bytes)>;

// As above, but hands the answer body, whatever the status, to `sink` instead of a file.
THttpsResult HttpsDownload(const THttpsRequest& request, const THttpsBodySink& sink,
                           const THttpsProgressProc& keepGoing);
