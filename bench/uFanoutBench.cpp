// The long-poll fan-out benchmark: many seats wait on /waitNotice at once, each with a
// real seat-signed request from its own loopback address; one /relayNotice then publishes
// a cloud-signed store notice for every seat, and the time until each seat holds its
// complete answer is measured from the moment the publish is sent.
//
//   orvane_fanout --target 127.0.0.1:P --gateway-key K --control-secret S [--store BENCH01]
//                 [--seats 480] [--sources 127.0.1.1-127.0.2.224] [--probe-source 127.0.3.1]
//                 [--server-pid PID] [--hold 2] [--idle 6]
//
// Phases, each printed as one line for the bench script:
//   REGISTERED  every seat's wait is registered: a bootstrap wait from the probe address is
//               refused with 429 because all waiter slots are taken
//   SEATS_WAITING  the seats wait; the script reads the gateway's memory during --hold s
//   IDLE        CPU time the gateway process (--server-pid) used during the next --idle s
//   FANOUT      the publish and the time until each seat had its answer (p50, p99, max),
//               with every answer's status, notice key and response signature checked
// The cashier's /relayNotice goes out from 127.0.0.1 without a cashier signature, as the
// cashier program on the gateway PC itself sends it (time stamp and fresh nonce still
// checked); the notice inside is signed with the cloud secret as the cloud signs it.
// All long-polls end by themselves (the relay answers after 20 s at the latest); every
// phase has a bound, so the program ends on its own.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/uBenchArgs.h"
#include "bench/uFanoutSeats.h"
#include "bench/uLoadClient.h"
#include "bench/uProcessStatus.h"
#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "gateway/http/uRequestSigning.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::set<std::string> kOptions = {"target",  "gateway-key",  "control-secret", "store", "seats",
                                        "sources", "probe-source", "server-pid",     "hold",  "idle"};
constexpr auto kRegisterTimeout = std::chrono::seconds(10);
constexpr auto kAnswerTimeout = std::chrono::seconds(10);

struct TFanoutOptions {
  TTarget Target;
  std::string GatewayKey;
  std::string CloudSecret;
  std::string Store;
  int Seats = 480;
  std::string Sources;
  in_addr ProbeSource{};
  int64_t ServerPid = 0;
  int HoldSeconds = 2;
  int IdleSeconds = 6;
};

double MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// A bootstrap wait (empty epoch): answered at once while a waiter slot is free.
TExchange BootstrapWait(const TFanoutOptions& options, in_addr source) {
  const std::string body = WaitNoticeBody("FANOUT-PROBE", source, {}, NewGuidHex());
  return Exchange(source, options.Target, SeatJsonPost(options.Target, "/waitNotice", body, options.GatewayKey), true);
}

TStreamPosition CurrentPosition(const TFanoutOptions& options, in_addr source) {
  const TExchange exchange = BootstrapWait(options, source);
  const THttpAnswerParts answer = SplitAnswer(exchange.Answer);
  const std::optional<TJsonValue> json = TryParseJson(answer.Body);
  if (answer.Status != 200 || !json || !json->GetString("stream_epoch"))
    throw std::runtime_error("bootstrap /waitNotice failed: status " + std::to_string(exchange.Status) + " " +
                             exchange.Error + " " + answer.Body);
  return {*json->GetString("stream_epoch"), json->GetInt64("cursor").value_or(0)};
}

