/*
 * Each test serializes a receipt once with WriteJson and signs that exact text, so the signature
 * always covers the bytes Publish receives. TRelayTest owns a TManualClock, a TLogRecorder and a
 * TNoticeRelay with a limit of 8. Its constructor wires the recorder into the relay, so log lines
 * can later be checked with Logs.Of. Blocking Wait calls run on async threads through StartWait.
 * AwaitWaiters then polls StatsText until the relay reports the expected waiter count, and only
 * then does a test move the clock or publish.
 */
#pragma once
// Shared pieces of the notice relay tests: a manual clock at a fixed time, a relay with a
// recording log, cloud-signed receipts built as JSON so that each test can bend one
// member, and waits run on their own threads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "gateway/notices/uNoticeRelay.h"

namespace notice_test {

// Wall-clock seconds the manual clock starts at. Receipts default to it for issued_at, so they are
// fresh unless a test passes another time.
inline constexpr int64_t kNow = 1700000000;
// Start value of the manual clock's tick counter; tests only move it forward with Clock.Advance.
inline constexpr uint64_t kStartTick = 5000000;
inline const std::string kStore = "S1001";
// The same secret builds the relay and signs receipts; SignReceipt's second parameter lets a test
// sign with any other key.
inline const std::string kSecret = "0123456789abcdef0123456789abcdef-relay";
// Default seat address. Tests that hold several waiters at once give each its own address, because
// a second waiter from one address is refused.
inline const std::string kSeatIP = "192.168.1.21";

struct TLogLine {
  std::string Event, Computer, Detail;
};

// Wait runs on async threads and may log while the test thread reads, so both sides lock FLock.
class TLogRecorder {
 public:
  // The callback captures this, so the recorder must outlive the relay holding it. In TRelayTest,
  // Logs is declared before Relay, so it is destroyed after it.
  TRelayLog Proc() {
    return [this](const std::string& event, const std::string& computer, const std::string& detail) {
      std::lock_guard<std::mutex> lock(FLock);
      FLines.push_back({event, computer, detail});
    };
  }
  // Returns a copy in arrival order, so a test may index the result while further lines are still
  // being recorded.
  std::vector<TLogLine> Of(const std::string& event) const {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<TLogLine> found;
    for (const TLogLine& line : FLines)
      if (line.Event == event) found.push_back(line);
    return found;
  }

 private:
  // Mutable so that the const Of can lock it.
  mutable std::mutex FLock;
  std::vector<TLogLine> FLines;
};

// The fixed first line is part of the signed bytes; signing the bare JSON would give a different
// signature.
inline std::string SignReceipt(const std::string& text, const std::string& secret = kSecret) {
  return SignHex("PC-NOTICE-RELAY-V1\n" + text, secret);
}

// expiresAt is written both here and in the envelope; StoreNotice and NetfeeReceipt pass the same
// value to both.
inline TJsonValue NoticeBody(const std::string& key, const std::string& title, const std::string& mode,
                             int64_t expiresAt) {
  TJsonValue notice = TJsonValue::Object();
  notice.Add("key", TJsonValue::String(key));
  notice.Add("title", TJsonValue::String(title));
  notice.Add("text", TJsonValue::String("今晚八点停电检修"));
  notice.Add("mode", TJsonValue::String(mode));
  notice.Add("seconds", TJsonValue::Int(15));
  notice.Add("at", TJsonValue::String("20:00"));
  notice.Add("expires_at", TJsonValue::Int(expiresAt));
  return notice;
}

// Members are added in a fixed order, and the caller's notice is moved in rather than copied.
inline TJsonValue Envelope(const std::string& domain, int64_t id, int64_t issuedAt, int64_t expiresAt,
                           const std::string& target, TJsonValue notice) {
  TJsonValue receipt = TJsonValue::Object();
  receipt.Add("domain", TJsonValue::String(domain));
  receipt.Add("store", TJsonValue::String(kStore));
  receipt.Add("id", TJsonValue::Int(id));
  receipt.Add("issued_at", TJsonValue::Int(issuedAt));
  receipt.Add("expires_at", TJsonValue::Int(expiresAt));
  receipt.Add("target", TJsonValue::String(target));
  receipt.Add("notice", std::move(notice));
  return receipt;
}

// A store notice issued at `issuedAt`, living the 180 s it must.
inline TJsonValue StoreNotice(int64_t id, int64_t issuedAt = kNow, const std::string& target = "",
                              const std::string& mode = "danmaku") {
  // With the default issuedAt, this gives expires_at 1700000180, both in the envelope and in the
  // body.
  const int64_t expiresAt = issuedAt + 180;
  return Envelope("pc-notice-relay-v1", id, issuedAt, expiresAt, target,
                  NoticeBody("b" + std::to_string(id), "门店通知", mode, expiresAt));
}

// A net-fee arrival receipt for member 42 on `target`.
inline TJsonValue NetfeeReceipt(int64_t id, const std::string& target, int64_t issuedAt = kNow,
                                int64_t expiresAt = kNow + 3600) {
  // The key is "nf" plus the id, so id 7 gives "nf7", which is what the targeting tests look for.
  TJsonValue notice = NoticeBody("nf" + std::to_string(id), "网费到帐通知", "popup", expiresAt);
  notice.Set("recipient_member_id", TJsonValue::Int(42));
  return Envelope("pc-netfee-receipt-v1", id, issuedAt, expiresAt, target, std::move(notice));
}

class TRelayTest : public ::testing::Test {
 protected:
  // Tests that later replace Relay with a fresh instance do not get this hook, so their new
  // relay's log lines are not recorded.
  TRelayTest() { Relay->SetOnLog(Logs.Proc()); }

