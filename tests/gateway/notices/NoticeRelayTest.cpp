// Publishing cloud-signed notices into the relay: checks, queue limits, expiry, statistics.
#include <gtest/gtest.h>

#include <functional>

#include "core/uText.h"
#include "tests/gateway/notices/NoticeTestSupport.h"

namespace notice_test {
namespace {

using TRelayPublish = TRelayTest;

// A first store notice gets cursor 1 and the relay's stream epoch, which is 36 lowercase
// characters; the queue line for a notice to all seats carries an empty computer.
TEST_F(TRelayPublish, QueuesAStoreNoticeAndAnswersWithCursorAndEpoch) {
  EXPECT_EQ(Publish(StoreNotice(7)),
            "{\"ok\":true,\"duplicate\":false,\"id\":7,\"cursor\":1,\"stream_epoch\":\"" + Relay->Epoch() + "\"}");
  EXPECT_EQ(Relay->Epoch().size(), 36u);
  EXPECT_EQ(Relay->Epoch(), LowerAscii(Relay->Epoch()));
  const auto queued = Logs.Of("NOTICE_QUEUED");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Computer, "");
  EXPECT_EQ(queued[0].Detail, "key=b7 kind=门店通知 target=全部 mode=danmaku");
}

// Publishing the same receipt again answers duplicate:true with the same id and cursor 1, writes
// no second NOTICE_QUEUED line and still counts one receipt.
TEST_F(TRelayPublish, SamePublishTwiceIsADuplicateWithUnchangedCursor) {
  Publish(NetfeeReceipt(9, "PC01"));
  EXPECT_EQ(Publish(NetfeeReceipt(9, "PC01")),
            "{\"ok\":true,\"duplicate\":true,\"id\":9,\"cursor\":1,\"stream_epoch\":\"" + Relay->Epoch() + "\"}");
  EXPECT_EQ(Logs.Of("NOTICE_QUEUED").size(), 1u);
  // StatsText begins with the notice and receipt counts.
  EXPECT_EQ(Relay->StatsText().substr(0, 20), "notices=0 receipts=1");
}

// The receipt queue line adds the receipt source and the expiry in local MM-DD HH:MM time, so the
// test formats kNow + 3600 through ToLocal the same way.
TEST_F(TRelayPublish, ReceiptQueueLineNamesSourceTargetAndLocalExpiry) {
  TJsonValue receipt = NetfeeReceipt(3, "PC-07");
  receipt.Find("notice")->Set("receipt_source", TJsonValue::String("gift"));
  Publish(receipt);
  const TLocalDateTime expires = ToLocal(std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 3600)));
  // 16 bytes hold the 11-character "MM-DD HH:MM" text plus its terminator.
  char when[16];
  std::snprintf(when, sizeof when, "%02d-%02d %02d:%02d", expires.Month, expires.Day, expires.Hour, expires.Minute);
  const auto queued = Logs.Of("NOTICE_QUEUED");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Computer, "PC-07");
  EXPECT_EQ(queued[0].Detail, std::string("key=nf3 kind=到帐提示 source=gift target=PC-07 expires=") + when);
}

// Each case bends one thing of an otherwise valid notice.
struct TRefusalCase {
  const char* Name;
  // Built by a function so each case calls the template anew instead of sharing one value.
  std::function<TJsonValue()> Receipt;
  std::string Expected;
};

// Overwrites a top-level member on a copy of the receipt.
TJsonValue WithMember(TJsonValue receipt, const char* name, TJsonValue value) {
  receipt.Set(name, std::move(value));
  return receipt;
}

// Overwrites a member inside the copy's "notice" object, which the receipt must have.
TJsonValue WithNoticeMember(TJsonValue receipt, const char* name, TJsonValue value) {
  receipt.Find("notice")->Set(name, std::move(value));
  return receipt;
}

// Removes a member from the "notice" object, for cases where an absent field rather than a wrong
// one is tested.
TJsonValue WithoutNoticeMember(TJsonValue receipt, const char* name) {
  receipt.Find("notice")->Remove(name);
  return receipt;
}

