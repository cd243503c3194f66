// Seat locks handed to the seats with every notice answer: which lists are taken, what each
// seat receives, confirmation periods across repeated lists, hooks, brand and its file.
#include <gtest/gtest.h>

#include "core/uText.h"
#include "tests/gateway/notices/NoticeTestSupport.h"
#include "tests/support/uTempDir.h"

namespace notice_test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kCloud = 1800000000;  // the cloud's clock differs from the gateway's
// Tokens are 32 lowercase hex characters. The logs below show only their first 8.
const std::string kToken1 = "0123abcd89abcdef0123456789abcdef";
const std::string kToken2 = "fedcba9876543210fedcba9876543210";
const std::string kLockUrl = "https://shop.example.com/seat-lock?s=PC01";
// What every seat_lock carries when the list has no hooks: three hooks, each with an empty path
// and args.
const std::string kEmptyHooks =
    "{\"before_lock\":{\"path\":\"\",\"args\":\"\"},\"after_lock\":{\"path\":\"\",\"args\":\"\"},"
    "\"after_unlock\":{\"path\":\"\",\"args\":\"\"}}";

// The four members each item needs; check_until, offline and paid_at are added per test.
TJsonValue LockItem(const std::string& computer, const std::string& token, int64_t until,
                    const std::string& url = kLockUrl) {
  TJsonValue item = TJsonValue::Object();
  item.Add("computer", TJsonValue::String(computer));
  item.Add("token", TJsonValue::String(token));
  item.Add("until", TJsonValue::Int(until));
  item.Add("url", TJsonValue::String(url));
  return item;
}

// Takes the value by copy, so the base list stays unchanged between the refusal cases.
TJsonValue WithMember(TJsonValue value, const char* name, TJsonValue member) {
  value.Set(name, std::move(member));
  return value;
}

// Always a full list; the items are moved into the array.
TJsonValue LockList(const std::string& rev, int64_t now, std::vector<TJsonValue> items) {
  TJsonValue list = TJsonValue::Object();
  list.Add("rev", TJsonValue::String(rev));
  list.Add("full", TJsonValue::Boolean(true));
  list.Add("now", TJsonValue::Int(now));
  TJsonValue array = TJsonValue::Array();
  for (TJsonValue& item : items) array.Push(std::move(item));
  list.Add("items", std::move(array));
  return list;
}

class TSeatLocks : public TRelayTest {
 protected:
  // The "lock" member of the seat's seat_lock object as JSON.
  std::string LockOf(const std::string& computer) {
    const std::string json = Relay->SeatLockJson(computer);
    if (json.empty()) return "(no seat_lock)";
    return WriteJson(*ParseJson(json).Find("lock"));
  }
  std::string Token(const std::string& computer) {
    const std::string json = Relay->SeatLockJson(computer);
    if (json.empty()) return "";
    const TJsonValue seatLock = ParseJson(json);
    const TJsonValue* lock = seatLock.GetObject("lock");
    return lock ? lock->GetString("token").value_or("?") : "";
  }
};

TEST_F(TSeatLocks, NoSeatLockIsHandedOutBeforeTheFirstList) {
  // Before any accepted list there is no revision, and answers carry no seat_lock member at all.
  EXPECT_EQ(Relay->SeatRev(), "");
  EXPECT_EQ(Relay->SeatLockJson("PC01"), "");
  EXPECT_EQ(WaitAnswer("PC01").Find("seat_lock"), nullptr);
}

