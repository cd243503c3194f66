/*
 * Keeps the paged receipt fallback. Apply hands a cloud page to CheckPage, which validates the
 * scope, the cursor, the target snapshot and every row before anything is stored. Apply then
 * either replaces the held rows or merges into them, keyed by receipt number. ForComputer prunes
 * the rows by expiry and by the target snapshot, then hands out a seat's rows in windows; FReaders
 * remembers where each seat's last window ended, so that successive polls walk forward and wrap
 * around. The held scope and cursor feed the next cloud request.
 */
#include "gateway/notices/uNetfeeNoticeFallback.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/uClock.h"
#include "core/uErrors.h"
#include "core/uText.h"

namespace {

constexpr const char* kNoPage = "到账补收缺少分页信息";
constexpr const char* kBadScope = "到账补收会话代次无效";
constexpr const char* kBadPage = "到账补收分页无效";
constexpr const char* kBadTargets = "到账补收机位快照无效";
constexpr const char* kBadRow = "到账补收记录无效";
constexpr const char* kBadSource = "到账补收来源无效";
constexpr const char* kBadOrder = "到账补收记录归属或顺序无效";
constexpr const char* kForeignRow = "到账补收记录不属于当前机位会员会话";
constexpr const char* kCursorGap = "到账补收游标不连续";

constexpr const char* kReceiptTitle = "网费到帐通知";
constexpr size_t kScopeChars = 64;
constexpr size_t kMaxComputerChars = 64;

bool IsLowerHex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Empty is accepted here, but CheckPage then demands an empty page with cursor 0; otherwise
// exactly 64 lower-case hex digits.
bool IsValidScope(const std::string& scope) {
  return scope.empty() || (scope.size() == kScopeChars && IsLowerHex(scope));
}

bool IsReceiptSource(const std::string& source) { return source == "exchange" || source == "game" || source == "gift"; }

// The receipt number of "nf" + decimal digits written without leading zeros; nullopt for
// anything else, so that a row is found again under exactly the key the seat reports.
std::optional<int64_t> ReceiptNumber(std::string_view key) {
  if (key.size() < 3 || key.substr(0, 2) != "nf") return std::nullopt;
  const std::string_view digits = key.substr(2);
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  const std::optional<int64_t> number = ParseInt64(digits);
  // The round trip through to_string keeps numbers canonical: "nf42" gives 42, "nf042" is refused
  // because "42" differs from "042", and "nf0" is refused as below 1.
  if (!number || *number < 1 || std::to_string(*number) != digits) return std::nullopt;
  return number;
}

bool IsPositive(const std::optional<int64_t>& value) { return value && *value >= 1; }

std::string SessionText(int64_t member, int64_t session) {
  return std::to_string(member) + ":" + std::to_string(session);
}

bool IsTargetName(const TJsonValue& value) {
  const std::optional<std::string> name = value.AsString();
  if (!name) return false;
  const size_t chars = CharCount(*name);
  // Names are counted in characters, not bytes, and may not hold NUL, CR or LF; the explicit
  // length 3 makes the embedded NUL part of the search set.
  return chars >= 1 && chars <= kMaxComputerChars && name->find_first_of(std::string("\0\r\n", 3)) == std::string::npos;
}

// Lower-cased computer name -> member id ":" session id.
std::map<std::string, std::string> CheckTargets(const TJsonValue& targets) {
  std::map<std::string, std::string> snapshot;
  for (const TJsonValue& triple : targets.Items()) {
    const std::vector<TJsonValue>& parts = triple.Items();
    if (!triple.IsArray() || parts.size() != 3 || !IsTargetName(parts[0])) throw EOrvane(kBadTargets);
    const std::optional<int64_t> member = parts[1].AsInt64();
    const std::optional<int64_t> session = parts[2].AsInt64();
    if (!IsPositive(member) || !IsPositive(session)) throw EOrvane(kBadTargets);
    // Names are lower-cased before insertion, so "PC1" and "pc1" in one snapshot collide and the
    // whole page is refused as a duplicate.
    if (!snapshot.emplace(LowerAscii(*parts[0].AsString()), SessionText(*member, *session)).second)
      throw EOrvane(kBadTargets);
  }
  return snapshot;
}

// The one seat of a row: "to" must be an array of exactly one non-empty string.
std::optional<std::string> RowComputer(const TJsonValue& row) {
  const TJsonValue* to = row.GetArray("to");
  if (!to || to->Items().size() != 1) return std::nullopt;
  std::optional<std::string> name = to->Items()[0].AsString();
  if (!name || name->empty()) return std::nullopt;
  return name;
}

}  // namespace