// The cases pin the limits: store compared regardless of case, issue time up to 30 s ahead
// accepted and 181 s back refused, receipt lifetime up to 86 400 s, target up to 64 characters
// without line feeds, text up to 240 characters, and each refusal reported as exception type plus
// message.
TEST_F(TRelayPublish, RefusesEachBrokenRuleWithItsMessage) {
  const std::string invalid = "ENoticeReceipt: 通知凭据不属于本店";
  const std::string times = "ENoticeReceipt: 通知已过期或时间无效";
  const std::string types = "ENoticeReceipt: 通知字段类型不正确";
  const std::string integers = "ENoticeReceipt: 通知整数字段不正确";
  const std::string target = "ENoticeReceipt: 通知目标机位不正确";
  const std::string member = "ENoticeReceipt: 到账通知缺少会员或机位";
  const std::string protocol = "ENoticeReceipt: 通知内容不符合协议";
  const TRefusalCase cases[] = {
      {"valid store notice", [] { return StoreNotice(1); }, "accepted"},
      {"valid receipt", [] { return NetfeeReceipt(1, "PC01"); }, "accepted"},
      {"store in other case", [] { return WithMember(StoreNotice(1), "store", TJsonValue::String("s1001")); },
       "accepted"},
      {"other domain", [] { return WithMember(StoreNotice(1), "domain", TJsonValue::String("pc-notice-v2")); },
       invalid},
      {"other store", [] { return WithMember(StoreNotice(1), "store", TJsonValue::String("S1002")); }, invalid},
      {"store missing", [] { return WithMember(StoreNotice(1), "store", TJsonValue::Int(1001)); }, types},
      {"id as string", [] { return WithMember(StoreNotice(1), "id", TJsonValue::String("1")); }, integers},
      {"id as fraction", [] { return WithMember(StoreNotice(1), "id", TJsonValue::NumberText("1.0")); }, integers},
      {"id zero",
       [] {
         // Store-notice keys follow the id ("b7" for id 7, while "b2" on id 1 is refused), so the
         // key becomes "b0" and the zero id is the only broken rule; it draws the time message.
         return WithNoticeMember(WithMember(StoreNotice(1), "id", TJsonValue::Int(0)), "key", TJsonValue::String("b0"));
       },
       times},
      {"store notice living 179 s",
       [] {
         // Outer and inner expiry are both set to kNow + 179 so they still agree, leaving the
         // 179-second lifetime as the only broken rule.
         return WithNoticeMember(WithMember(StoreNotice(1), "expires_at", TJsonValue::Int(kNow + 179)), "expires_at",
                                 TJsonValue::Int(kNow + 179));
       },
       times},
      {"issued 31 s ahead", [] { return StoreNotice(1, kNow + 31); }, times},
      {"issued 30 s ahead", [] { return StoreNotice(1, kNow + 30); }, "accepted"},
      {"issued 180 s ago", [] { return StoreNotice(1, kNow - 179); }, "accepted"},
      {"issued 181 s ago", [] { return StoreNotice(1, kNow - 181); }, times},
      {"receipt living over a day", [] { return NetfeeReceipt(1, "PC01", kNow, kNow + 86401); }, times},
      {"receipt living a day", [] { return NetfeeReceipt(1, "PC01", kNow, kNow + 86400); }, "accepted"},
      {"receipt already expired", [] { return NetfeeReceipt(1, "PC01", kNow - 100, kNow); }, times},
      {"target 65 characters", [] { return StoreNotice(1, kNow, std::string(65, 'P')); }, target},
      {"target 64 characters", [] { return StoreNotice(1, kNow, std::string(64, 'P')); }, "accepted"},
      {"target with line feed", [] { return StoreNotice(1, kNow, "PC\n01"); }, target},
      {"target as number", [] { return WithMember(StoreNotice(1), "target", TJsonValue::Int(1)); }, types},
      {"notice not an object", [] { return WithMember(StoreNotice(1), "notice", TJsonValue::String("{}")); },
       "ENoticeReceipt: 通知正文无效"},
      {"receipt without target", [] { return NetfeeReceipt(1, ""); }, member},
      {"receipt member zero",
       [] { return WithNoticeMember(NetfeeReceipt(1, "PC01"), "recipient_member_id", TJsonValue::Int(0)); }, member},
      {"receipt member missing", [] { return WithoutNoticeMember(NetfeeReceipt(1, "PC01"), "recipient_member_id"); },
       integers},
      {"receipt as danmaku",
       [] { return WithNoticeMember(NetfeeReceipt(1, "PC01"), "mode", TJsonValue::String("danmaku")); }, member},
      {"receipt from a bank",
       [] { return WithNoticeMember(NetfeeReceipt(1, "PC01"), "receipt_source", TJsonValue::String("bank")); },
       "ENoticeReceipt: 到账通知来源无效"},
      {"key of another notice", [] { return WithNoticeMember(StoreNotice(1), "key", TJsonValue::String("b2")); },
       protocol},
      {"receipt titled as store notice",
       [] { return WithNoticeMember(NetfeeReceipt(1, "PC01"), "title", TJsonValue::String("门店通知")); }, protocol},
      {"empty text", [] { return WithNoticeMember(StoreNotice(1), "text", TJsonValue::String("")); }, protocol},
      {"text of 241 characters",
       [] { return WithNoticeMember(StoreNotice(1), "text", TJsonValue::String(std::string(241, 'x'))); }, protocol},
      {"text of 240 Chinese characters",
       [] {
         // 240 copies of a three-byte UTF-8 character make 720 bytes; acceptance shows the text
         // limit counts characters, not bytes.
         std::string text;
         for (int i = 0; i < 240; ++i) text += "通";
         return WithNoticeMember(StoreNotice(1), "text", TJsonValue::String(text));
       },
       "accepted"},
      {"unknown mode", [] { return WithNoticeMember(StoreNotice(1), "mode", TJsonValue::String("toast")); }, protocol},
      {"ten seconds", [] { return WithNoticeMember(StoreNotice(1), "seconds", TJsonValue::Int(10)); }, protocol},
      {"seconds as text", [] { return WithNoticeMember(StoreNotice(1), "seconds", TJsonValue::String("15")); },
       integers},
      {"other expiry in body",
       [] { return WithNoticeMember(StoreNotice(1), "expires_at", TJsonValue::Int(kNow + 170)); }, protocol},
      {"four-character clock", [] { return WithNoticeMember(StoreNotice(1), "at", TJsonValue::String("8:00")); },
       protocol},
      {"clock missing", [] { return WithoutNoticeMember(StoreNotice(1), "at"); }, types},
  };
  for (const TRefusalCase& c : cases) {
    // A fresh relay per case keeps accepted cases from making later ones duplicates or filling the
    // queue.
    Relay = std::make_unique<TNoticeRelay>(kStore, kSecret, 8);
    EXPECT_EQ(PublishRefusal(c.Receipt()), c.Expected) << c.Name;
  }
}