TEST_F(TSeatLocks, AnAcceptedListGivesEachSeatItsLockOnTheCloudClock) {
  // Lowercase pc02 is stored under PC02, as the machines list in the log shows.
  TJsonValue booked = LockItem("pc02", kToken2, kCloud + 900);
  booked.Add("offline", TJsonValue::Int(1));
  // Paid 30 s before the cloud's now.
  booked.Add("paid_at", TJsonValue::Int(kCloud - 30));
  TJsonValue checked = LockItem("PC01", kToken1, kCloud + 600);
  checked.Add("check_until", TJsonValue::Int(kCloud + 120));
  ASSERT_TRUE(Relay->UpdateSeatLocks(LockList("rev-0001-abcdefghijklmnop", kCloud, {checked, booked})));

  EXPECT_EQ(Relay->SeatRev(), "rev-0001-abcdefghijklmnop");
  // check is true because check_until lies 120 s ahead. now is the cloud's time, not the
  // gateway's.
  EXPECT_EQ(Relay->SeatLockJson("PC01"), "{\"rev\":\"rev-0001-abcdefghijklmnop\",\"now\":1800000000,\"hooks\":" +
                                             kEmptyHooks + ",\"lock\":{\"token\":\"" + kToken1 +
                                             "\",\"until\":1800000600,\"url\":\"" + kLockUrl + "\",\"check\":true}}");
  Clock.Advance(5500ms);
  // 5.5 s of gateway time advances the cloud estimate by whole seconds: kCloud + 5.
  EXPECT_EQ(ParseJson(Relay->SeatLockJson("PC01")).GetInt64("now"), kCloud + 5);
  // booked_ago = estimated now minus paid_at = (kCloud + 5) − (kCloud − 30) = 35. The lookup
  // ignores case.
  EXPECT_EQ(LockOf("Pc02"),
            "{\"token\":\"" + kToken2 + "\",\"until\":1800000900,\"url\":\"" + kLockUrl + "\",\"booked_ago\":35}");
  EXPECT_EQ(LockOf("PC03"), "null");
  const auto updated = Logs.Of("SEAT_LOCKS_UPDATED");
  ASSERT_EQ(updated.size(), 1u);
  // The log shortens the revision to its first 16 characters, "rev-0001-abcdefg".
  EXPECT_EQ(updated[0].Detail, "rev=rev-0001-abcdefg count=2 machines=[PC01,PC02]");
}

TEST_F(TSeatLocks, ANewListWakesWaitingSeatsAtOnce) {
  const int64_t cursor = Cursor();
  auto wait = StartWait(kSeatIP, "PC01", cursor);
  AwaitWaiters(1);
  ASSERT_TRUE(Relay->UpdateSeatLocks(LockList("r1", kCloud, {LockItem("PC01", kToken1, kCloud + 60)})));
  const TJsonValue answer = ParseJson(wait.get());
  // An accepted list advances the cursor by one, which is what wakes the waiter.
  EXPECT_EQ(answer.GetInt64("cursor"), cursor + 1);
  EXPECT_EQ(answer.GetObject("seat_lock")->GetObject("lock")->GetString("token"), kToken1);
  // seat_lock comes right after "ok", ahead of the item arrays.
  EXPECT_EQ(answer.Members().at(1).Name, "seat_lock");
}

TEST_F(TSeatLocks, TheSameListTwiceIsIgnoredAndWakesNobody) {
  const TJsonValue list = LockList("r1", kCloud, {LockItem("PC01", kToken1, kCloud + 60)});
  ASSERT_TRUE(Relay->UpdateSeatLocks(list));
  const int64_t cursor = Cursor();
  EXPECT_FALSE(Relay->UpdateSeatLocks(list));
  // Only the revision is compared: a different body under r1 is still refused.
  EXPECT_FALSE(Relay->UpdateSeatLocks(LockList("r1", kCloud, {})));  // same revision, other content
  // An unchanged cursor means the refused lists woke nobody.
  EXPECT_EQ(Cursor(), cursor);
  EXPECT_EQ(Logs.Of("SEAT_LOCKS_UPDATED").size(), 1u);
  EXPECT_EQ(Token("PC01"), kToken1);
}

