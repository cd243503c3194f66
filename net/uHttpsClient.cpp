/*
 * Runs blocking HTTP(S) exchanges, each on a fresh libcurl easy handle. HttpsCall and the two
 * HttpsDownload overloads fill a TTransfer with the limit, the body sink and, for downloads, the
 * progress and stall settings. Perform then builds the header list, applies ConfigureCommon,
 * installs the shared trust store through the SSL context callback and runs curl_easy_perform.
 * libcurl reports back through OnBody, OnHeaderLine and, for downloads, OnProgress, which set
 * TTransfer flags that RaiseFailure turns into specific exceptions. The file overload wraps the
 * sink overload with a FILE writer and deletes the file on any failure.
 */
#include "net/uHttpsClient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/uText.h"
#include "net/uTrustStore.h"

namespace {

using TSteady = std::chrono::steady_clock;

// If curl_global_init throws out of the lambda, call_once leaves the flag unset, so the next call
// tries again instead of running with libcurl uninitialised.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw EHttpsError("libcurl could not be initialised");
  });
}

// One deleter type with an overload per pointer type lets both unique_ptr aliases below share it.
struct TCurlDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using TEasyHandle = std::unique_ptr<CURL, TCurlDeleter>;
using THeaderList = std::unique_ptr<curl_slist, TCurlDeleter>;

// Global initialisation always comes before the first easy handle, and a null handle becomes
// EHttpsError, so callers never get an empty TEasyHandle.
TEasyHandle NewEasy() {
  InitCurlOnce();
  TEasyHandle easy(curl_easy_init());
  if (!easy) throw EHttpsError("libcurl could not create a handle");
  return easy;
}

