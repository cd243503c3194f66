// The seats' long-poll: waking, time-out, waiter slots, bootstrap, paging and targeting.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "tests/gateway/notices/NoticeTestSupport.h"

namespace notice_test {
namespace {

using namespace std::chrono_literals;
using TRelayWait = TRelayTest;

// Tests compare whole answer strings, so this must match the relay's member order exactly:
// notices, direct, netfee_receipts, cursor, stream_epoch.
std::string EmptyAnswer(int64_t cursor, const std::string& epoch) {
  return "{\"ok\":true,\"notices\":[],\"direct\":[],\"netfee_receipts\":[],\"cursor\":" + std::to_string(cursor) +
         ",\"stream_epoch\":\"" + epoch + "\"}";
}

TEST_F(TRelayWait, AnEmptyWaitEndsAfter20SecondsWithTheSameCursor) {
  // Publishing makes cursor 1 current, so a wait from 1 has nothing new and can only end by
  // time-out.
  Publish(StoreNotice(1));
  auto wait = StartWait(kSeatIP, "PC01", 1);
  AwaitWaiters(1);
  // 19 999 ms is one millisecond short of 20 s, so an early time-out would show in the check
  // below.
  Clock.Advance(19999ms);
  EXPECT_EQ(wait.wait_for(600ms), std::future_status::timeout);  // two passes later, still waiting
  // The last millisecond reaches exactly 20 000 ms, and the wait must end there with cursor 1
  // unchanged.
  Clock.Advance(1ms);
  EXPECT_EQ(wait.get(), EmptyAnswer(1, Relay->Epoch()));
  // Once answered, the waiter no longer counts in the stats.
  EXPECT_NE(Relay->StatsText().find("waiters=0 "), std::string::npos);
}

TEST_F(TRelayWait, APublishEndsAWaitAtOnceWithTheNewNotice) {
  auto wait = StartWait(kSeatIP, "PC01", 0);
  AwaitWaiters(1);
  Publish(StoreNotice(5));
  const TJsonValue answer = ParseJson(wait.get());  // the clock never moves: only the wake ends it
  EXPECT_EQ(ItemKeys(answer, "notices"), std::vector<std::string>{"b5"});
  EXPECT_EQ(answer.GetInt64("cursor"), 1);
}

TEST_F(TRelayWait, OnePublishAnswersEveryWaiterWithItsOwnItems) {
  // A limit of 40 leaves room for all 30 waiters, and each uses its own address.
  Relay = std::make_unique<TNoticeRelay>(kStore, kSecret, 40);
  std::vector<std::future<std::string>> waits;
  for (int i = 0; i < 30; ++i) {
    const std::string seat = "PC" + std::to_string(10 + i);
    waits.push_back(std::async(std::launch::async, [this, i, seat] {
      return Relay->Wait("192.168.1." + std::to_string(100 + i), seat, Relay->Epoch(), 0, nullptr);
    }));
  }
  AwaitWaiters(30);
  // The lowercase target "pc17" must reach seat PC17 (i == 7). Every other waiter is still woken
  // with cursor 1 and an empty array.
  Publish(NetfeeReceipt(7, "pc17"));
  for (int i = 0; i < 30; ++i) {
    const TJsonValue answer = ParseJson(waits[i].get());  // the clock never moves: only the wake ends them
    EXPECT_EQ(answer.GetInt64("cursor"), 1);
    const std::vector<std::string> expected = i == 7 ? std::vector<std::string>{"nf7"} : std::vector<std::string>{};
    EXPECT_EQ(ItemKeys(answer, "netfee_receipts"), expected) << "PC" << 10 + i;
  }
  AwaitWaiters(0);
}

TEST_F(TRelayWait, AWaiterIsAnsweredAtOnceWhenItsSeatIsSeenToLeave) {
  std::function<void()> seatLeft;
  std::promise<void> watching;
  // The relay hands its gone-callback to this hook. Storing it lets the test play the seat leaving
  // whenever it chooses.
  const TWatchGoneFunc watch = [&](std::function<void()> onGone) {
    seatLeft = std::move(onGone);
    watching.set_value();
    return std::make_shared<int>(0);
  };
  auto wait =
      std::async(std::launch::async, [&] { return Relay->Wait(kSeatIP, "PC01", Relay->Epoch(), 0, nullptr, watch); });
  // Waiting on the promise guarantees seatLeft has been set before the test calls it.
  watching.get_future().wait();
  EXPECT_EQ(wait.wait_for(300ms), std::future_status::timeout);  // no 250 ms passes end it
  seatLeft();
  EXPECT_EQ(wait.get(), EmptyAnswer(0, Relay->Epoch()));
  AwaitWaiters(0);
}

TEST_F(TRelayWait, OneWaiterPerAddressAndAtMostTheLimit) {
  Relay = std::make_unique<TNoticeRelay>(kStore, kSecret, 2);
  auto first = StartWait("192.168.1.21", "PC01", 0);
  AwaitWaiters(1);
  const auto refusal = [this](const std::string& ip) -> std::string {
    try {
      Relay->Wait(ip, "PC09", Relay->Epoch(), 0, nullptr);
      return "answered";
    } catch (const ENoticeCapacity& e) {
      return e.what();
    }
  };
  // The same address as the first waiter is refused although one of the two slots is still free.
  EXPECT_EQ(refusal("192.168.1.21"), "实时通知等待槽已满，请稍后重连");
  auto second = StartWait("192.168.1.22", "PC02", 0);
  AwaitWaiters(2);
  // A new address is refused once both slots are taken.
  EXPECT_EQ(refusal("192.168.1.23"), "实时通知等待槽已满，请稍后重连");
  Publish(StoreNotice(1));
  first.get();
  second.get();
  EXPECT_EQ(refusal("192.168.1.21"), "answered");  // the slot is free again (cursor 0 < 1 ends it at once)
}

// Twenty items alternate notice and receipt. The first page of 16 is b1–b8 with nf101–nf108, and
// the second page is the remaining four.
TEST_F(TRelayWait, TwentyQueuedNoticesComeAs16ThenTheRemaining4) {
  for (int id = 1; id <= 10; ++id) {
    Publish(StoreNotice(id));
    Publish(NetfeeReceipt(100 + id, "PC01"));
  }
  // A stale epoch makes cursor 20 meaningless, so the relay starts from the oldest queued item and
  // reports its own epoch.
  const TJsonValue first = WaitAnswer("PC01", "stale-epoch", 20);
  EXPECT_EQ(ItemKeys(first, "notices").size() + ItemKeys(first, "netfee_receipts").size(), 16u);
  EXPECT_EQ(ItemKeys(first, "notices").front(), "b1");
  EXPECT_EQ(ItemKeys(first, "netfee_receipts").back(), "nf108");
  EXPECT_EQ(first.GetInt64("cursor"), 16);
  EXPECT_EQ(first.GetString("stream_epoch"), Relay->Epoch());

  const TJsonValue rest = WaitAnswer("PC01", Relay->Epoch(), 16);
  EXPECT_EQ(ItemKeys(rest, "notices"), (std::vector<std::string>{"b9", "b10"}));
  EXPECT_EQ(ItemKeys(rest, "netfee_receipts"), (std::vector<std::string>{"nf109", "nf110"}));
  EXPECT_EQ(rest.GetInt64("cursor"), 20);
}

TEST_F(TRelayWait, TargetsMatchWithoutCaseAndKeepTheCloudsSpelling) {
  Publish(StoreNotice(1, kNow, "PC-Front"));
  // The same seat spelled in upper case; the answer must keep each receipt's own spelling in "to".
  TJsonValue receipt = NetfeeReceipt(2, "PC-FRONT");
  receipt.Find("notice")->Set("receipt_source", TJsonValue::String("game"));
  // An unknown member is left out of the answer, while receipt_source is kept, right after
  // recipient_member_id.
  receipt.Find("notice")->Set("extra", TJsonValue::String("dropped"));
  Publish(receipt);

  // An empty epoch with cursor 0 is a bootstrap. The targeted store notice lands under "direct",
  // not "notices", and the cursor is 2 after two publishes.
  const std::string answer = Relay->Wait(kSeatIP, "pc-front", "", 0, nullptr);
  const std::string storeTitle = JsonQuote("门店通知"), receiptTitle = JsonQuote("网费到帐通知");
  const std::string text = JsonQuote("今晚八点停电检修");
  const std::string expires = std::to_string(kNow + 180), receiptExpires = std::to_string(kNow + 3600);
  EXPECT_EQ(answer, "{\"ok\":true,\"notices\":[],\"direct\":[{\"key\":\"b1\",\"title\":" + storeTitle + ",\"text\":" +
                        text + ",\"mode\":\"danmaku\",\"seconds\":15,\"at\":\"20:00\",\"expires_at\":" + expires +
                        ",\"to\":[\"PC-Front\"]}],\"netfee_receipts\":[{\"key\":\"nf2\",\"title\":" + receiptTitle +
                        ",\"recipient_member_id\":42,\"receipt_source\":\"game\",\"text\":" + text +
                        ",\"mode\":\"popup\",\"seconds\":15,\"at\":\"20:00\",\"expires_at\":" + receiptExpires +
                        ",\"to\":[\"PC-FRONT\"]}],\"cursor\":2,\"stream_epoch\":\"" + Relay->Epoch() + "\"}");
  // A seat not named by the target gets nothing under direct.
  EXPECT_TRUE(ItemKeys(WaitAnswer("PC-Back"), "direct").empty());
}

TEST_F(TRelayWait, EachDeliveryIsLoggedOncePerSeatOrOnceForAllSeats) {
  Publish(StoreNotice(1));
  Publish(StoreNotice(2, kNow, "PC01"));
  // The padded name is trimmed: the log names the first seat as PC01. The three fetches below each
  // see b1, and the first two also see b2, yet each key is logged only once.
  WaitAnswer(" PC01 ");
  WaitAnswer("pc01", Relay->Epoch(), 0);
  WaitAnswer("PC02");
  const auto sent = Logs.Of("NOTICE_SENT");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Computer, "");
  EXPECT_EQ(sent[0].Detail, "key=b1 to=全部（第一台 PC01） bootstrap=1");
  EXPECT_EQ(sent[1].Computer, "PC01");
  EXPECT_EQ(sent[1].Detail, "key=b2 to=PC01 bootstrap=1");
}

TEST_F(TRelayWait, AClosedConnectionEndsTheWaitAtTheNextPass) {
  std::atomic<int> calls{0};
  std::atomic<bool> open{true};
  // The callback counts its calls and reports whether the connection is still open.
  auto wait = StartWait(kSeatIP, "PC01", 0 /* == sequence */, [&] {
    ++calls;
    return open.load();
  });
  while (calls.load() < 2) std::this_thread::sleep_for(1ms);
  open = false;
  const int callsWhenClosed = calls.load();
  EXPECT_EQ(wait.get(), EmptyAnswer(0, Relay->Epoch()));  // the clock never moves: no time-out
  // At most one more check after closing: the wait ends at the first pass that sees the closed
  // connection.
  EXPECT_LE(calls.load(), callsWhenClosed + 1);
}

TEST_F(TRelayWait, ShutdownSendsWaitersHomeAndRefusesNewOnesUntilResumed) {
  auto wait = StartWait(kSeatIP, "PC01", 0);
  AwaitWaiters(1);
  Relay->Shutdown();
  EXPECT_EQ(wait.get(), EmptyAnswer(0, Relay->Epoch()));
  // While shut down, a new wait is refused with the same capacity error used for full slots.
  EXPECT_THROW(Relay->Wait(kSeatIP, "PC01", Relay->Epoch(), 0, nullptr), ENoticeCapacity);
  Relay->Resume();
  // An empty epoch makes this a bootstrap that answers at once, so it cannot block the test.
  EXPECT_NO_THROW(Relay->Wait(kSeatIP, "PC01", "", 0, nullptr));
}

TEST_F(TRelayWait, DestroyingTheRelayWaitsForItsWaiters) {
  auto wait = StartWait(kSeatIP, "PC01", 0);
  AwaitWaiters(1);
  Relay.reset();  // under the sanitizers a waiter still inside the freed relay is reported
  // reset must not return before the waiter has answered, so the future is ready within the 5 s
  // bound.
  ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
  EXPECT_NE(wait.get().find("\"cursor\":0"), std::string::npos);
}

TEST_F(TRelayWait, ACursorFromAnotherEpochGetsEverythingStillQueued) {
  Publish(StoreNotice(1));
  Publish(StoreNotice(2));
  // With the current epoch, cursor 1 skips b1. A foreign epoch ignores the cursor and resends
  // both.
  EXPECT_EQ(ItemKeys(WaitAnswer("PC01", Relay->Epoch(), 1), "notices"), std::vector<std::string>{"b2"});
  EXPECT_EQ(ItemKeys(WaitAnswer("PC01", "old-epoch", 2), "notices"), (std::vector<std::string>{"b1", "b2"}));
}

}  // namespace
}  // namespace notice_test