TEST_F(TSeatLocks, UnusableListsLeaveThePreviousListInForce) {
  ASSERT_TRUE(Relay->UpdateSeatLocks(LockList("r1", kCloud, {LockItem("PC01", kToken1, kCloud + 60)})));
  const TJsonValue next = LockList("r2", kCloud, {LockItem("PC01", kToken2, kCloud + 60)});
  TJsonValue tooMany = next;
  // 4096 pushes on top of the one real item make 4097 items.
  for (int i = 0; i < 4096; ++i) tooMany.Find("items")->Push(TJsonValue::Int(i));
  const std::pair<const char*, TJsonValue> cases[] = {
      {"now as string", WithMember(next, "now", TJsonValue::String("1800000000"))},
      {"full false", WithMember(next, "full", TJsonValue::Boolean(false))},
      {"full missing",
       [&] {
         TJsonValue v = next;
         v.Remove("full");
         return v;
       }()},
      {"now zero", WithMember(next, "now", TJsonValue::Int(0))},
      {"now negative", WithMember(next, "now", TJsonValue::Int(-5))},
      {"now fraction", WithMember(next, "now", TJsonValue::NumberText("1800000000.5"))},
      {"now 19 digits", WithMember(next, "now", TJsonValue::NumberText("1000000000000000000"))},
      {"rev empty", WithMember(next, "rev", TJsonValue::String(""))},
      {"rev 65 characters", WithMember(next, "rev", TJsonValue::String(std::string(65, 'r')))},
      {"rev with blank", WithMember(next, "rev", TJsonValue::String("r 2"))},
      {"items not an array", WithMember(next, "items", TJsonValue::Object())},
      {"4097 items", tooMany},
      {"not an object", TJsonValue::Array()},
  };
  // Each case is tried on its own, so every single defect must be enough for a refusal.
  for (const auto& [name, list] : cases) EXPECT_FALSE(Relay->UpdateSeatLocks(list)) << name;
  EXPECT_EQ(Relay->SeatRev(), "r1");
  EXPECT_EQ(Token("PC01"), kToken1);
  // 18 digits are accepted where 19 were refused.
  EXPECT_TRUE(Relay->UpdateSeatLocks(WithMember(next, "now", TJsonValue::NumberText("999999999999999999"))));
}

TEST_F(TSeatLocks, ItemsBreakingARuleAreSkippedAndTheFirstOfAComputerWins) {
  // A URL containing a non-ASCII byte.
  const std::string accented = "https://shop.example.com/\xc3\xa9";
  TJsonValue badCheck = LockItem("PC06", kToken1, kCloud + 60);
  badCheck.Add("check_until", TJsonValue::String("soon"));
  const TJsonValue list =
      LockList("r1", kCloud,
               {LockItem("PC01", kToken1, kCloud + 60), LockItem("pc01", kToken2, kCloud + 60),
                LockItem("PC02", kToken1, kCloud), LockItem("PC03", kToken1.substr(1), kCloud + 60),
                LockItem("PC03", "g" + kToken1.substr(1), kCloud + 60),
                LockItem("PC04", kToken1, kCloud + 60, "ftp://shop.example.com/"),
                LockItem("PC04", kToken1, kCloud + 60, accented),
                LockItem("PC04", kToken1, kCloud + 60, "https://" + std::string(505, 'a')),
                LockItem("   ", kToken1, kCloud + 60), LockItem(std::string(65, 'P'), kToken1, kCloud + 60),
                LockItem("PC\t07", kToken1, kCloud + 60), LockItem(" pc05 ", kToken2, kCloud + 60, "HTTP://lan/lock"),
                badCheck, TJsonValue::String("PC08")});
  ASSERT_TRUE(Relay->UpdateSeatLocks(list));
  // Only three items survive. A later pc01 loses to the first PC01. PC02's until equals now.
  // PC03's tokens are 31 characters or not hex. PC04's URLs are ftp, non-ASCII or 513 characters
  // long. Blank, 65-character and tab names fail, and so does the bare string item. " pc05 " is
  // trimmed and its upper-case HTTP scheme passes.
  EXPECT_EQ(Logs.Of("SEAT_LOCKS_UPDATED").at(0).Detail, "rev=r1 count=3 machines=[PC01,PC05,PC06]");
  EXPECT_EQ(Token("PC01"), kToken1);
  EXPECT_EQ(Token("PC05"), kToken2);
  // A non-numeric check_until does not reject the item; it only leaves out "check".
  EXPECT_EQ(LockOf("PC06"), "{\"token\":\"" + kToken1 + "\",\"until\":1800000060,\"url\":\"" + kLockUrl + "\"}");
  for (const char* seat : {"PC02", "PC03", "PC04", "PC07"}) EXPECT_EQ(LockOf(seat), "null") << seat;
}