// Credential checks come before JSON parsing: a 31-character secret, a 63-character signature or
// an 8193-byte body count as bad credentials, a signature over other bytes or with another key is
// unauthorized, and the hex signature is compared regardless of case.
TEST_F(TRelayPublish, RefusesBadCredentialsBeforeReadingTheReceipt) {
  const std::string text = WriteJson(StoreNotice(1));
  const std::string signature = SignReceipt(text);
  // Returns only what() of the ENoticeReceipt, so these messages carry no type name.
  const auto refusal = [](TNoticeRelay& relay, const std::string& receipt, const std::string& sig) -> std::string {
    try {
      relay.Publish(receipt, sig);
      return "accepted";
    } catch (const ENoticeReceipt& e) {
      return e.what();
    }
  };
  TNoticeRelay shortSecret(kStore, kSecret.substr(0, 31), 8);
  EXPECT_EQ(refusal(shortSecret, text, SignReceipt(text, kSecret.substr(0, 31))), "通知转发凭据无效");
  EXPECT_EQ(refusal(*Relay, text, signature.substr(0, 63)), "通知转发凭据无效");
  // Padding with spaces makes the body exactly 8193 bytes, which is refused although its signature
  // matches.
  const std::string huge = text + std::string(8193 - text.size(), ' ');
  EXPECT_EQ(refusal(*Relay, huge, SignReceipt(huge)), "通知转发凭据无效");
  EXPECT_EQ(refusal(*Relay, text, SignReceipt(text + " ")), "通知没有云端发送授权");
  EXPECT_EQ(refusal(*Relay, text, SignReceipt(text, kSecret + "x")), "通知没有云端发送授权");
  EXPECT_EQ(refusal(*Relay, "[1]", SignReceipt("[1]")), "通知凭据不是JSON对象");
  EXPECT_EQ(refusal(*Relay, "{\"id\":", SignReceipt("{\"id\":")), "通知凭据不是JSON对象");
  // This is the only accepted publish, so the stats show one notice.
  EXPECT_EQ(refusal(*Relay, text, UpperAscii(signature)), "accepted");
  EXPECT_EQ(Relay->StatsText().substr(0, 20), "notices=1 receipts=0");
}