struct TNetfeeNoticeFallback::TPage {
  std::string Scope;
  int64_t NextCursor = 0;
  bool More = false;
  std::map<std::string, std::string> Targets;
  std::vector<std::pair<int64_t, TRow>> Rows;  // the unexpired rows, ascending
};

TNetfeeNoticeFallback::TPage TNetfeeNoticeFallback::CheckPage(const TJsonValue* page, const TJsonValue* rows,
                                                              const std::string& currentScope, int64_t continueFrom,
                                                              int64_t now) {
  if (!page || !page->IsObject() || !rows || !rows->IsArray()) throw EOrvane(kNoPage);
  TPage checked;
  const std::optional<std::string> scope = page->GetString("scope");
  if (!scope || !IsValidScope(*scope)) throw EOrvane(kBadScope);
  checked.Scope = *scope;
  const std::optional<int64_t> nextCursor = page->GetInt64("next_cursor");
  const std::optional<bool> more = page->GetBoolean("more");
  const TJsonValue* targets = page->GetArray("targets");
  if (!nextCursor || *nextCursor < 0 || !more || !targets || targets->Items().size() > kFallbackMaxTargets ||
      rows->Items().size() > kFallbackPageRows)
    throw EOrvane(kBadPage);
  checked.NextCursor = *nextCursor;
  checked.More = *more;
  checked.Targets = CheckTargets(*targets);

  // Row numbers must rise strictly above base. Within the held scope they continue after the
  // cursor this request sent (continueFrom 100 means the first row is at least 101); in a new
  // scope they only need to be above 0.
  int64_t base = checked.Scope == currentScope ? continueFrom : 0;
  for (const TJsonValue& row : rows->Items()) {
    if (!row.IsObject()) throw EOrvane(kBadRow);
    if (row.Find("receipt_source")) {
      const std::optional<std::string> source = row.GetString("receipt_source");
      if (!source || !IsReceiptSource(*source)) throw EOrvane(kBadSource);
    }
    const std::optional<std::string> key = row.GetString("key");
    const std::optional<int64_t> number = key ? ReceiptNumber(*key) : std::nullopt;
    const std::optional<int64_t> member = row.GetInt64("recipient_member_id");
    const std::optional<int64_t> session = row.GetInt64("recipient_session_id");
    const std::optional<int64_t> expiresAt = row.GetInt64("expires_at");
    const std::optional<std::string> computer = RowComputer(row);
    TRow kept;
    kept.Json = WriteJson(row);
    // Each row needs a canonical receipt number in (base, next_cursor], the fixed title, mode
    // popup, exactly one seat, positive ids, an expiry and at most 2048 characters of compact
    // JSON; any one failure refuses the whole page.
    if (!number || *number <= base || *number > checked.NextCursor || row.GetString("title") != kReceiptTitle ||
        !IsPositive(member) || !IsPositive(session) || row.GetString("mode") != "popup" || !computer || !expiresAt ||
        kept.Json.size() > kFallbackMaxRowChars)
      throw EOrvane(kBadOrder);
    kept.Computer = LowerAscii(*computer);
    kept.Session = SessionText(*member, *session);
    kept.ExpiresAt = *expiresAt;
    const auto target = checked.Targets.find(kept.Computer);
    // The row's seat must appear in this page's snapshot with the same member and session, so a
    // receipt cannot be held for another session of that seat.
    if (target == checked.Targets.end() || target->second != kept.Session) throw EOrvane(kForeignRow);
    // Expired rows are still fully checked and still advance base; they are only not kept.
    if (kept.ExpiresAt > now) checked.Rows.emplace_back(*number, std::move(kept));
    base = *number;
  }

  // After the rows, next_cursor must equal the last row number when rows came, and must not fall
  // below the start position when none came. Example: continuing from 100, rows 101 to 150 with
  // next_cursor 150 pass, while next_cursor 160 fails. An empty scope passes only with no rows and
  // cursor 0.
  const bool emptyFromStart = rows->Items().empty() && checked.NextCursor == 0;
  if (checked.NextCursor < base || (!rows->Items().empty() && checked.NextCursor != base) ||
      (checked.Scope.empty() && !emptyFromStart))
    throw EOrvane(kCursorGap);
  return checked;
}

