// The processes of the web-cache benchmark (scripts/bench-cache.sh runs them), one mode
// each, so that the gateway's resident memory is its own and the origin's work is not
// counted against it:
//
//   orvane_cache_bench origin  --files DIR [--burst-delay-ms 500]
//       The store's web origin: the TLS mock cloud on 127.0.0.1 serving every file of DIR
//       as /assets/<name> (content type by extension, "Cache-Control: public,
//       max-age=86400", streamed from the file), and /assets/burst.js (a 100 KiB script
//       answered after burst-delay-ms, so that concurrent first requests all arrive while
//       the gateway's one fetch is under way). Prints "READY url=https://127.0.0.1:P"; on
//       SIGUSR1 "COUNTS assets=N <path>=N ..." (requests received per /assets/ path).
//   orvane_cache_bench gateway --port P --origin URL --program-dir DIR
//       The gateway server object (TOrvane) on 127.0.0.1:P with the web cache on (4096 MB,
//       no prefetch) and URL as the store's confirmed web origin (and cloud root). Prints
//       "READY port=P ...".
//   orvane_cache_bench burst   --target 127.0.0.1:P --path TARGET [--clients 64]
//       `clients` threads send GET TARGET at the same moment (after a common start line),
//       each from its own loopback address; prints "BURST clients=.. status_200=.. miss=..
//       hit=.. other=.." from the answers' statuses and X-VX-Cache headers.
//   orvane_cache_bench rss     --pid PID --seconds S [--interval-ms 100]
//       Samples the resident memory of process PID; prints "RSS samples=.. min_kib=..
//       max_kib=.. first_kib=.. last_kib=..".
//
// SIGTERM or SIGINT ends origin and gateway. Every address is on loopback.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/uBenchArgs.h"
#include "bench/uBenchConfig.h"
#include "bench/uControlSignals.h"
#include "bench/uLoadClient.h"
#include "bench/uProcessStatus.h"
#include "core/uText.h"
#include "gateway/uOrvane.h"
#include "tests/support/uMockCloud.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBurstPath = "/assets/burst.js";
constexpr uint64_t kBurstBytes = 100 * 1024;
constexpr const char* kSources = "127.0.0.2-127.0.0.250";

std::string TypeOf(const fs::path& file) {
  const std::string extension = LowerAscii(file.extension().string());
  if (extension == ".js") return "application/javascript";
  if (extension == ".css") return "text/css";
  if (extension == ".png") return "image/png";
  if (extension == ".jpg") return "image/jpeg";
  return "application/octet-stream";
}

int OriginMode(const TBenchArgs& args) {
  const fs::path files = args.RequiredText("files");
  const auto burstDelay = static_cast<uint32_t>(args.Int("burst-delay-ms", 500, 0, 10000));
  const sigset_t signals = BlockControlSignals();
  TMockCloud origin;
  std::vector<std::string> paths;
  for (const auto& entry : fs::directory_iterator(files)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = "/assets/" + entry.path().filename().string();
    TMockAnswer answer;
    answer.Headers = {{"Content-Type", TypeOf(entry.path())}, {"Cache-Control", "public, max-age=86400"}};
    answer.File = entry.path();
    origin.SetAnswer(path, answer);
    paths.push_back(path);
  }
  TMockAnswer burst;
  burst.Headers = {{"Content-Type", "application/javascript"}, {"Cache-Control", "public, max-age=86400"}};
  burst.FillBytes = kBurstBytes;
  burst.DelayMs = burstDelay;
  origin.SetAnswer(kBurstPath, burst);
  paths.push_back(kBurstPath);

  std::printf("READY url=%s files=%zu\n", origin.Url().c_str(), paths.size() - 1);
  WaitForStop(signals, [&] {
    std::map<std::string, size_t> counts;
    size_t assets = 0;
    for (const TMockRequest& request : origin.Requests()) {
      if (!request.Path.starts_with("/assets/")) continue;
      ++assets;
      ++counts[request.Path];
    }
    std::string line = "COUNTS assets=" + std::to_string(assets);
    for (const std::string& path : paths) line += " " + path + "=" + std::to_string(counts[path]);
    std::printf("%s\n", line.c_str());
  });
  return 0;
}