TEST_F(TSeatLocks, RepeatedListsKeepARunningConfirmationPeriodAndPaidTime) {
  const auto lockItem = [](int64_t checkUntil, int64_t paidAt, const std::string& token) {
    TJsonValue item = LockItem("PC01", token, kCloud + 3600);
    item.Add("check_until", TJsonValue::Int(checkUntil));
    item.Add("offline", TJsonValue::Int(1));
    item.Add("paid_at", TJsonValue::Int(paidAt));
    return item;
  };
  // Uses value(), so it fails loudly if the lock has no check member.
  const auto checking = [this](const std::string& seat) {
    return ParseJson(Relay->SeatLockJson(seat)).GetObject("lock")->GetBoolean("check").value();
  };
  ASSERT_TRUE(Relay->UpdateSeatLocks(LockList("r1", kCloud, {lockItem(kCloud + 60, kCloud - 30, kToken1)})));
  Clock.Advance(50s);
  // Same token again: the later check_until and paid_at do not replace the ones already running.
  ASSERT_TRUE(Relay->UpdateSeatLocks(LockList("r2", kCloud + 50, {lockItem(kCloud + 200, kCloud + 40, kToken1)})));
  Clock.Advance(9s);
  EXPECT_TRUE(checking("PC01"));
  // 89 = (kCloud + 59) − (kCloud − 30); the first paid_at is kept, since kCloud + 40 would give
  // 19.
  EXPECT_EQ(ParseJson(Relay->SeatLockJson("PC01")).GetObject("lock")->GetInt64("booked_ago"), 89);
  Clock.Advance(2s);
  // At kCloud + 61 the period from the first list (kCloud + 60) has ended, even though r2 asked
  // for kCloud + 200.
  EXPECT_FALSE(checking("PC01"));

  // A new lock for the seat starts its own period.
  ASSERT_TRUE(Relay->UpdateSeatLocks(LockList("r3", kCloud + 61, {lockItem(kCloud + 200, kCloud + 61, kToken2)})));
  EXPECT_TRUE(checking("PC01"));
  // A deadline already past gives no period at all.
  ASSERT_TRUE(Relay->UpdateSeatLocks(LockList("r4", kCloud + 61, {lockItem(kCloud + 61, kCloud + 61, kToken1)})));
  // check_until equal to the list's now gives no period.
  EXPECT_FALSE(checking("PC01"));
}

TEST_F(TSeatLocks, AnOlderCloudTimeIsRaisedToTheRunningEstimate) {
  ASSERT_TRUE(Relay->UpdateSeatLocks(LockList("r1", kCloud, {})));
  Clock.Advance(5500ms);
  // A list whose now is behind the running estimate does not pull it back.
  ASSERT_TRUE(Relay->UpdateSeatLocks(LockList("r2", kCloud - 100, {})));
  EXPECT_EQ(ParseJson(Relay->SeatLockJson("PC01")).GetInt64("now"), kCloud + 5);
  Clock.Advance(1000ms);
  // The estimate keeps advancing from kCloud + 5, not from the list's older time.
  EXPECT_EQ(ParseJson(Relay->SeatLockJson("PC01")).GetInt64("now"), kCloud + 6);
}

TEST_F(TSeatLocks, EachSeatsLockChangeIsLoggedWhenItIsHandedOut) {
  TJsonValue item = LockItem("PC01", kToken1, kCloud + 600);
  item.Add("check_until", TJsonValue::Int(kCloud + 120));
  ASSERT_TRUE(Relay->UpdateSeatLocks(LockList("r1", kCloud, {item})));
  // The first fetch logs the lock under the seat's own spelling "pc01". The repeat for PC01 logs
  // nothing, and PC02 has no lock.
  WaitAnswer("pc01");
  WaitAnswer("PC01");
  WaitAnswer("PC02");
  // The log prints until in local time, so the expected text follows the machine's time zone.
  const TLocalDateTime until = ToLocal(std::chrono::system_clock::time_point(std::chrono::seconds(kCloud + 600)));
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", until.Hour, until.Minute, until.Second);
  auto sent = Logs.Of("SEAT_LOCK_SENT");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Computer, "pc01");
  // Only the token's first 8 characters appear.
  EXPECT_EQ(sent[0].Detail, std::string("token=0123abcd until=") + clock + " check=确认期内 booked_offline=否");

  // r2 no longer locks PC01, so its next answer carries a null lock.
  ASSERT_TRUE(Relay->UpdateSeatLocks(LockList("r2", kCloud, {LockItem("PC02", kToken2, kCloud + 600)})));
  const TJsonValue answer = WaitAnswer("PC01");
  EXPECT_TRUE(answer.GetObject("seat_lock")->Find("lock")->IsNull());
  const auto cleared = Logs.Of("SEAT_LOCK_CLEARED");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].Computer, "PC01");
  EXPECT_EQ(cleared[0].Detail, "token=0123abcd");
  WaitAnswer("PC01");
  // A second null answer does not log the clearing again.
  EXPECT_EQ(Logs.Of("SEAT_LOCK_CLEARED").size(), 1u);
  sent = Logs.Of("SEAT_LOCK_SENT");
  ASSERT_EQ(sent.size(), 1u);  // PC02 has not waited since
}