// Probes until a bootstrap wait is refused with 429 (every slot taken); ms waited, or -1.
double AwaitAllRegistered(const TFanoutOptions& options) {
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < kRegisterTimeout) {
    if (BootstrapWait(options, options.ProbeSource).Status == 429) return MsBetween(start, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

std::string LocalClockText() {
  const TLocalDateTime now = LocalNow();
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", now.Hour, now.Minute);
  return text;
}

// A store notice for every seat, signed as the cloud signs it.
TJsonValue CloudSignedNotice(const TFanoutOptions& options, int64_t id) {
  const int64_t now = UnixNow();
  TJsonValue notice = TJsonValue::Object();
  notice.Add("key", TJsonValue::String("b" + std::to_string(id)));
  notice.Add("title", TJsonValue::String("门店通知"));
  notice.Add("text", TJsonValue::String("fan-out benchmark"));
  notice.Add("mode", TJsonValue::String("danmaku"));
  notice.Add("seconds", TJsonValue::Int(15));
  notice.Add("at", TJsonValue::String(LocalClockText()));
  notice.Add("expires_at", TJsonValue::Int(now + 180));
  TJsonValue receipt = TJsonValue::Object();
  receipt.Add("domain", TJsonValue::String("pc-notice-relay-v1"));
  receipt.Add("store", TJsonValue::String(options.Store));
  receipt.Add("id", TJsonValue::Int(id));
  receipt.Add("issued_at", TJsonValue::Int(now));
  receipt.Add("expires_at", TJsonValue::Int(now + 180));
  receipt.Add("target", TJsonValue::String(""));
  receipt.Add("notice", std::move(notice));
  const std::string text = WriteJson(receipt);
  TJsonValue body = TJsonValue::Object();
  body.Add("receipt", TJsonValue::String(text));
  body.Add("signature", TJsonValue::String(SignHex("PC-NOTICE-RELAY-V1\n" + text, options.CloudSecret)));
  body.Add("ts", TJsonValue::Int(now));
  body.Add("nonce", TJsonValue::String(NewGuidHex()));
  return body;
}

std::string RelayNoticeRequest(const TFanoutOptions& options, int64_t id) {
  const std::string body = WriteJson(CloudSignedNotice(options, id));
  return "POST /relayNotice HTTP/1.1\r\nHost: " + options.Target.HostHeader +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

bool IsGenuineAnswer(const TWaitingSeat& seat, const TFanoutOptions& options, const std::string& key) {
  const THttpAnswerParts answer = SplitAnswer(seat.Answer);
  return answer.Status == 200 && answer.Body.find("\"key\":\"" + key + "\"") != std::string::npos &&
         answer.ResponseSignature == ResponseSignature(200, seat.Nonce, answer.Body, options.GatewayKey);
}

void MeasureIdle(const TFanoutOptions& options) {
  const int64_t cpuBefore = ReadProcessCpuMs(options.ServerPid);
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(options.IdleSeconds));
  const int64_t cpuAfter = ReadProcessCpuMs(options.ServerPid);
  const double seconds = MsBetween(start, Clock::now()) / 1000;
  const int64_t cpuMs = cpuBefore < 0 || cpuAfter < 0 ? -1 : cpuAfter - cpuBefore;
  std::printf("IDLE seconds=%.2f server_cpu_ms=%lld core_pct=%.2f\n", seconds, static_cast<long long>(cpuMs),
              cpuMs < 0 ? -1.0 : cpuMs / 10.0 / seconds);
}

void PublishAndCollect(const TFanoutOptions& options, TWaitingSeats& seats) {
  const int64_t id = UnixNow();
  const std::string request = RelayNoticeRequest(options, id);
  in_addr cashier{};
  cashier.s_addr = htonl(INADDR_LOOPBACK);
  TExchange published;
  const int64_t cpuBefore = options.ServerPid > 0 ? ReadProcessCpuMs(options.ServerPid) : -1;
  const Clock::time_point start = Clock::now();
  std::thread publisher([&] { published = Exchange(cashier, options.Target, request, true); });
  seats.Collect(kAnswerTimeout);
  publisher.join();
  const int64_t cpuAfter = options.ServerPid > 0 ? ReadProcessCpuMs(options.ServerPid) : -1;

  const std::string key = std::string("b") + std::to_string(id);
  std::vector<double> latencies;
  size_t genuine = 0;
  for (const TWaitingSeat& seat : seats.Seats()) {
    if (!seat.Complete) continue;
    latencies.push_back(MsBetween(start, seat.CompleteAt));
    genuine += IsGenuineAnswer(seat, options, key) ? 1 : 0;
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "FANOUT seats=%zu answered=%zu genuine=%zu p50_ms=%.2f p99_ms=%.2f max_ms=%.2f publish_status=%d "
      "publish_ms=%.2f server_cpu_ms=%lld\n",
      seats.Seats().size(), latencies.size(), genuine, Percentile(latencies, 0.50), Percentile(latencies, 0.99),
      latencies.empty() ? 0 : latencies.back(), published.Status, published.LatencyUs / 1000.0,
      static_cast<long long>(cpuBefore < 0 || cpuAfter < 0 ? -1 : cpuAfter - cpuBefore));
  if (published.Status != 200) std::printf("PUBLISH_ANSWER %s\n", SplitAnswer(published.Answer).Body.c_str());
}

TFanoutOptions ReadOptions(const TBenchArgs& args) {
  TFanoutOptions options;
  options.Target = ParseTarget(args.RequiredText("target"));
  options.GatewayKey = args.RequiredText("gateway-key");
  options.CloudSecret = args.RequiredText("control-secret");
  options.Store = args.Text("store", "BENCH01");
  options.Seats = static_cast<int>(args.Int("seats", 480, 1, 1000));
  options.Sources = args.Text("sources", "127.0.1.1-127.0.2.224");
  options.ProbeSource = TSourceAddresses(args.Text("probe-source", "127.0.3.1")).Next();
  options.ServerPid = args.Int("server-pid", 0, 0, 1LL << 30);
  options.HoldSeconds = static_cast<int>(args.Int("hold", 2, 0, 5));
  options.IdleSeconds = static_cast<int>(args.Int("idle", 6, 1, 10));
  return options;
}

int Run(int argc, char** argv) {
  const TFanoutOptions options = ReadOptions(TBenchArgs(argc, argv, 1, kOptions));
  TSourceAddresses sources(options.Sources);
  if (sources.Count() < static_cast<size_t>(options.Seats))
    throw std::invalid_argument("--sources holds fewer addresses than --seats");

  const TStreamPosition position = CurrentPosition(options, options.ProbeSource);
  TWaitingSeats seats(options.Target, options.GatewayKey);
  const Clock::time_point firstWait = Clock::now();
  int failed = 0;
  for (int i = 0; i < options.Seats; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "SEAT-%03d", i + 1);
    failed += seats.Start(name, sources.Next(), position) ? 0 : 1;
  }
  const double registeredMs = AwaitAllRegistered(options);
  const size_t early = seats.Collect(std::chrono::milliseconds(0));
  std::printf("REGISTERED seats=%zu failed=%d all_slots_taken_after_ms=%.0f answered_before_publish=%zu\n",
              seats.Seats().size(), failed, registeredMs, early);
  std::printf("SEATS_WAITING seats=%zu\n", seats.Seats().size() - early);
  std::this_thread::sleep_for(std::chrono::seconds(options.HoldSeconds));
  if (options.ServerPid > 0) MeasureIdle(options);
  std::printf("WAITED seconds_since_first_wait=%.1f\n", MsBetween(firstWait, Clock::now()) / 1000);
  PublishAndCollect(options, seats);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunBenchProgram("orvane_fanout", 2, [&] { return Run(argc, argv); });
}