// Store notices are capped at 64 while the whole queue holds 512: after 64 notices, 448 receipts
// fit and the 449th is refused.
TEST_F(TRelayPublish, The65thStoreNoticeIsRefusedWhileReceiptsFillTo512) {
  for (int id = 1; id <= 64; ++id) ASSERT_EQ(PublishRefusal(StoreNotice(id)), "accepted") << id;
  EXPECT_EQ(PublishRefusal(StoreNotice(65)), "ENoticeCapacity: 通知队列已满，请使用兼容补收");
  for (int id = 1; id <= 448; ++id) ASSERT_EQ(PublishRefusal(NetfeeReceipt(id, "PC01")), "accepted") << id;
  EXPECT_EQ(PublishRefusal(NetfeeReceipt(449, "PC01")), "ENoticeCapacity: 通知队列已满，请使用兼容补收");
  EXPECT_EQ(PublishRefusal(StoreNotice(1)), "accepted");  // a duplicate is still answered
  EXPECT_EQ(Relay->StatsText().substr(0, 24), "notices=64 receipts=448 ");
}

// Notice 1 has aged out by 180 s, and publishing notice 4 prunes it before adding, so the count
// stays one; the receipts expire at kNow + 200, go on the next wait, and are logged under the seat
// name as published with whether they were handed out.
TEST_F(TRelayPublish, ExpiredNoticesLeaveAndUnshownReceiptsAreLogged) {
  Publish(StoreNotice(1));
  Publish(NetfeeReceipt(2, "pc01", kNow, kNow + 200));
  Publish(NetfeeReceipt(3, "PC02", kNow, kNow + 200));
  WaitAnswer("PC01");  // hands nf2 to PC01 only
  Clock.Advance(std::chrono::seconds(180));
  EXPECT_EQ(Relay->StatsText().substr(0, 20), "notices=1 receipts=2");
  Publish(StoreNotice(4, kNow + 180));  // a publish prunes first
  EXPECT_EQ(Relay->StatsText().substr(0, 20), "notices=1 receipts=2");
  Clock.Advance(std::chrono::seconds(20));
  // Waiting for PC09, which has nothing queued, runs the pruning at kNow + 200.
  WaitAnswer("PC09");
  EXPECT_EQ(Relay->StatsText().substr(0, 20), "notices=1 receipts=0");
  const auto expired = Logs.Of("NOTICE_EXPIRED_UNSHOWN");
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].Computer, "PC02");
  EXPECT_EQ(expired[0].Detail, "key=nf3 sent=no");
  EXPECT_EQ(expired[1].Computer, "pc01");
  EXPECT_EQ(expired[1].Detail, "key=nf2 sent=yes");
}

// While shut down the store check still comes first, so a wrong store gets its own refusal instead
// of the closing message; Resume accepts again.
TEST_F(TRelayPublish, ShutdownRefusesNoticesUntilResumed) {
  Relay->Shutdown();
  EXPECT_EQ(PublishRefusal(StoreNotice(1)), "ENoticeCapacity: 通知通道正在关闭");
  EXPECT_EQ(PublishRefusal(WithMember(StoreNotice(1), "store", TJsonValue::String("x"))),
            "ENoticeReceipt: 通知凭据不属于本店");
  Relay->Resume();
  EXPECT_EQ(PublishRefusal(StoreNotice(1)), "accepted");
}

// The limit is capacity minus a reserve of capacity/8 clamped to 3..32, never below 1: 512 gives
// 512 - 32 = 480, 16 gives 16 - 3 = 13, 40 gives 40 - 5 = 35, and 3 gives 0, raised to 1.
TEST(NoticeWaiterLimit, KeepsAReserveOfAnEighthBetween3And32) {
  EXPECT_EQ(NoticeWaiterLimit(512), 480);
  EXPECT_EQ(NoticeWaiterLimit(1000), 968);
  EXPECT_EQ(NoticeWaiterLimit(16), 13);
  EXPECT_EQ(NoticeWaiterLimit(40), 35);
  EXPECT_EQ(NoticeWaiterLimit(3), 1);
  EXPECT_EQ(NoticeWaiterLimit(1), 1);
}

}  // namespace
}  // namespace notice_test