TEST_F(TSeatLocks, HooksAndBrandAreSanitisedAndTheBrandIsKeptOnDisk) {
  TTempDir dir;
  Relay->UseSeatBrandFile(dir / "state" / "seat-brand.json");
  TJsonValue list = LockList("r1", kCloud, {});
  // before_lock's path is trimmed. The tab makes after_lock's path empty. 261-character args empty
  // after_unlock entirely, including its valid path.
  list.Add("hooks", ParseJson("{\"before_lock\":{\"path\":\"  /opt/lock.sh \",\"args\":\"-a 1\"},"
                              "\"after_lock\":{\"path\":\"x\\ty\",\"args\":\"\"},"
                              "\"after_unlock\":{\"path\":\"ok\",\"args\":\"" +
                              std::string(261, 'a') + "\"}}"));
  // product is trimmed. The 81-character company, the numeric police and the javascript: logo
  // become empty strings, and the unknown member is dropped.
  list.Add("brand", ParseJson("{\"product\":\" 星河网咖 \",\"company\":\"" + std::string(81, 'c') +
                              "\",\"beian\":\"京ICP备1号\",\"police\":5,\"logo\":\"javascript:x\",\"x\":1}"));
  ASSERT_TRUE(Relay->UpdateSeatLocks(list));
  const std::string brand = "{\"product\":" + JsonQuote("星河网咖") +
                            ",\"company\":\"\",\"beian\":" + JsonQuote("京ICP备1号") +
                            ",\"police\":\"\",\"logo\":\"\"}";
  EXPECT_EQ(Relay->SeatLockJson("PC01"),
            "{\"rev\":\"r1\",\"now\":1800000000,\"hooks\":{\"before_lock\":{\"path\":\"/opt/lock.sh\",\"args\":\"-a "
            "1\"},\"after_lock\":{\"path\":\"\",\"args\":\"\"},\"after_unlock\":{\"path\":\"\",\"args\":\"\"}},"
            "\"brand\":" +
                brand + ",\"lock\":null}");
  // The file holds a UTF-8 byte order mark followed by exactly the brand JSON handed to seats.
  EXPECT_EQ(dir.Read("state/seat-brand.json"), "\xEF\xBB\xBF" + brand);

  // A restarted gateway hands out the stored brand with its first list.
  Relay = std::make_unique<TNoticeRelay>(kStore, kSecret, 8);
  Relay->UseSeatBrandFile(dir / "state" / "seat-brand.json");
  ASSERT_TRUE(Relay->UpdateSeatLocks(LockList("r1", kCloud, {})));
  EXPECT_EQ(ParseJson(Relay->SeatLockJson("PC01")).Find("brand") != nullptr, true);
  EXPECT_EQ(WriteJson(*ParseJson(Relay->SeatLockJson("PC01")).Find("brand")), brand);

  // An array, truncated JSON or an empty file each yield no brand, yet the list is still accepted.
  for (const char* damaged : {"[1,2]", "{\"product\":", ""}) {
    dir.Write("state/seat-brand.json", damaged);
    Relay = std::make_unique<TNoticeRelay>(kStore, kSecret, 8);
    Relay->UseSeatBrandFile(dir / "state" / "seat-brand.json");
    ASSERT_TRUE(Relay->UpdateSeatLocks(LockList("r1", kCloud, {})));
    EXPECT_EQ(ParseJson(Relay->SeatLockJson("PC01")).Find("brand"), nullptr) << damaged;
  }
}

}  // namespace
}  // namespace notice_test