void TNetfeeNoticeFallback::Apply(const TJsonValue* page, const TJsonValue* rows) {
  const int64_t now = UnixNow();
  // CheckPage throws before any member is touched, which is what leaves the held state unchanged
  // on a refused page.
  TPage checked = CheckPage(page, rows, FScope, NextRequestCursor(), now);
  // A new scope drops every held row and reader position; the same scope merges the page into what
  // is held.
  if (checked.Scope != FScope) {
    FRows.clear();
    FReaders.clear();
    FScope = checked.Scope;
  }
  FTargets = std::move(checked.Targets);
  // Pruning against the new targets before the merge drops the rows of seats whose member or
  // session changed, so their windows restart.
  Prune(now);
  for (auto& [number, row] : checked.Rows) FRows[number] = std::move(row);
  while (FRows.size() > kFallbackMaxRows) FRows.erase(FRows.begin());
  FCursor = checked.NextCursor;
  FMore = checked.More;
}

// Drops the expired rows, and the rows whose seat now has another member or session
// (that seat's window starts over).
void TNetfeeNoticeFallback::Prune(int64_t now) {
  for (auto it = FRows.begin(); it != FRows.end();) {
    const TRow& row = it->second;
    const auto target = FTargets.find(row.Computer);
    const bool sessionEnded = target == FTargets.end() || target->second != row.Session;
    // Only a session change clears the seat's reader position; plain expiry keeps it.
    if (sessionEnded) FReaders.erase(row.Computer);
    if (sessionEnded || row.ExpiresAt <= now)
      it = FRows.erase(it);
    else
      ++it;
  }
}

void TNetfeeNoticeFallback::RememberReader(const std::string& computer, int64_t number) {
  // When a new seat would exceed 4096 remembered positions, all positions are forgotten at once,
  // and every seat restarts from its first row.
  if (!FReaders.count(computer) && FReaders.size() >= kFallbackMaxReaders) FReaders.clear();
  FReaders[computer] = number;
}

TJsonValue TNetfeeNoticeFallback::ForComputer(const std::string& computer) {
  TJsonValue window = TJsonValue::Array();
  if (computer.empty()) return window;
  Prune(UnixNow());
  const std::string name = LowerAscii(computer);
  std::vector<int64_t> numbers;
  for (const auto& [number, row] : FRows)
    if (row.Computer == name) numbers.push_back(number);
  // A seat without rows loses its position, so rows arriving later are read from their start.
  if (numbers.empty()) {
    FReaders.erase(name);
    return window;
  }
  const auto reader = FReaders.find(name);
  const int64_t after = reader == FReaders.end() ? 0 : reader->second;
  // Resumes after the last number handed out, wrapping to the first when none is higher. Example:
  // numbers 5, 9 and 12 with no position give [5, 9, 12]; the next poll, at position 12, finds
  // nothing higher and gives [5, 9, 12] again.
  auto first = std::upper_bound(numbers.begin(), numbers.end(), after);
  if (first == numbers.end()) first = numbers.begin();
  int64_t last = 0;
  for (auto it = first; it != numbers.end() && window.Items().size() < kFallbackWindowRows; ++it) {
    // Each row is parsed back from its stored compact text, so the seat gets the receipt as the
    // cloud sent it.
    window.Push(ParseJson(FRows.at(*it).Json));
    last = *it;
  }
  RememberReader(name, last);
  return window;
}

int64_t TNetfeeNoticeFallback::ReceiptExpiry(const std::string& computer, const std::string& key) const {
  const std::string seat = Trim(computer);
  const std::optional<int64_t> number = ReceiptNumber(key);
  if (seat.empty() || !number) return 0;
  const auto row = FRows.find(*number);
  // The key must parse canonically, and its row must belong to this seat; a number held for
  // another seat answers 0, the same as an unknown key.
  if (row == FRows.end() || row->second.Computer != LowerAscii(seat)) return 0;
  return row->second.ExpiresAt;
}
