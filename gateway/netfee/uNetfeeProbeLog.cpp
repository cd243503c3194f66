// The net-fee probe's log lines: the sync statistics, log-once and the refused reward
// notices.
#include <cstdlib>
#include <string>

#include "core/uClock.h"
#include "core/uText.h"
#include "gateway/netfee/uNetfeeProbe.h"

namespace {

// Compared with ">", so repeat logs of an unchanged failure come at least 300000 ms apart.
constexpr uint64_t kFailRepeatLogMs = 299999;
// Also compared with ">", so a status line covers at least 600000 ms.
constexpr uint64_t kStatsWindowMs = 599999;
constexpr uint64_t kSlowSyncMs = 3000;
constexpr uint64_t kLogOnceGapMs = 600000;
constexpr size_t kLogOnceKeys = 256;
constexpr size_t kLogOnceKeyChars = 60;
// Lengths are measured by CutChars in characters.
constexpr size_t kRejectTargetChars = 64;
constexpr size_t kRejectReasonChars = 120;
constexpr int64_t kSkewAheadSeconds = 30;
// A skew is "issued_at" minus the gateway's time; values outside -180 to 30 s get the clock hint.
constexpr int64_t kSkewBehindSeconds = -180;

std::string Num(int64_t value) { return std::to_string(value); }

}  // namespace

void TNetfeeProbe::Log(const std::string& event, const std::string& computer, const std::string& text) {
  // Log never throws: a missing hook does nothing and whatever the hook raises is swallowed.
  if (!FOnLog) return;
  try {
    FOnLog(event, computer, text);
  } catch (...) {
  }
}

void TNetfeeProbe::RecordSync(uint64_t elapsedMs) {
  try {
    const uint64_t now = TickMs();
    if (!FSyncWhy.empty()) {
      ++FStatFail;
      // The first failure of a streak is logged at once. Later ones are logged only when the
      // reason changes or the last log is over 299999 ms old.
      if (FFailStreak == 0) {
        FFailSince = FFailLoggedAt = now;
        Log("CLOUD_SYNC_FAILED", "",
            "与云端的每秒同步失败：" + FSyncWhy + "（耗时 " + Num(static_cast<int64_t>(elapsedMs)) +
                " 毫秒；到帐提示、订座锁屏、自动到账都要等同步恢复）");
      } else if (FSyncWhy != FFailWhy || now - FFailLoggedAt > kFailRepeatLogMs) {
        FFailLoggedAt = now;
        Log("CLOUD_SYNC_FAILED", "",
            "同步仍失败：已连续 " + Num(FFailStreak + 1) + " 次、约 " +
                Num(static_cast<int64_t>((now - FFailSince) / 1000)) + " 秒，原因：" + FSyncWhy);
      }
      FFailWhy = FSyncWhy;
      ++FFailStreak;
    } else {
      ++FStatOk;
      FLatSum += elapsedMs;
      if (elapsedMs > FLatMax) FLatMax = elapsedMs;
      if (elapsedMs >= kSlowSyncMs) ++FStatSlow;
      // A success after a streak logs one recovery line with the streak length, its duration and
      // its last reason.
      if (FFailStreak > 0)
        Log("CLOUD_SYNC_RECOVERED", "",
            "与云端的每秒同步恢复：之前连续失败 " + Num(FFailStreak) + " 次、约 " +
                Num(static_cast<int64_t>((now - FFailSince) / 1000)) + " 秒，最后原因：" + FFailWhy);
      FFailStreak = 0;
      FFailWhy.clear();
    }
    if (now - FStatsAt > kStatsWindowMs) {
      // Integer average over successful syncs only; 0 when there were none.
      const int64_t average = FStatOk > 0 ? static_cast<int64_t>(FLatSum / static_cast<uint64_t>(FStatOk)) : 0;
      const std::string relay = FNoticeRelay.StatsText ? FNoticeRelay.StatsText() : std::string();
      Log("GATEWAY_STATUS", "",
          "运行 " + Num(static_cast<int64_t>((now - FStartedAt) / 60000)) + " 分钟；近 " +
              Num(static_cast<int64_t>((now - FStatsAt) / 60000)) + " 分钟云端同步成功 " + Num(FStatOk) + " 次、失败 " +
              Num(FStatFail) + " 次，平均 " + Num(average) + " 毫秒、最慢 " + Num(static_cast<int64_t>(FLatMax)) +
              " 毫秒、超过 3 秒 " + Num(FStatSlow) + " 次；" + relay);
      FStatsAt = now;
      FStatOk = FStatFail = FStatSlow = 0;
      FLatSum = FLatMax = 0;
    }
  } catch (...) {
  }
}