  // The text is serialized once and that same string is signed, so any JSON formatting choice
  // cannot make the signature mismatch.
  std::string Publish(const TJsonValue& receipt) {
    const std::string text = WriteJson(receipt);
    return Relay->Publish(text, SignReceipt(text));
  }
  // The message of the refusal Publish raises, or "accepted".
  std::string PublishRefusal(const TJsonValue& receipt) {
    // Only EOrvane is caught; any other exception escapes and fails the test.
    try {
      Publish(receipt);
      return "accepted";
    } catch (const EOrvane& e) {
      // The result reads "ClassName: message", so a test can compare the class and the text in one
      // string.
      return std::string(e.ClassName()) + ": " + e.what();
    }
  }
  // A wait that ends at once (bootstrap or a stale cursor), parsed.
  TJsonValue WaitAnswer(const std::string& computer, const std::string& epoch = "", int64_t cursor = 0) {
    // Runs on the test thread with a clock that never moves, so it is only usable where the relay
    // answers without blocking.
    return ParseJson(Relay->Wait(kSeatIP, computer, epoch, cursor, nullptr));
  }
  std::future<std::string> StartWait(const std::string& ip, const std::string& computer, int64_t cursor,
                                     TConnectedFunc connected = nullptr) {
    // ip, computer, cursor and connected are captured by value, so the thread does not depend on
    // the caller's temporaries. Relay and its Epoch are read on the new thread when it starts.
    return std::async(std::launch::async, [this, ip, computer, cursor, connected] {
      return Relay->Wait(ip, computer, Relay->Epoch(), cursor, connected);
    });
  }
  // Blocks until `count` waiters are registered (bounded).
  void AwaitWaiters(int count) {
    // The trailing space stops "waiters=1 " from matching inside "waiters=10 ".
    const std::string wanted = "waiters=" + std::to_string(count) + " ";
    // At most 5000 polls of about 1 ms each, roughly 5 s, before giving up.
    for (int i = 0; i < 5000 && Relay->StatsText().find(wanted) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A fatal assertion in a void helper only returns from the helper, so the calling test
    // continues after a failure here.
    ASSERT_NE(Relay->StatsText().find(wanted), std::string::npos) << Relay->StatsText();
  }
  // A bootstrap wait with cursor 0 and no epoch answers at once with the relay's current cursor.
  int64_t Cursor() { return *WaitAnswer("PC01").GetInt64("cursor"); }

  // Declared before Relay, so it is constructed before it and destroyed after it.
  TManualClock Clock{kStartTick, std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  TLogRecorder Logs;
  // The third argument caps the number of concurrent waiters; the limit test builds a relay with 2
  // and sees the third refused.
  std::unique_ptr<TNoticeRelay> Relay = std::make_unique<TNoticeRelay>(kStore, kSecret, 8);
};

// Keys of the items in one answer array, in order.
inline std::vector<std::string> ItemKeys(const TJsonValue& answer, const std::string& array) {
  std::vector<std::string> keys;
  // A missing array gives an empty vector, and an item without a key shows as "?".
  if (const TJsonValue* items = answer.GetArray(array))
    for (const TJsonValue& item : items->Items()) keys.push_back(item.GetString("key").value_or("?"));
  return keys;
}

}  // namespace notice_test
