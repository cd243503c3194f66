// Receipts a seat has displayed: never handed out again, across restarts too.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/gateway/notices/NoticeTestSupport.h"
#include "tests/support/uTempDir.h"

namespace notice_test {
namespace {

using namespace std::chrono_literals;

// Fixture that points the relay at a shown-receipts file under a fresh temporary directory, so
// each test starts with no record on disk.
class TShownReceipts : public TRelayTest {
 protected:
  // Every relay, including each one made by Restart, must be given the same path, or a restart
  // would start from an empty record.
  TShownReceipts() { Relay->UseShownFile(ShownFile()); }
  std::filesystem::path ShownFile() const { return Dir / "state" / "receipt-shown.json"; }
  // A new relay on the same files, as after a gateway restart.
  void Restart() {
    // Only the relay is rebuilt; the temporary directory and the files already written in it stay
    // in place.
    Relay = std::make_unique<TNoticeRelay>(kStore, kSecret, 8);
    Relay->UseShownFile(ShownFile());
  }

  TTempDir Dir;
};

TEST_F(TShownReceipts, TheExpiryOfAQueuedReceiptIsFoundOnlyForItsSeat) {
  Publish(NetfeeReceipt(5, "PC01"));
  Publish(StoreNotice(6, kNow, "PC01"));
  // The seat name is matched after trimming and without regard to case, and the expiry comes out
  // as the publish time plus 3600 seconds.
  EXPECT_EQ(Relay->ReceiptExpiry(" pc01 ", "nf5"), kNow + 3600);
  EXPECT_EQ(Relay->ReceiptExpiry("PC02", "nf5"), 0);
  EXPECT_EQ(Relay->ReceiptExpiry("", "nf5"), 0);
  // A store notice is not a receipt: neither its number with the receipt prefix nor its own key
  // yields an expiry.
  EXPECT_EQ(Relay->ReceiptExpiry("PC01", "nf6"), 0);
  EXPECT_EQ(Relay->ReceiptExpiry("PC01", "b6"), 0);
}

TEST_F(TShownReceipts, AShownReceiptIsNoLongerHandedOutEvenAfterARestart) {
  Publish(NetfeeReceipt(5, "PC01"));
  Publish(NetfeeReceipt(6, "PC01"));
  ASSERT_TRUE(Relay->MarkReceiptShown("nf5", kNow + 3600));
  // Marking the same key again still returns true and keeps a single entry, as the exact file
  // contents below show.
  EXPECT_TRUE(Relay->MarkReceiptShown("nf5", kNow + 3600));
  EXPECT_TRUE(Relay->ReceiptShown("nf5"));
  EXPECT_EQ(ItemKeys(WaitAnswer("PC01"), "netfee_receipts"), std::vector<std::string>{"nf6"});
  // The record is one JSON object from receipt key to expiry in whole seconds; kNow + 3600 appears
  // as 1700003600.
  EXPECT_EQ(Dir.Read("state/receipt-shown.json"), "\xEF\xBB\xBF{\"nf5\":1700003600}");

  Restart();
  EXPECT_TRUE(Relay->ReceiptShown("nf5"));
  // Receipts published again after the restart are filtered by the reloaded record.
  Publish(NetfeeReceipt(5, "PC01"));  // the cloud sends it again
  Publish(NetfeeReceipt(6, "PC01"));
  EXPECT_EQ(ItemKeys(WaitAnswer("PC01"), "netfee_receipts"), std::vector<std::string>{"nf6"});
}

TEST_F(TShownReceipts, InvalidKeysAndPastExpiriesAreNotRecorded) {
  // An expiry equal to the current time is refused, so only future expiries are kept.
  EXPECT_FALSE(Relay->MarkReceiptShown("nf5", kNow));
  EXPECT_FALSE(Relay->MarkReceiptShown("b5", kNow + 60));
  // Keys are "nf" followed by 1 to 20 digits: no digits, trailing characters and 21 digits are all
  // refused.
  EXPECT_FALSE(Relay->MarkReceiptShown("nf", kNow + 60));
  EXPECT_FALSE(Relay->MarkReceiptShown("nf5x", kNow + 60));
  EXPECT_FALSE(Relay->MarkReceiptShown("nf" + std::string(21, '1'), kNow + 60));
  EXPECT_TRUE(Relay->MarkReceiptShown("nf" + std::string(20, '1'), kNow + 60));
  EXPECT_FALSE(Relay->ReceiptShown("nf5"));
  EXPECT_EQ(Dir.Read("state/receipt-shown.json"),
            "\xEF\xBB\xBF{\"nf" + std::string(20, '1') + "\":" + std::to_string(kNow + 60) + "}");
}

TEST_F(TShownReceipts, NothingIsWrittenForARefusedMark) {
  EXPECT_FALSE(Relay->MarkReceiptShown("nf5", kNow - 1));
  EXPECT_FALSE(std::filesystem::exists(ShownFile()));
}

TEST_F(TShownReceipts, ExpiredEntriesArePrunedFromMemoryAndFile) {
  ASSERT_TRUE(Relay->MarkReceiptShown("nf1", kNow + 60));
  ASSERT_TRUE(Relay->MarkReceiptShown("nf2", kNow + 600));
  Clock.Advance(60s);
  // Pruning happens on a relay pass, not on a timer, so a wait is needed before nf1 (expiry
  // exactly now) drops out of memory and the file.
  WaitAnswer("PC01");  // every pass prunes
  EXPECT_FALSE(Relay->ReceiptShown("nf1"));
  EXPECT_EQ(Dir.Read("state/receipt-shown.json"), "\xEF\xBB\xBF{\"nf2\":1700000600}");
}

TEST_F(TShownReceipts, LoadingTakesOnlyValidUnexpiredEntries) {
  // nf2 expires at exactly now; b3 has the wrong prefix; nf4 and nf5 are not integers; so only nf1
  // and nf6 survive the load.
  Dir.Write("state/receipt-shown.json",
            "\xEF\xBB\xBF{\"nf1\":1700000001,\"nf2\":1700000000,\"b3\":1700009999,\"nf4\":\"1700009999\","
            "\"nf5\":1700009999.0,\"nf6\":1700009999}");
  Restart();
  for (const char* key : {"nf1", "nf6"}) EXPECT_TRUE(Relay->ReceiptShown(key)) << key;
  for (const char* key : {"nf2", "b3", "nf4", "nf5"}) EXPECT_FALSE(Relay->ReceiptShown(key)) << key;

  // A truncated object, a JSON array and the leading bytes alone each load as an empty record
  // rather than failing.
  for (const char* damaged : {"{\"nf1\":1700000001", "[\"nf1\"]", "\xEF\xBB\xBF"}) {
    Dir.Write("state/receipt-shown.json", damaged);
    Restart();
    EXPECT_FALSE(Relay->ReceiptShown("nf1")) << damaged;
  }
}

TEST_F(TShownReceipts, StatsCountEachKindOfState) {
  Publish(StoreNotice(1));
  Publish(NetfeeReceipt(2, "PC01"));
  Publish(NetfeeReceipt(3, "PC02"));
  ASSERT_TRUE(Relay->MarkReceiptShown("nf2", kNow + 3600));
  // The revision is 16 characters, but the stats line shows only its first 12.
  TJsonValue list = ParseJson("{\"rev\":\"abcdefghijklmnop\",\"full\":true,\"now\":1700000000,\"items\":[]}");
  TJsonValue item = ParseJson(
      "{\"computer\":\"PC01\",\"token\":\"0123abcd89abcdef0123456789abcdef\",\"until\":1700000600,"
      "\"url\":\"https://shop.example.com/lock\"}");
  list.Find("items")->Push(item);
  ASSERT_TRUE(Relay->UpdateSeatLocks(list));
  ASSERT_TRUE(Relay->AddSeatRefusal("PC01", "0123abcd89abcdef0123456789abcdef"));
  // The pending wait counts as one waiter; Shutdown releases it so that wait.get() returns.
  auto wait = StartWait(kSeatIP, "PC01", 4);
  AwaitWaiters(1);
  EXPECT_EQ(Relay->StatsText(),
            "notices=1 receipts=2 shown=1 seat_locks=1 seat_rev=abcdefghijkl waiters=1 seat_refusals=1");
  Relay->Shutdown();
  wait.get();
}

}  // namespace
}  // namespace notice_test
