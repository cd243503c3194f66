// Seats refusing the lock they were handed, until the cloud acknowledges it.
#include <gtest/gtest.h>

#include "core/uText.h"
#include "tests/gateway/notices/NoticeTestSupport.h"

namespace notice_test {
namespace {

using namespace std::chrono_literals;

const std::string kToken1 = "0123abcd89abcdef0123456789abcdef";
const std::string kToken2 = "fedcba9876543210fedcba9876543210";

// Builds a full list under one revision; every lock runs until kNow + 600.
TJsonValue LocksFor(const std::vector<std::pair<std::string, std::string>>& seats, const std::string& rev = "r1") {
  TJsonValue items = TJsonValue::Array();
  for (const auto& [computer, token] : seats) {
    TJsonValue item = TJsonValue::Object();
    item.Add("computer", TJsonValue::String(computer));
    item.Add("token", TJsonValue::String(token));
    item.Add("until", TJsonValue::Int(kNow + 600));
    item.Add("url", TJsonValue::String("https://shop.example.com/lock"));
    items.Push(std::move(item));
  }
  TJsonValue list = TJsonValue::Object();
  list.Add("rev", TJsonValue::String(rev));
  list.Add("full", TJsonValue::Boolean(true));
  list.Add("now", TJsonValue::Int(kNow));
  list.Add("items", std::move(items));
  return list;
}

// The exact JSON SeatRefusalsJson is expected to produce for these pairs, in order.
std::string RefusalsText(const std::vector<std::pair<std::string, std::string>>& refusals) {
  TJsonValue array = TJsonValue::Array();
  for (const auto& [computer, token] : refusals) {
    TJsonValue item = TJsonValue::Object();
    item.Add("computer", TJsonValue::String(computer));
    item.Add("token", TJsonValue::String(token));
    array.Push(std::move(item));
  }
  return WriteJson(array);
}

using TSeatRefusals = TRelayTest;

TEST_F(TSeatRefusals, ARefusalOfTheSeatsCurrentLockIsHeldOnce) {
  ASSERT_TRUE(Relay->UpdateSeatLocks(LocksFor({{"PC01", kToken1}, {"PC02", kToken2}})));
  // The name is trimmed and the upper-case token matches the lowercase one handed out. It is
  // stored with the seat's spelling "pc01" and the token in lowercase.
  EXPECT_TRUE(Relay->AddSeatRefusal(" pc01 ", UpperAscii(kToken1)));
  // A repeat of a held refusal still returns true but adds neither an entry nor a log line.
  EXPECT_TRUE(Relay->AddSeatRefusal("PC01", kToken1));
  EXPECT_EQ(Relay->SeatRefusalsJson(), RefusalsText({{"pc01", kToken1}}));
  const auto received = Logs.Of("SEAT_REFUSAL_RECEIVED");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Computer, "pc01");
  // The log shows the token's first 8 characters as the seat sent them, upper case.
  EXPECT_EQ(received[0].Detail, "token=0123ABCD 点购端确认有人在用，拒锁；随每秒同步报云端");
  EXPECT_NE(Relay->StatsText().find(" seat_refusals=1"), std::string::npos);
}

TEST_F(TSeatRefusals, ATokenTheSeatWasNotGivenIsLoggedAndIgnored) {
  // Before any list, every refusal is ignored and logged; this is the first of the three ignored
  // lines.
  EXPECT_FALSE(Relay->AddSeatRefusal("PC01", kToken1));  // no list yet
  ASSERT_TRUE(Relay->UpdateSeatLocks(LocksFor({{"PC01", kToken1}, {"PC02", kToken2}})));
  EXPECT_FALSE(Relay->AddSeatRefusal("PC01", kToken2));
  // A seat the list does not lock at all.
  EXPECT_FALSE(Relay->AddSeatRefusal("PC03", kToken1));
  const auto ignored = Logs.Of("SEAT_REFUSAL_IGNORED");
  ASSERT_EQ(ignored.size(), 3u);
  EXPECT_EQ(ignored[1].Computer, "PC01");
  EXPECT_EQ(ignored[1].Detail, "token=fedcba98 reason=不是网关此刻发给这台机器的锁");

  // Malformed refusals are dropped without a line.
  EXPECT_FALSE(Relay->AddSeatRefusal("PC01", kToken1.substr(1)));
  EXPECT_FALSE(Relay->AddSeatRefusal("PC01", "x" + kToken1.substr(1)));
  EXPECT_FALSE(Relay->AddSeatRefusal("  ", kToken1));
  EXPECT_FALSE(Relay->AddSeatRefusal(std::string(65, 'P'), kToken1));
  EXPECT_FALSE(
      Relay->AddSeatRefusal("P\x01"
                            "C",
                            kToken1));
  EXPECT_EQ(Logs.Of("SEAT_REFUSAL_IGNORED").size(), 3u);
  EXPECT_EQ(Relay->SeatRefusalsJson(), "");
}

TEST_F(TSeatRefusals, RefusalsExpireAfterTenMinutes) {
  ASSERT_TRUE(Relay->UpdateSeatLocks(LocksFor({{"PC01", kToken1}})));
  ASSERT_TRUE(Relay->AddSeatRefusal("PC01", kToken1));
  // Exactly ten minutes (600 000 ms) still keeps the refusal; one more millisecond drops it.
  Clock.Advance(600000ms);
  EXPECT_EQ(Relay->SeatRefusalsJson(), RefusalsText({{"PC01", kToken1}}));
  Clock.Advance(1ms);
  EXPECT_EQ(Relay->SeatRefusalsJson(), "");
}

TEST_F(TSeatRefusals, The65thRefusalPushesOutTheOldest) {
  std::vector<std::pair<std::string, std::string>> seats;
  for (int i = 0; i < 65; ++i) {
    char token[33];
    // Tokens are the numbers 1 to 65 as 32-digit zero-padded hex, so all of them pass the format
    // rule.
    std::snprintf(token, sizeof token, "%032x", i + 1);
    seats.emplace_back("PC" + std::to_string(i), token);
  }
  ASSERT_TRUE(Relay->UpdateSeatLocks(LocksFor(seats)));
  for (const auto& [computer, token] : seats) ASSERT_TRUE(Relay->AddSeatRefusal(computer, token));
  const TJsonValue refusals = ParseJson(Relay->SeatRefusalsJson());
  // At most 64 are held; PC0, the oldest, was pushed out by PC64.
  ASSERT_EQ(refusals.Items().size(), 64u);
  EXPECT_EQ(refusals.Items().front().GetString("computer"), "PC1");
  EXPECT_EQ(refusals.Items().back().GetString("computer"), "PC64");
}

TEST_F(TSeatRefusals, TheCloudsAcknowledgementRemovesThem) {
  ASSERT_TRUE(Relay->UpdateSeatLocks(LocksFor({{"PC01", kToken1}, {"PC02", kToken2}})));
  ASSERT_TRUE(Relay->AddSeatRefusal("PC01", kToken1));
  ASSERT_TRUE(Relay->AddSeatRefusal("PC02", kToken2));
  // Both an absent value and a non-array object are ignored, leaving both refusals held.
  Relay->AckSeatRefusals(TJsonValue());  // absent in the sync answer
  Relay->AckSeatRefusals(ParseJson("{\"token\":\"" + kToken1 + "\"}"));
  EXPECT_EQ(Relay->SeatRefusalsJson(), RefusalsText({{"PC01", kToken1}, {"PC02", kToken2}}));

  // Only string entries are matched, and case is ignored. Numbers, null and an unknown token
  // change nothing.
  Relay->AckSeatRefusals(ParseJson("[5,null,\"" + UpperAscii(kToken1) + "\",\"unknown\"]"));
  EXPECT_EQ(Relay->SeatRefusalsJson(), RefusalsText({{"PC02", kToken2}}));
  const auto acked = Logs.Of("SEAT_REFUSAL_ACKED");
  ASSERT_EQ(acked.size(), 1u);
  EXPECT_EQ(acked[0].Computer, "PC01");
  EXPECT_EQ(acked[0].Detail, "token=0123abcd 云端已确认（取消并退款）");
}

}  // namespace
}  // namespace notice_test
