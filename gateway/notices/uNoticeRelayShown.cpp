// The shown-receipt store of the notice relay: receipts a seat has displayed are never
// handed out again until they expire, across restarts too.
#include "core/uClock.h"
#include "core/uText.h"
#include "gateway/notices/uNoticeRelay.h"

// The load runs outside the lock. The loaded store replaces FShown whole, and the path lets
// MarkReceiptShown persist later additions.
void TNoticeRelay::UseShownFile(const std::filesystem::path& file) {
  std::string setAside;
  TShownReceipts shown = LoadShownReceipts(file, UnixNow(), &setAside);
  if (!setAside.empty()) Log("STATE_FILE_SET_ASIDE", "", setAside);
  TMutexLock lock(FLock);
  FShownFile = file;
  FShown = std::move(shown);
}

// Gives the expiry of the first notice with this key aimed at the seat, matching the seat's name
// in any case. It returns 0 for an invalid key, an empty seat or no match.
int64_t TNoticeRelay::ReceiptExpiry(const std::string& computer, const std::string& key) {
  const std::string seat = Trim(computer);
  if (!IsReceiptKey(key) || seat.empty()) return 0;
  TMutexLock lock(FLock);
  for (const TRelayNotice& notice : FNotices)
    if (notice.Key == key && EqualsIgnoreCase(notice.Target, seat)) return notice.ExpiresAt;
  return 0;
}

// An expiry not after now is refused. A key already stored returns true without a save. Pruning
// runs before the capacity check so expired keys free room, and each new key rewrites the whole
// file.
bool TNoticeRelay::MarkReceiptShown(const std::string& key, int64_t expiry) {
  const int64_t now = UnixNow();
  if (!IsReceiptKey(key) || now >= expiry) return false;
  TMutexLock lock(FLock);
  if (FShown.count(key)) return true;
  PruneLocked(now);
  if (FShown.size() >= kMaxShownReceipts) return false;
  FShown.emplace(key, expiry);
  if (!FShownFile.empty()) SaveShownReceipts(FShownFile, FShown);
  return true;
}

bool TNoticeRelay::ReceiptShown(const std::string& key) {
  TMutexLock lock(FLock);
  return FShown.count(key) > 0;
}