// Hands the call's shared trust store to the TLS context libcurl set up (replacing the
// CAs libcurl loaded itself, which it was told not to).
CURLcode UseTrustStore(CURL*, void* sslContext, void* store) {
  // The set1 form adds a reference to the store, so the SSL context keeps it alive on its own
  // terms while the caller's shared_ptr is held as well.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// The explicit length 3 puts the NUL into the search set; a plain "\r\n\0" literal would end at
// the NUL and check only CR and LF.
bool HasBreakingChar(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Names compare without case, so a request header "accept" also stops the "Accept:" removal
// marker.
bool RequestHasHeader(const THttpsRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.Headers)
    if (EqualsIgnoreCase(n, name)) return true;
  return false;
}

// The request's headers in order, followed by removal markers for the headers libcurl
// would otherwise add on its own.
THeaderList BuildHeaderList(const THttpsRequest& request) {
  // The list starts null, and curl_slist_append with a null list creates a new one.
  THeaderList list;
  auto append = [&list](const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list untouched, so the throw
    // below still frees it through the deleter.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw EHttpsError("out of memory building request headers");
    (void)list.release();
    list.reset(grown);
  };
  for (const auto& [name, value] : request.Headers) {
    // A colon in the name would split the header line wrongly, and CR, LF or NUL would break the
    // wire format, so the call fails before anything is sent.
    if (name.empty() || name.find(':') != std::string::npos || HasBreakingChar(name) || HasBreakingChar(value))
      throw EHttpsError("invalid request header: " + name);
    append(value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends an empty value
  }
  // An empty "Name:" makes libcurl drop its own default header of that name; this is added only
  // when the caller sends no such header.
  if (!RequestHasHeader(request, "Accept")) append("Accept:");
  if (!RequestHasHeader(request, "Expect")) append("Expect:");
  if (request.Method == THttpsMethod::Post && !RequestHasHeader(request, "Content-Type")) append("Content-Type:");
  return list;
}

// State shared with libcurl's callbacks during one transfer.
struct TTransfer {
  // Copied from AnswerLimit; 0 disables the check in OnBody.
  uint64_t Limit = 0;
  // Body bytes the sink has accepted; this is also the count passed to the progress callback.
  uint64_t Received = 0;
  // These four flags are set by the callbacks when they stop the transfer. libcurl itself reports
  // only a generic write or abort code, so RaiseFailure reads the cause from them.
  bool TooLarge = false;
  bool Aborted = false;
  bool Stalled = false;
  bool SinkFailed = false;
  std::function<bool(std::string_view)> Sink;  // false = cannot store the bytes
  THttpHeaders Headers;
  // Downloads only.
  const THttpsProgressProc* KeepGoing = nullptr;
  std::chrono::milliseconds StallLimit{0};
  // Updated by every body or header callback; OnProgress compares it with StallLimit.
  TSteady::time_point LastActivity = TSteady::now();
};

// Any return value other than bytes makes libcurl abort the transfer. Example: Limit 100, Received
// 90, a 20-byte piece gives 110 > 100, so TooLarge is set and the sink never sees those bytes.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<TTransfer*>(user);
  const size_t bytes = size * count;
  t.LastActivity = TSteady::now();
  if (t.Limit != 0 && t.Received + bytes > t.Limit) {
    t.TooLarge = true;
    return 0;
  }
  if (!t.Sink(std::string_view(data, bytes))) {
    t.SinkFailed = true;
    return 0;
  }
  // Received grows only after the sink has accepted the bytes, so it never counts bytes that were
  // refused.
  t.Received += bytes;
  return bytes;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<TTransfer*>(user);
  const size_t bytes = size * count;
  t.LastActivity = TSteady::now();
  const std::string_view line(data, bytes);
  // A status line begins each answer, so after "HTTP/1.1 100 Continue" the headers collected so
  // far are dropped and only the final answer's headers remain.
  if (line.starts_with("HTTP/")) {
    t.Headers = THttpHeaders();  // a new answer (after 1xx) starts its own header set
    return bytes;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped, and colon > 0 ignores lines
  // that begin with ':'.
  if (colon != std::string_view::npos && colon > 0)
    t.Headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  return bytes;
}

// libcurl calls this about once a second even while no data arrives, so a stall is detected
// without any body traffic. Example: StallLimit 10000 ms with the last bytes 10.5 s ago sets
// Stalled. A non-zero return aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<TTransfer*>(user);
  // The abort check runs only when a callback is set and the std::function is non-empty.
  if (t.KeepGoing && *t.KeepGoing && !(*t.KeepGoing)(t.Received)) {
    t.Aborted = true;
    return 1;
  }
  if (t.StallLimit.count() > 0 && TSteady::now() - t.LastActivity > t.StallLimit) {
    t.Stalled = true;
    return 1;
  }
  return 0;
}

template <typename T>
void SetOption(CURL* easy, CURLoption option, T value) {
  // Each setopt is checked, and a refused option throws with its numeric id.
  if (curl_easy_setopt(easy, option, value) != CURLE_OK)
    throw EHttpsError("libcurl refused option " + std::to_string(static_cast<int>(option)));
}

// Everything that makes the handle behave as the header of this file promises.
void ConfigureCommon(CURL* easy, const THttpsRequest& request, TTransfer& transfer, curl_slist* headers,
                     char* errorText) {
  // libcurl writes into errorText until the transfer ends, so the buffer must outlive
  // curl_easy_perform; Perform keeps it on its own stack.
  SetOption(easy, CURLOPT_ERRORBUFFER, errorText);
  SetOption(easy, CURLOPT_URL, request.Url.c_str());
  SetOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without signals, libcurl times out without SIGALRM, which is needed when several threads run
  // calls at once.
  SetOption(easy, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string turns proxies off, including ones named in environment variables.
  SetOption(easy, CURLOPT_PROXY, "");
  SetOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
  SetOption(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  SetOption(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  SetOption(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  SetOption(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.ConnectTimeoutMs));
  SetOption(easy, CURLOPT_HTTPHEADER, headers);
  if (request.UserAgent) SetOption(easy, CURLOPT_USERAGENT, request.UserAgent->c_str());
  // This lets libcurl refuse an announced Content-Length over the limit before reading the body;
  // OnBody enforces the limit for bodies whose size is not announced.
  if (request.AnswerLimit != 0)
    SetOption(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.AnswerLimit));
  if (request.Method == THttpsMethod::Post) {
    SetOption(easy, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so request.Body must stay unchanged until the transfer
    // ends, which the const reference through Perform ensures.
    SetOption(easy, CURLOPT_POSTFIELDS, request.Body.data());
    SetOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  } else {
    SetOption(easy, CURLOPT_HTTPGET, 1L);
  }
  SetOption(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  SetOption(easy, CURLOPT_WRITEDATA, &transfer);
  SetOption(easy, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  SetOption(easy, CURLOPT_HEADERDATA, &transfer);
}

std::string Detail(CURLcode code, const char* errorText) {
  // libcurl fills errorText only on failure; when it is empty, the generic text for the code is
  // used.
  return *errorText ? std::string(errorText) : std::string(curl_easy_strerror(code));
}

[[noreturn]] void RaiseFailure(CURLcode code, const TTransfer& t, const THttpsRequest& request, const char* errorText) {
  const std::string limit = std::to_string(request.AnswerLimit);
  // The callback flags are checked before the code because an abort from a callback surfaces only
  // as a generic write or abort error.
  if (t.TooLarge || code == CURLE_FILESIZE_EXCEEDED)
    throw EHttpsAnswerTooLarge("answer too large (over " + limit + " bytes)");
  if (t.Aborted) throw EHttpsError("aborted");
  if (t.Stalled) throw EHttpsTimeout("timed out (no data for " + std::to_string(request.ResponseTimeoutMs) + " ms)");
  if (t.SinkFailed) throw EHttpsError("cannot store the answer");
  const std::string detail = Detail(code, errorText);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      throw EHttpsTimeout("timed out: " + detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      throw EHttpsError("connect failed: " + detail);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      throw EHttpsError("TLS failed: " + detail);
    default:
      throw EHttpsError("transfer failed: " + detail);
  }
}

// Runs the configured transfer; returns the final answer's status and headers.
THttpsResult Perform(CURL* easy, const THttpsRequest& request, TTransfer& transfer) {
  // headers, errorText and trust are locals so they all live until curl_easy_perform returns.
  THeaderList headers = BuildHeaderList(request);
  char errorText[CURL_ERROR_SIZE] = {0};
  ConfigureCommon(easy, request, transfer, headers.get(), errorText);
  const std::shared_ptr<X509_STORE> trust = TrustStoreWith(request.ExtraCaFile);
  // Clearing CAINFO and CAPATH keeps libcurl from loading its default bundle, so the store set in
  // UseTrustStore is the only one used.
  SetOption(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  SetOption(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  SetOption(easy, CURLOPT_SSL_CTX_FUNCTION, &UseTrustStore);
  SetOption(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust.get()));
  const CURLcode code = curl_easy_perform(easy);
  if (code != CURLE_OK) RaiseFailure(code, transfer, request, errorText);
  long status = 0;
  // The return code is not checked; status stays 0 when no response code is available.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  THttpsResult result;
  result.Status = static_cast<int>(status);
  result.Headers = std::move(transfer.Headers);
  return result;
}

struct TFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// The answer is collected in a string whose sink never refuses. CURLOPT_TIMEOUT_MS bounds the
// whole exchange, and with no progress callback there is no stall check.
THttpsResult HttpsCall(const THttpsRequest& request) {
  TEasyHandle easy = NewEasy();
  std::string body;
  TTransfer transfer;
  transfer.Limit = request.AnswerLimit;
  transfer.Sink = [&body](std::string_view bytes) {
    body.append(bytes);
    return true;
  };
  SetOption(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(request.ResponseTimeoutMs));
  THttpsResult result = Perform(easy.get(), request, transfer);
  result.Body = std::move(body);
  return result;
}

// No overall timeout is set here. ResponseTimeoutMs instead limits the gap between received bytes,
// and a value of 0 turns the stall check off. NOPROGRESS must be 0, or the xferinfo callback is
// never called.
THttpsResult HttpsDownload(const THttpsRequest& request, const THttpsBodySink& sink,
                           const THttpsProgressProc& keepGoing) {
  TEasyHandle easy = NewEasy();
  TTransfer transfer;
  transfer.Limit = request.AnswerLimit;
  transfer.Sink = sink;
  transfer.KeepGoing = &keepGoing;
  transfer.StallLimit = std::chrono::milliseconds(request.ResponseTimeoutMs);
  // The stall clock starts just before the transfer is configured.
  transfer.LastActivity = TSteady::now();
  SetOption(easy.get(), CURLOPT_NOPROGRESS, 0L);
  SetOption(easy.get(), CURLOPT_XFERINFOFUNCTION, &OnProgress);
  SetOption(easy.get(), CURLOPT_XFERINFODATA, &transfer);
  return Perform(easy.get(), request, transfer);
}

THttpsResult HttpsDownload(const THttpsRequest& request, const std::filesystem::path& file,
                           const THttpsProgressProc& keepGoing) {
  // "wb" creates the file or truncates an existing one.
  std::unique_ptr<std::FILE, TFileCloser> out(std::fopen(file.c_str(), "wb"));
  if (!out) throw EHttpsError("cannot create " + file.string());
  try {
    THttpsResult result = HttpsDownload(
        request,
        [&out](std::string_view bytes) {
          // A short fwrite returns false, which sets SinkFailed and stops the transfer.
          return std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
        },
        keepGoing);
    // fclose flushes buffered data, so a failure here can mean lost bytes. The pointer is released
    // first so the deleter does not close it a second time.
    if (std::fclose(out.release()) != 0) throw EHttpsError("cannot write " + file.string());
    return result;
  } catch (...) {
    // Closes the file before removing it. After the release in the fclose path the pointer is
    // already null and this does nothing.
    out.reset();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from replacing the exception being rethrown.
    std::filesystem::remove(file, ignored);
    throw;
  }
}
