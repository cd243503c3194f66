// The receipt fallback: pages of net-fee receipts accumulated per receipt scope, checked
// row by row, and handed to each seat 50 at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/uClock.h"
#include "core/uJson.h"
#include "gateway/notices/uNetfeeNoticeFallback.h"

namespace {

// Tests drive TNetfeeNoticeFallback directly with hand-built pages. Apply takes a page object
// (scope, next_cursor, more, a targets snapshot of seat, member and session) and an array of rows,
// and it throws EOrvane with a message per rule. ForComputer returns a seat's stored rows in
// windows of at most 50, moving the window on each call and wrapping to the start. Cursor,
// NextRequestCursor, Scope, More and RowCount expose the state the next page is checked against. A
// manual clock set at kNow fixes the expiry tests.
constexpr int64_t kNow = 1700000000;
// Both scopes are 64 characters, and kScopeB differs from kScopeA so that a change of scope can be
// observed.
const std::string kScopeA(64, 'a');
const std::string kScopeB = std::string(63, '0') + "f";

// Builds a row that passes every row check: the key nf<number>, the fixed title, member 7, popup
// mode, a single seat, a known source and an expiry an hour after kNow.
TJsonValue Row(int64_t number, const std::string& computer, int64_t session = 9, int64_t expiresAt = kNow + 3600) {
  TJsonValue row = TJsonValue::Object();
  row.Add("key", TJsonValue::String("nf" + std::to_string(number)));
  row.Add("title", TJsonValue::String("网费到帐通知"));
  row.Add("recipient_member_id", TJsonValue::Int(7));
  row.Add("recipient_session_id", TJsonValue::Int(session));
  row.Add("mode", TJsonValue::String("popup"));
  TJsonValue to = TJsonValue::Array();
  to.Push(TJsonValue::String(computer));
  row.Add("to", std::move(to));
  row.Add("receipt_source", TJsonValue::String("exchange"));
  row.Add("text", TJsonValue::String("到帐 10 元"));
  row.Add("expires_at", TJsonValue::Int(expiresAt));
  return row;
}

// One [computer, member, session] entry of a page's targets snapshot. A row is kept only if its
// seat, member and session match an entry.
TJsonValue Target(const std::string& computer, int64_t member = 7, int64_t session = 9) {
  TJsonValue triple = TJsonValue::Array();
  triple.Push(TJsonValue::String(computer));
  triple.Push(TJsonValue::Int(member));
  triple.Push(TJsonValue::Int(session));
  return triple;
}

// A page whose target snapshot holds PC01 and PC02 (member 7, session 9).
TJsonValue Page(const std::string& scope, int64_t nextCursor, bool more) {
  TJsonValue page = TJsonValue::Object();
  page.Add("scope", TJsonValue::String(scope));
  page.Add("next_cursor", TJsonValue::Int(nextCursor));
  page.Add("more", TJsonValue::Boolean(more));
  TJsonValue targets = TJsonValue::Array();
  targets.Push(Target("PC01"));
  targets.Push(Target("PC02"));
  page.Add("targets", std::move(targets));
  return page;
}

// Rows first..last for `computer`.
TJsonValue Rows(int64_t first, int64_t last, const std::string& computer = "PC01") {
  TJsonValue rows = TJsonValue::Array();
  for (int64_t n = first; n <= last; ++n) rows.Push(Row(n, computer));
  return rows;
}

std::vector<std::string> Keys(const TJsonValue& window) {
  std::vector<std::string> keys;
  for (const TJsonValue& row : window.Items()) keys.push_back(row.GetString("key").value_or("?"));
  return keys;
}

std::vector<std::string> KeyRange(int64_t first, int64_t last) {
  std::vector<std::string> keys;
  for (int64_t n = first; n <= last; ++n) keys.push_back("nf" + std::to_string(n));
  return keys;
}

// Returns "applied" or the thrown message, so each table case compares a single string.
std::string Refusal(TNetfeeNoticeFallback& fallback, const TJsonValue& page, const TJsonValue& rows) {
  try {
    fallback.Apply(&page, &rows);
    return "applied";
  } catch (const EOrvane& e) {
    return e.what();
  }
}

class NoticeFallbackTest : public ::testing::Test {
 protected:
  // Wall time starts at kNow, so a row expiring at kNow is already expired, and Advance moves time
  // forward for the expiry test.
  TManualClock Clock{1000, std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  TNetfeeNoticeFallback Fallback;
};

TEST_F(NoticeFallbackTest, ASeatWalksThroughItsReceiptsFiftyAtATimeAndStartsOver) {
  // Pages of 50, 50 and 20 rows continue each other's cursors. While more is true, the next
  // request asks from the page's next_cursor.
  const TJsonValue first = Page(kScopeA, 50, true), firstRows = Rows(1, 50);
  Fallback.Apply(&first, &firstRows);
  EXPECT_EQ(Fallback.NextRequestCursor(), 50);
  const TJsonValue second = Page(kScopeA, 100, true), secondRows = Rows(51, 100);
  Fallback.Apply(&second, &secondRows);
  const TJsonValue last = Page(kScopeA, 120, false), lastRows = Rows(101, 120);
  Fallback.Apply(&last, &lastRows);
  EXPECT_EQ(Fallback.Cursor(), 120);
  EXPECT_EQ(Fallback.NextRequestCursor(), 0);  // no more pages: the next request starts over
  ASSERT_EQ(Fallback.RowCount(), 120u);

  // Each call moves PC01's window on by 50: nf1–50, nf51–100, nf101–120, then back to nf1–50. The
  // seat name is matched without regard to case.
  EXPECT_EQ(Keys(Fallback.ForComputer("pc01")), KeyRange(1, 50));
  EXPECT_EQ(Keys(Fallback.ForComputer("PC01")), KeyRange(51, 100));
  EXPECT_EQ(Keys(Fallback.ForComputer("PC01")), KeyRange(101, 120));
  EXPECT_EQ(Keys(Fallback.ForComputer("PC01")), KeyRange(1, 50));
  // Other seats have their own windows; an empty name gets nothing.
  EXPECT_TRUE(Fallback.ForComputer("PC02").Items().empty());
  EXPECT_TRUE(Fallback.ForComputer("").Items().empty());
  // A row is handed out as it came.
  EXPECT_EQ(WriteJson(Fallback.ForComputer("PC01").Items().front()), WriteJson(Row(51, "PC01")));
}

TEST_F(NoticeFallbackTest, PagesContinueFromTheCursorWithinTheirScope) {
  const TJsonValue first = Page(kScopeA, 2, true), firstRows = Rows(1, 2);
  Fallback.Apply(&first, &firstRows);
  // The next page must continue after 2: a page that repeats 2 is out of order.
  const TJsonValue repeat = Page(kScopeA, 3, true), repeatRows = Rows(2, 3);
  EXPECT_EQ(Refusal(Fallback, repeat, repeatRows), "到账补收记录归属或顺序无效");
  const TJsonValue next = Page(kScopeA, 4, false), nextRows = Rows(3, 4);
  EXPECT_EQ(Refusal(Fallback, next, nextRows), "applied");
  // Without more pages the cloud sends the scope from the start again.
  const TJsonValue again = Page(kScopeA, 4, false), againRows = Rows(1, 4);
  EXPECT_EQ(Refusal(Fallback, again, againRows), "applied");
  // The restart replaces rows rather than adding them, so rows 1–4 sent again still count four.
  EXPECT_EQ(Fallback.RowCount(), 4u);
}

TEST_F(NoticeFallbackTest, ANewScopeDiscardsEveryStoredRow) {
  const TJsonValue first = Page(kScopeA, 3, false), firstRows = Rows(1, 3);
  Fallback.Apply(&first, &firstRows);
  ASSERT_EQ(Keys(Fallback.ForComputer("PC01")), KeyRange(1, 3));

  const TJsonValue fresh = Page(kScopeB, 1, false), freshRows = Rows(1, 1, "PC02");
  Fallback.Apply(&fresh, &freshRows);
  EXPECT_EQ(Fallback.Scope(), kScopeB);
  EXPECT_EQ(Fallback.RowCount(), 1u);
  EXPECT_TRUE(Fallback.ForComputer("PC01").Items().empty());
  EXPECT_EQ(Keys(Fallback.ForComputer("PC02")), KeyRange(1, 1));
}

TEST_F(NoticeFallbackTest, RowsLeaveWhenTheyExpireOrTheirSeatChangesSession) {
  TJsonValue rows = Rows(1, 2);
  // nf3 expires 60 s after kNow.
  rows.Push(Row(3, "PC02", 9, kNow + 60));
  rows.Push(Row(4, "PC02", 9, kNow));  // already expired: not taken
  const TJsonValue page = Page(kScopeA, 4, true);
  Fallback.Apply(&page, &rows);
  EXPECT_EQ(Fallback.RowCount(), 3u);
  // The seat name is trimmed and matched without regard to case when an expiry is looked up.
  EXPECT_EQ(Fallback.ReceiptExpiry(" pc02 ", "nf3"), kNow + 60);

  // At kNow+60 nf3 has reached its expiry. Asking for PC02's window drops it, and the count falls
  // from 3 to 2.
  Clock.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(Fallback.ForComputer("PC02").Items().empty());
  EXPECT_EQ(Fallback.RowCount(), 2u);

  // PC01 now has another session: its rows go, and its window starts over.
  ASSERT_EQ(Keys(Fallback.ForComputer("PC01")), KeyRange(1, 2));
  // The new snapshot gives PC01 session 10 and continues the cursor from 4 to 6. PC01's session-9
  // rows nf1–2 no longer belong to the seat and leave, so its window holds only nf5 and nf6.
  TJsonValue next = Page(kScopeA, 6, false);
  TJsonValue targets = TJsonValue::Array();
  targets.Push(Target("PC01", 7, 10));
  next.Set("targets", std::move(targets));
  TJsonValue nextRows = TJsonValue::Array();
  nextRows.Push(Row(5, "PC01", 10));
  nextRows.Push(Row(6, "PC01", 10));
  Fallback.Apply(&next, &nextRows);
  EXPECT_EQ(Keys(Fallback.ForComputer("PC01")), KeyRange(5, 6));
}

TEST_F(NoticeFallbackTest, ReceiptExpiryNeedsTheExactKeyOfTheSeatsOwnRow) {
  const TJsonValue page = Page(kScopeA, 2, false), rows = Rows(1, 2);
  Fallback.Apply(&page, &rows);
  // Only the exact key of a row stored for that seat has an expiry. Another seat, an empty name, a
  // leading zero, a number not stored, another prefix, a missing number or a sign all give 0.
  EXPECT_EQ(Fallback.ReceiptExpiry("pc01", "nf2"), kNow + 3600);
  EXPECT_EQ(Fallback.ReceiptExpiry("PC02", "nf2"), 0);
  EXPECT_EQ(Fallback.ReceiptExpiry("", "nf2"), 0);
  for (const char* key : {"nf02", "nf3", "nf0", "b2", "nf", "nf-2"})
    EXPECT_EQ(Fallback.ReceiptExpiry("PC01", key), 0) << key;
}

// Every refusal leaves the store as it was.
TEST_F(NoticeFallbackTest, EachRuleOfAPageHasItsRefusal) {
  // The store holds nf1–2 of scope A with cursor 2 and more set. Each case starts from the valid
  // follow-up page (nf3–4, next_cursor 4) and breaks one rule.
  const TJsonValue base = Page(kScopeA, 2, true), baseRows = Rows(1, 2);
  Fallback.Apply(&base, &baseRows);

  using TEdit = std::function<void(TJsonValue & page, TJsonValue & rows)>;
  // Sets one member of the first row.
  const auto editRow = [](TJsonValue& rows, const char* member, TJsonValue value) {
    TJsonValue edited = TJsonValue::Array();
    for (const TJsonValue& row : rows.Items()) {
      TJsonValue copy = row;
      if (edited.Items().empty()) copy.Set(member, value);
      edited.Push(std::move(copy));
    }
    rows = std::move(edited);
  };
  struct TCase {
    const char* Name;
    TEdit Edit;
    const char* Message;
  };
  const TCase cases[] = {
      {"page not an object", [](TJsonValue& page, TJsonValue&) { page = TJsonValue::Array(); }, "到账补收缺少分页信息"},
      {"rows not an array", [](TJsonValue&, TJsonValue& rows) { rows = TJsonValue::Object(); }, "到账补收缺少分页信息"},
      {"scope in capitals",
       [](TJsonValue& page, TJsonValue&) { page.Set("scope", TJsonValue::String(std::string(64, 'A'))); },
       "到账补收会话代次无效"},
      {"scope of 63",
       [](TJsonValue& page, TJsonValue&) { page.Set("scope", TJsonValue::String(std::string(63, 'a'))); },
       "到账补收会话代次无效"},
      {"scope missing", [](TJsonValue& page, TJsonValue&) { page.Remove("scope"); }, "到账补收会话代次无效"},
      {"negative next_cursor", [](TJsonValue& page, TJsonValue&) { page.Set("next_cursor", TJsonValue::Int(-1)); },
       "到账补收分页无效"},
      {"next_cursor as text", [](TJsonValue& page, TJsonValue&) { page.Set("next_cursor", TJsonValue::String("4")); },
       "到账补收分页无效"},
      {"more missing", [](TJsonValue& page, TJsonValue&) { page.Remove("more"); }, "到账补收分页无效"},
      {"targets missing", [](TJsonValue& page, TJsonValue&) { page.Remove("targets"); }, "到账补收分页无效"},
      {"51 rows",
       [](TJsonValue& page, TJsonValue& rows) {
         // nf3 to nf53 is 51 rows, one over the 50 a page may carry. next_cursor is moved to match
         // so that only the count is wrong.
         page.Set("next_cursor", TJsonValue::Int(53));
         rows = Rows(3, 53);
       },
       "到账补收分页无效"},
      {"target member 0",
       [](TJsonValue& page, TJsonValue&) {
         TJsonValue t = TJsonValue::Array();
         t.Push(Target("PC01", 0));
         page.Set("targets", std::move(t));
       },
       "到账补收机位快照无效"},
      {"target name of 65",
       [](TJsonValue& page, TJsonValue&) {
         TJsonValue t = TJsonValue::Array();
         t.Push(Target(std::string(65, 'P')));
         page.Set("targets", std::move(t));
       },
       "到账补收机位快照无效"},
      {"target name twice",
       [](TJsonValue& page, TJsonValue&) {
         TJsonValue t = TJsonValue::Array();
         t.Push(Target("PC01"));
         // "pc01" repeats "PC01", so duplicate seat names are found without regard to case.
         t.Push(Target("pc01"));
         page.Set("targets", std::move(t));
       },
       "到账补收机位快照无效"},
      {"target of two parts",
       [](TJsonValue& page, TJsonValue&) {
         // A target with only two parts lacks the session.
         TJsonValue t = TJsonValue::Array();
         TJsonValue p = TJsonValue::Array();
         p.Push(TJsonValue::String("PC01"));
         p.Push(TJsonValue::Int(7));
         t.Push(std::move(p));
         page.Set("targets", std::move(t));
       },
       "到账补收机位快照无效"},
      {"row not an object",
       [](TJsonValue&, TJsonValue& rows) {
         rows = TJsonValue::Array();
         rows.Push(TJsonValue::String("nf3"));
       },
       "到账补收记录无效"},
      {"unknown source",
       [&](TJsonValue&, TJsonValue& rows) { editRow(rows, "receipt_source", TJsonValue::String("bonus")); },
       "到账补收来源无效"},
      {"number beyond next_cursor", [](TJsonValue& page, TJsonValue&) { page.Set("next_cursor", TJsonValue::Int(3)); },
       "到账补收记录归属或顺序无效"},
      {"key with leading zero",
       [&](TJsonValue&, TJsonValue& rows) { editRow(rows, "key", TJsonValue::String("nf03")); },
       "到账补收记录归属或顺序无效"},
      {"other title", [&](TJsonValue&, TJsonValue& rows) { editRow(rows, "title", TJsonValue::String("门店通知")); },
       "到账补收记录归属或顺序无效"},
      {"mode danmaku", [&](TJsonValue&, TJsonValue& rows) { editRow(rows, "mode", TJsonValue::String("danmaku")); },
       "到账补收记录归属或顺序无效"},
      {"session 0", [&](TJsonValue&, TJsonValue& rows) { editRow(rows, "recipient_session_id", TJsonValue::Int(0)); },
       "到账补收记录归属或顺序无效"},
      {"two seats",
       [&](TJsonValue&, TJsonValue& rows) {
         TJsonValue to = TJsonValue::Array();
         to.Push(TJsonValue::String("PC01"));
         to.Push(TJsonValue::String("PC02"));
         editRow(rows, "to", std::move(to));
       },
       "到账补收记录归属或顺序无效"},
      {"row over 2048",
       [&](TJsonValue&, TJsonValue& rows) { editRow(rows, "text", TJsonValue::String(std::string(2000, 'x'))); },
       "到账补收记录归属或顺序无效"},
      {"seat not in the snapshot",
       [](TJsonValue&, TJsonValue& rows) {
         // PC03 is not in the PC01/PC02 snapshot. One such row refuses the whole page, the valid
         // nf4 included.
         rows = TJsonValue::Array();
         rows.Push(Row(3, "PC03"));
         rows.Push(Row(4, "PC01"));
       },
       "到账补收记录不属于当前机位会员会话"},
      {"other session",
       [](TJsonValue&, TJsonValue& rows) {
         // Session 8 differs from the snapshot's session 9 for PC01.
         rows = TJsonValue::Array();
         rows.Push(Row(3, "PC01", 8));
         rows.Push(Row(4, "PC01"));
       },
       "到账补收记录不属于当前机位会员会话"},
      {"next_cursor past the last row",
       [](TJsonValue& page, TJsonValue&) { page.Set("next_cursor", TJsonValue::Int(5)); }, "到账补收游标不连续"},
      {"next_cursor behind the cursor",
       [](TJsonValue& page, TJsonValue& rows) {
         // next_cursor 1 with no rows would move back behind the stored cursor 2.
         page.Set("next_cursor", TJsonValue::Int(1));
         rows = TJsonValue::Array();
       },
       "到账补收游标不连续"},
      {"rows without a scope", [](TJsonValue& page, TJsonValue&) { page.Set("scope", TJsonValue::String("")); },
       "到账补收游标不连续"},
  };
  // Each case rebuilds the page. The checks that follow show that a refused Apply changed neither
  // scope, cursor, more flag nor row count.
  for (const TCase& c : cases) {
    TJsonValue page = Page(kScopeA, 4, false), rows = Rows(3, 4);
    c.Edit(page, rows);
    EXPECT_EQ(Refusal(Fallback, page, rows), c.Message) << c.Name;
    EXPECT_EQ(Fallback.Scope(), kScopeA) << c.Name;
    EXPECT_EQ(Fallback.Cursor(), 2) << c.Name;
    EXPECT_TRUE(Fallback.More()) << c.Name;
    EXPECT_EQ(Fallback.RowCount(), 2u) << c.Name;
  }
  // An empty page without a scope, from the start, is the cloud saying "nothing to catch up".
  const TJsonValue nothing = Page("", 0, false), noRows = TJsonValue::Array();
  EXPECT_EQ(Refusal(Fallback, nothing, noRows), "applied");
  // Accepting it leaves no rows stored.
  EXPECT_EQ(Fallback.RowCount(), 0u);
}

}  // namespace
