#pragma once
// The receipt fallback: net-fee arrival receipts that the cloud hands over in pages when
// the relay's queue could not take them ("compatible catch-up"). The gateway accumulates
// the pages of one receipt session ("scope") and gives each seat its own receipts, at most
// 50 per poll, walking through them and then starting over, until a receipt expires, its
// seat changes member or session, or the cloud starts a new scope.
//
// A page is the cloud answer's "receipt_page" object ("scope", "next_cursor", "more",
// "targets": [[computer, member id, session id], ...]) with the rows of its
// "netfee_receipts" array. Each row is a receipt object for exactly one seat, kept and
// handed to that seat as it came (compact JSON).
//
// Not thread-safe: the owner calls every method under its notice lock.
#include <cstdint>
#include <map>
#include <string>

#include "core/uJson.h"

inline constexpr size_t kFallbackMaxRows = 4096;
inline constexpr size_t kFallbackMaxReaders = 4096;
inline constexpr size_t kFallbackMaxTargets = 4096;
inline constexpr size_t kFallbackPageRows = 50;
inline constexpr size_t kFallbackWindowRows = 50;
inline constexpr size_t kFallbackMaxRowChars = 2048;

class TNetfeeNoticeFallback {
 public:
  // Checks the page and its rows completely, then takes them; raises EOrvane with the
  // reason of the first failed check and changes nothing then. `page` or `rows` may be
  // null (refused).
  void Apply(const TJsonValue* page, const TJsonValue* rows);

  // The next window of receipts for `computer` (case ignored): at most 50 rows after the
  // last one handed to it, starting over from its first row once all were handed out.
  // Empty for an empty name or a seat without rows.
  TJsonValue ForComputer(const std::string& computer);

  // The "expires_at" of receipt `key` ("nf" + number) when that row is held for exactly
  // the seat `computer` (trimmed, case ignored); 0 otherwise.
  int64_t ReceiptExpiry(const std::string& computer, const std::string& key) const;

  const std::string& Scope() const { return FScope; }
  int64_t Cursor() const { return FCursor; }
  bool More() const { return FMore; }
  // The cursor the next cloud request continues from: Cursor while the cloud has more
  // pages, else 0 (from the start of the scope).
  int64_t NextRequestCursor() const { return FMore ? FCursor : 0; }
  size_t RowCount() const { return FRows.size(); }

 private:
  struct TRow {
    std::string Json;      // the row as it came, compact
    std::string Computer;  // lower-cased name of its one seat
    std::string Session;   // member id ":" session id
    int64_t ExpiresAt = 0;
  };
  struct TPage;

  static TPage CheckPage(const TJsonValue* page, const TJsonValue* rows, const std::string& currentScope,
                         int64_t continueFrom, int64_t now);
  void Prune(int64_t now);
  void RememberReader(const std::string& computer, int64_t number);

  std::string FScope;
  int64_t FCursor = 0;
  bool FMore = false;
  std::map<int64_t, TRow> FRows;                // by receipt number
  std::map<std::string, int64_t> FReaders;      // lower-cased computer -> last number handed out
  std::map<std::string, std::string> FTargets;  // lower-cased computer -> member id ":" session id
};
