#pragma once
// The cloud's notice answer for the seats' /getNotice polls: fetched from "/pc-notice" at
// most once per 20 s, cached, and cut per seat on every poll. The cut keeps the cloud's
// own members (such as "notices") as they came, replaces the receipts by those addressed
// to this seat and not yet shown, and adds the seat's "seat_lock" from the notice relay.
//
// Receipts come either as a plain "netfee_receipts" list, each for the seats named in its
// "to", or in the paged catch-up form ("receipt_page" with that page's rows), which the
// receipt fallback accumulates and hands out 50 at a time per seat.
//
// A failed fetch never fails a poll: it is logged once ("NOTICE_FETCH_FAILED") and the
// empty answer {"ok":true,"notices":[]} is cached for the same 20 s.
//
// Thread safety: every public method takes the notice lock; the fetch runs with it held,
// so concurrent polls wait for one cloud request and share its answer. The relay's own
// lock is taken inside the notice lock (never the other way round).
#include <cstdint>
#include <string>

#include "core/uJson.h"
#include "core/uMutex.h"
#include "gateway/host/uGatewayLog.h"
#include "gateway/notices/uNetfeeNoticeFallback.h"

struct TOrvaneConfig;
class TCloudClient;
class TNoticeRelay;

inline constexpr const char* kNoticePath = "/pc-notice";
inline constexpr uint64_t kNoticeCacheMs = 20000;
inline constexpr uint64_t kNoticeAnswerLimitChars = 1048576;
inline constexpr uint32_t kNoticeConnectTimeoutMs = 4000;
inline constexpr uint32_t kNoticeResponseTimeoutMs = 6000;
inline constexpr const char* kEmptyNoticeAnswer = R"({"ok":true,"notices":[]})";

class TNoticeFetch {
 public:
  // Uses NetBarId and BackendClientSecret of `config`; `cloud` and `log` must outlive
  // this object. `log` receives (event, detail).
  TNoticeFetch(const TOrvaneConfig& config, const TCloudClient& cloud, TWorkerLogProc log);
  TNoticeFetch(const TNoticeFetch&) = delete;
  TNoticeFetch& operator=(const TNoticeFetch&) = delete;

  // The notice answer for the seat `computer` (may be empty), fetching first when the
  // cache is empty or 20 s old.
  std::string AnswerForSeat(const std::string& computer, TNoticeRelay& relay);

  // The receipt fallback's expiry of `key` for `computer` (0 when it holds none).
  int64_t ReceiptExpiry(const std::string& computer, const std::string& key);

 private:
  // A cloud answer to cache: the text as it came (plain form) or with the page taken
  // out (paged form), and the same parsed.
  struct TFetchedNotices {
    std::string Text;
    TJsonValue Object;
  };

  void RefreshLocked() REQUIRES(FNoticeLock);
  // Raises with the reason of a failed fetch; a page is applied to the fallback here.
  TFetchedNotices FetchLocked() REQUIRES(FNoticeLock);
  std::string RequestBodyLocked() const REQUIRES(FNoticeLock);
  TJsonValue ReceiptsForSeatLocked(const std::string& computer, TNoticeRelay& relay) REQUIRES(FNoticeLock);

  const std::string FStore;
  const std::string FSecret;
  const TCloudClient& FCloud;
  const TWorkerLogProc FLog;

  // Held across the fetch, so that concurrent seats wait for one cloud call.
  TMutex FNoticeLock;
  std::string FNoticeJson GUARDED_BY(FNoticeLock);   // the cached answer as text; empty before the first fetch
  TJsonValue FNoticeObject GUARDED_BY(FNoticeLock);  // the same, parsed
  uint64_t FNoticeAt GUARDED_BY(FNoticeLock) = 0;    // tick when it was stored
  TNetfeeNoticeFallback FReceiptFallback GUARDED_BY(FNoticeLock);
};