void TNetfeeProbe::LogOnce(const std::string& event, const std::string& text) {
  // Texts that agree in their first 60 characters share a key and one 600000 ms gap.
  const std::string key = event + "|" + CutChars(text, kLogOnceKeyChars);
  const uint64_t now = TickMs();
  const auto known = FOnceAt.find(key);
  if (known != FOnceAt.end() && now - known->second < kLogOnceGapMs) return;
  // At 256 keys, a new key clears the whole map, so earlier texts may be logged again at once.
  if (known == FOnceAt.end() && FOnceAt.size() >= kLogOnceKeys) FOnceAt.clear();
  FOnceAt[key] = now;
  Log(event, "", text);
}

void TNetfeeProbe::LogReceiptRejected(const std::string& receipt, const std::string& reason) {
  int64_t id = 0, skew = 0;
  std::string target;
  bool known = false;
  const std::string detail = ReceiptRejectDetail(receipt, reason, UnixNow(), id, target, skew, known);
  // Keyed by notice id and the full reason; a missing id shares key 0.
  const std::string key = Num(id) + "|" + reason;
  const uint64_t now = TickMs();
  // Over 255 keys, entries at least 600000 ms old are dropped first; if that is not enough, all
  // are cleared.
  if (FRejectedAt.size() > kLogOnceKeys - 1) {
    for (auto it = FRejectedAt.begin(); it != FRejectedAt.end();)
      it = now - it->second >= kLogOnceGapMs ? FRejectedAt.erase(it) : std::next(it);
    if (FRejectedAt.size() > kLogOnceKeys - 1) FRejectedAt.clear();
  }
  const auto logged = FRejectedAt.find(key);
  if (logged != FRejectedAt.end() && now - logged->second < kLogOnceGapMs) return;
  FRejectedAt[key] = now;
  Log("NOTICE_RECEIPT_REJECTED", target, detail);
}

std::string TNetfeeProbe::ReceiptRejectDetail(const std::string& receipt, const std::string& reason, int64_t nowUnix,
                                              int64_t& id, std::string& target, int64_t& clockSkew, bool& known) {
  id = 0;
  target.clear();
  clockSkew = 0;
  known = false;
  if (const std::optional<TJsonValue> parsed = TryParseJson(receipt); parsed && parsed->IsObject()) {
    id = parsed->GetInt64("id").value_or(0);
    target = CutChars(parsed->GetString("target").value_or(""), kRejectTargetChars);
    const std::optional<int64_t> issuedAt = parsed->GetInt64("issued_at");
    if (issuedAt && *issuedAt > 0) {
      // Example: issued_at 1000 at nowUnix 950 gives +50, which is over 30, so the hint says 50
      // seconds.
      clockSkew = *issuedAt - nowUnix;
      known = true;
    }
  }
  if (!known) return "id=" + Num(id) + " target=" + target + " clock_skew=? reason=" + reason;
  std::string hint;
  if (clockSkew > kSkewAheadSeconds || clockSkew < kSkewBehindSeconds)
    hint = "，网关电脑时间与服务器相差 " + Num(std::llabs(clockSkew)) + " 秒，请校准网关电脑的时间";
  return "id=" + Num(id) + " target=" + target + " clock_skew=" + Num(clockSkew) +
         "s reason=" + CutChars(reason, kRejectReasonChars) + hint;
}