int GatewayMode(const TBenchArgs& args) {
  const sigset_t signals = BlockControlSignals();
  TBenchGatewayOptions options;
  options.Port = static_cast<uint16_t>(args.Int("port", 0, 1, 65535));
  options.GatewayAccessKey = GenerateLanKey();
  options.BackendClientSecret = "cache-bench-backend-secret-of-32-characters";
  TOrvaneConfig config = BenchGatewayConfig(options);
  config.ServerUrl = args.RequiredText("origin");
  config.CacheEnabled = true;
  config.CacheMaxMB = 4096;
  config.CachePrefetch = false;
  const fs::path programDir = args.RequiredText("program-dir");
  config.CacheDir = (programDir / "cache").string();
  ValidateAsIniRecord(config);

  TOrvane server(config, programDir);
  server.StoreProfile().Set(ConfirmedStoreProfile(config));
  server.Start();
  std::printf("READY port=%u origin=%s cache_max_mb=%d requests_per_minute=%d max_connections_per_ip=%d %s\n",
              server.BoundPort(), config.ServerUrl.c_str(), config.CacheMaxMB, config.RequestsPerMinute,
              config.MaxConnectionsPerIP, FormatProcessStatus(ReadOwnProcessStatus()).c_str());
  WaitForStop(signals, [] { std::printf("STATUS %s\n", FormatProcessStatus(ReadOwnProcessStatus()).c_str()); });
  server.Stop();
  std::printf("STOPPED\n");
  return 0;
}

// The value of header `name` in a raw answer ("" when absent); names compared ignoring case.
std::string HeaderOf(const std::string& answer, const std::string& name) {
  const size_t end = answer.find("\r\n\r\n");
  const std::string head = LowerAscii(answer.substr(0, end));
  const std::string needle = "\r\n" + LowerAscii(name) + ":";
  const size_t at = head.find(needle);
  if (at == std::string::npos) return "";
  const size_t start = at + needle.size();
  return Trim(answer.substr(start, answer.find("\r\n", start) - start));
}

int BurstMode(const TBenchArgs& args) {
  const TTarget target = ParseTarget(args.RequiredText("target"));
  const std::string path = args.RequiredText("path");
  const int clients = static_cast<int>(args.Int("clients", 64, 1, 512));
  TSourceAddresses sources(kSources);
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + target.HostHeader + "\r\nConnection: close\r\n\r\n";
  std::vector<TExchange> exchanges(static_cast<size_t>(clients));
  std::latch ready(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const in_addr source = sources.Next();
      ready.arrive_and_wait();
      exchanges[static_cast<size_t>(i)] = Exchange(source, target, request, true);
    });
  }
  for (std::thread& thread : threads) thread.join();
  int ok = 0, miss = 0, hit = 0, other = 0;
  uint32_t slowestUs = 0;
  std::string firstProblem = "-";
  for (const TExchange& exchange : exchanges) {
    slowestUs = std::max(slowestUs, exchange.LatencyUs);
    const std::string source = HeaderOf(exchange.Answer, "X-VX-Cache");
    if (exchange.Status == 200) ++ok;
    if (exchange.Status == 200 && source == "MISS") {
      ++miss;
    } else if (exchange.Status == 200 && source == "HIT") {
      ++hit;
    } else {
      ++other;
      if (firstProblem == "-") firstProblem = "status=" + std::to_string(exchange.Status) + ",source=" + source;
    }
  }
  std::printf("BURST clients=%d status_200=%d miss=%d hit=%d other=%d slowest_ms=%.1f first_problem=%s\n", clients, ok,
              miss, hit, other, slowestUs / 1000.0, firstProblem.c_str());
  return other == 0 ? 0 : 1;
}

int RssMode(const TBenchArgs& args) {
  const int64_t pid = args.Int("pid", 0, 1, 1 << 30);
  const int64_t seconds = args.Int("seconds", 10, 1, 600);
  const int64_t intervalMs = args.Int("interval-ms", 100, 10, 10000);
  int64_t samples = 0, minimum = -1, maximum = -1, first = -1, last = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const int64_t rss = ReadProcessStatus(pid).RssKiB;
    if (rss < 0) break;  // the process ended
    ++samples;
    if (first < 0) first = rss;
    last = rss;
    minimum = minimum < 0 ? rss : std::min(minimum, rss);
    maximum = std::max(maximum, rss);
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
  std::printf("RSS samples=%lld min_kib=%lld max_kib=%lld first_kib=%lld last_kib=%lld\n",
              static_cast<long long>(samples), static_cast<long long>(minimum), static_cast<long long>(maximum),
              static_cast<long long>(first), static_cast<long long>(last));
  return samples > 0 ? 0 : 1;
}

int Run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "origin") return OriginMode(TBenchArgs(argc, argv, 2, {"files", "burst-delay-ms"}));
  if (mode == "gateway") return GatewayMode(TBenchArgs(argc, argv, 2, {"port", "origin", "program-dir"}));
  if (mode == "burst") return BurstMode(TBenchArgs(argc, argv, 2, {"target", "path", "clients"}));
  if (mode == "rss") return RssMode(TBenchArgs(argc, argv, 2, {"pid", "seconds", "interval-ms"}));
  std::fprintf(stderr, "usage: orvane_cache_bench origin|gateway|burst|rss ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  return RunBenchProgram("orvane_cache_bench", 2, [&] { return Run(argc, argv); });
}
