// Benchmark of a confirmed "/edge/read" hit over HTTP beside the edge store's Read alone,
// on one database file of 20,000 rows, in one run; never part of the test run.
//
//   orvane_edge_http_bench [--rows 20000] [--readers 16] [--requests 30000]
//                          [--store-reads 200000] [--wrk-seconds 5] [--wrk-requests 90000]
//
// The gateway server object runs in this process with the edge projection on and its
// background sync fetching the catalog from the TLS mock cloud on 127.0.0.1 (so the
// catalog stays confirmed); its database is filled beforehand with rows of private order
// channels up to `rows` (the catalog row included). Measured, in this order:
//   1. store:  the store's Read of the catalog row, one thread;
//   2. ours:   `readers` threads, each sending seat-signed POST /edge/read requests of the
//              catalog over a new connection each (the gateway closes every connection),
//              `requests` in all, timed from connect until the gateway closes;
//   3. wrk:    wrk with `readers` connections for `wrk-seconds`, every request signed ahead
//              with its own nonce (a Lua script hands them out; the signature covers the
//              body, so requests cannot be signed inside wrk itself), and for reference wrk
//              on GET /__gateway/health (the server's own floor, nothing signed);
//   4. store again, to show the figures did not drift.
// Every HTTP answer that is not a confirmed hit is counted as a miss (wrk: "refused" are
// answers other than 200; wrk stops when its signed requests run out, so only a handful of
// repeated nonces may show here). The gateway's replay cache holds 131,072 nonces, so our
// client and wrk together stay below that. Prints one line per figure and the load average before and
// after.
//
// Every address is on loopback.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/uBenchArgs.h"
#include "bench/uBenchConfig.h"
#include "bench/uLoadClient.h"
#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "gateway/edge/uEdgeNamespace.h"
#include "gateway/edge/uEdgePage.h"
#include "gateway/edge/uEdgeReadStore.h"
#include "gateway/edge/uEdgeSync.h"
#include "gateway/uOrvane.h"
#include "tests/support/uMockCloud.h"
#include "tests/support/uMockEdgeCloud.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

constexpr int64_t kEntitiesPerPage = 512;
constexpr const char* kSecret = "edge-bench-backend-secret-of-32-characters";

struct TSummary {
  double P50 = 0, P99 = 0, Mean = 0;
};

TSummary Summarise(std::vector<double> samples) {
  TSummary summary;
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  summary.P50 = samples[samples.size() / 2];
  summary.P99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  for (double sample : samples) summary.Mean += sample;
  summary.Mean /= static_cast<double>(samples.size());
  return summary;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A catalog of a few dozen items, about 2 KB of JSON.
std::string CatalogBody() {
  TJsonValue items = TJsonValue::Array();
  for (int i = 0; i < 40; ++i) {
    TJsonValue item = TJsonValue::Object();
    item.Add("id", TJsonValue::Int(1000 + i));
    item.Add("name", TJsonValue::String("item-" + std::to_string(i)));
    item.Add("price", TJsonValue::NumberText(std::to_string(5 + i % 7) + ".50"));
    items.Push(std::move(item));
  }
  TJsonValue catalog = TJsonValue::Object();
  catalog.Add("items", std::move(items));
  return WriteJson(catalog);
}

// Fills the namespace's database with `rows` rows of private order channels (pages of 512).
void FillDatabase(const fs::path& database, const std::string& store, int64_t rows) {
  TEdgeReadStore filler(database, store, 64, kEdgeRowBudget);
  std::mt19937_64 random(7);
  for (int64_t written = 0, channel = 0; written < rows; ++channel) {
    const std::string name = "member_orders:" + Sha256Hex("bench-" + std::to_string(channel));
    TJsonValue page = TJsonValue::Object();
    page.Add("ok", TJsonValue::Boolean(true));
    page.Add("protocol", TJsonValue::String(kEdgeProtocol));
    page.Add("store", TJsonValue::String(store));
    page.Add("channel", TJsonValue::String(name));
    page.Add("tenant_id", TJsonValue::Int(1));
    page.Add("store_id", TJsonValue::Int(1001));
    page.Add("epoch", TJsonValue::String("bench"));
    page.Add("version", TJsonValue::String("edge-payload-1"));
    page.Add("previous_cursor", TJsonValue::Int(0));
    page.Add("cursor", TJsonValue::Int(1));
    page.Add("reset", TJsonValue::Boolean(true));
    page.Add("complete", TJsonValue::Boolean(true));
    page.Add("lease_seconds", TJsonValue::Int(30));
    TJsonValue& entities = page.Add("entities", TJsonValue::Array());
    for (int64_t i = 0; i < kEntitiesPerPage && written < rows; ++i, ++written) {
      TJsonValue entity = TJsonValue::Object();
      entity.Add("kind", TJsonValue::String("member_orders"));
      entity.Add("id", TJsonValue::String("order-" + std::to_string(i)));
      entity.Add("version", TJsonValue::Int(1));
      entity.Add("deleted", TJsonValue::Boolean(false));
      TJsonValue body = TJsonValue::Object();
      body.Add("order", TJsonValue::Int(static_cast<int64_t>(random() % 1000000)));
      body.Add("note", TJsonValue::String(std::string(200, 'n')));
      entity.Add("body", std::move(body));
      entities.Push(std::move(entity));
    }
    filler.Apply(page, name, 0);
  }
}

int64_t CountRows(const fs::path& database) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM edge_rows", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW)
      count = sqlite3_column_int64(query, 0);
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return count;
}

// A seat's read of the catalog: the body and its "X-Gateway-Signature".
struct TSignedRead {
  std::string Body;
  std::string Signature;
};

TSignedRead SignedCatalogRead(const std::string& key) {
  TJsonValue body = TJsonValue::Object();
  body.Add("kind", TJsonValue::String("catalog"));
  body.Add("ts", TJsonValue::Int(UnixNow()));
  body.Add("nonce", TJsonValue::String(NewGuidHex()));
  TSignedRead read{WriteJson(body), ""};
  read.Signature = SignHex("POST\n/edge/read\n" + read.Body, key);
  return read;
}

std::string RawRequest(const TTarget& target, const TSignedRead& read) {
  return "POST /edge/read HTTP/1.1\r\nHost: " + target.HostHeader +
         "\r\nContent-Type: application/json\r\nX-Gateway-Signature: " + read.Signature +
         "\r\nContent-Length: " + std::to_string(read.Body.size()) + "\r\nConnection: close\r\n\r\n" + read.Body;
}

bool IsConfirmedHit(const TExchange& exchange) {
  return exchange.Status == 200 && exchange.Answer.find("\"confirmed\":true") != std::string::npos;
}

void MeasureStore(TEdgeReadStore& store, int64_t reads, const char* label) {
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(reads));
  int64_t misses = 0;
  std::string reason;
  for (int64_t i = 0; i < reads; ++i) {
    const auto start = TClock::now();
    const bool hit = store.Read("catalog", "catalog", "store", 0, reason).has_value();
    samples.push_back(std::chrono::duration<double, std::micro>(TClock::now() - start).count());
    misses += hit ? 0 : 1;
  }
  const TSummary summary = Summarise(std::move(samples));
  std::printf("%-6s store Read of the catalog row: reads=%lld p50=%.1fus p99=%.1fus mean=%.1fus misses=%lld\n", label,
              static_cast<long long>(reads), summary.P50, summary.P99, summary.Mean, static_cast<long long>(misses));
}

void MeasureOurClient(const TTarget& target, const std::string& key, int readers, int64_t requests) {
  // Signed ahead, so the clients measure the gateway and not the signing.
  std::vector<std::string> prepared;
  prepared.reserve(static_cast<size_t>(requests));
  for (int64_t i = 0; i < requests; ++i) prepared.push_back(RawRequest(target, SignedCatalogRead(key)));

  in_addr source{};
  source.s_addr = htonl(0x7F000001);
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> misses{0};
  std::vector<std::vector<double>> samples(static_cast<size_t>(readers));
  const auto start = TClock::now();
  std::vector<std::thread> threads;
  for (int reader = 0; reader < readers; ++reader) {
    threads.emplace_back([&, reader] {
      for (int64_t i = next++; i < requests; i = next++) {
        const TExchange exchange = Exchange(source, target, prepared[static_cast<size_t>(i)], true);
        samples[static_cast<size_t>(reader)].push_back(exchange.LatencyUs);
        if (!IsConfirmedHit(exchange)) ++misses;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  std::vector<double> all;
  for (const auto& part : samples) all.insert(all.end(), part.begin(), part.end());
  const TSummary summary = Summarise(std::move(all));
  std::printf(
      "ours   POST /edge/read hit, %d readers: requests=%lld rps=%.0f p50=%.0fus p99=%.0fus mean=%.0fus "
      "misses=%lld\n",
      readers, static_cast<long long>(requests), static_cast<double>(requests) / seconds, summary.P50, summary.P99,
      summary.Mean, static_cast<long long>(misses.load()));
}

// The wrk script: each thread takes every n-th prepared request of the file, in turn, and
// counts answers that are not confirmed hits. A thread stops once it has sent its last
// prepared request; the few requests its other connections still send until the stop takes
// effect repeat that request and come back refused.
std::string WrkScript(const fs::path& requests, int threads) {
  return R"(local threads = {}
local counter = 0
function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
  table.insert(threads, thread)
end
function init(args)
  prepared = {}
  misses = 0
  refused = 0
  local n = 0
  for line in io.lines(")" +
         requests.string() + R"(") do
    if n % )" +
         std::to_string(threads) +
         R"( == id then
      local body, signature = line:match("^(.-)\t(.*)$")
      prepared[#prepared + 1] = wrk.format("POST", "/edge/read",
        {["Content-Type"] = "application/json", ["X-Gateway-Signature"] = signature}, body)
    end
    n = n + 1
  end
  taken = 0
  ranOut = 0
end
function request()
  taken = taken + 1
  if taken >= #prepared then
    ranOut = 1
    wrk.thread:stop()
  end
  return prepared[math.min(taken, #prepared)]
end
function response(status, headers, body)
  if status ~= 200 then
    refused = refused + 1
  elseif not body:find('"confirmed":true', 1, true) then
    misses = misses + 1
  end
end
function done(summary, latency, requests)
  local total, refusals, ranOut = 0, 0, 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("misses")
    refusals = refusals + thread:get("refused")
    ranOut = ranOut + thread:get("ranOut")
  end
  io.write(string.format("RESULT requests=%d seconds=%.1f p50=%dus p99=%dus misses=%d refused=%d errors=%d%s\n",
    summary.requests, summary.duration / 1e6, latency:percentile(50), latency:percentile(99), total, refusals,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    ranOut > 0 and "; signed requests ran out before the end, so wrk's rate understates it" or ""))
end
)";
}

// Runs wrk (never through a shell) and returns its "RESULT" line, or why there is none.
std::string RunWrk(const std::vector<std::string>& args, const fs::path& output) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "wrk", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "wrk could not be started (is it installed?)";
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(output);
  std::string line, result, last;
  while (std::getline(in, line)) {
    if (line.starts_with("RESULT")) result = line;
    if (line.find("Requests/sec") != std::string::npos) last = line;
  }
  return result.empty() ? "no result from wrk" : result + " |" + last;
}

void MeasureWrk(const TTarget& target, const std::string& key, int connections, int seconds, int64_t requests,
                const fs::path& work) {
  const fs::path file = work / "wrk-requests.txt";
  {
    std::ofstream out(file);
    for (int64_t i = 0; i < requests; ++i) {
      const TSignedRead read = SignedCatalogRead(key);
      out << read.Body << '\t' << read.Signature << '\n';
    }
  }
  const int threads = std::min(2, connections);
  const fs::path script = work / "edge-read.lua";
  std::ofstream(script) << WrkScript(file, threads);
  const std::string url = "http://" + target.HostHeader;
  const std::vector<std::string> common = {"wrk",
                                           "-t",
                                           std::to_string(threads),
                                           "-c",
                                           std::to_string(connections),
                                           "-d",
                                           std::to_string(seconds) + "s",
                                           "--timeout",
                                           "5s"};
  std::vector<std::string> edge = common;
  edge.insert(edge.end(), {"-s", script.string(), url + "/edge/read"});
  std::printf("wrk    POST /edge/read hit, %d connections: %s\n", connections,
              RunWrk(edge, work / "wrk-edge.out").c_str());

  const fs::path health = work / "health.lua";
  std::ofstream(health) << R"(function done(summary, latency, requests)
  io.write(string.format("RESULT requests=%d seconds=%.1f p50=%dus p99=%dus non2xx=%d\n", summary.requests,
    summary.duration / 1e6, latency:percentile(50), latency:percentile(99), summary.errors.status))
end
)";
  std::vector<std::string> floor = common;
  floor.insert(floor.end(), {"-s", health.string(), url + "/__gateway/health"});
  std::printf("wrk    GET /__gateway/health (unsigned floor), %d connections: %s\n", connections,
              RunWrk(floor, work / "wrk-health.out").c_str());
}

// Waits until a signed read of the catalog is a confirmed hit (the background sync ran).
bool WaitForConfirmedCatalog(const TTarget& target, const std::string& key) {
  in_addr source{};
  source.s_addr = htonl(0x7F000001);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (IsConfirmedHit(Exchange(source, target, RawRequest(target, SignedCatalogRead(key)), true))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int Run(int argc, char** argv) {
  const TBenchArgs args(argc, argv, 1, {"rows", "readers", "requests", "store-reads", "wrk-seconds", "wrk-requests"});
  const int64_t rows = args.Int("rows", 20000, 1, kEdgeRowBudget);
  const int readers = static_cast<int>(args.Int("readers", 16, 1, 256));
  const int64_t requests = args.Int("requests", 30000, 1, 40000);
  const int64_t storeReads = args.Int("store-reads", 200000, 1, 10'000'000);
  const int wrkSeconds = static_cast<int>(args.Int("wrk-seconds", 5, 1, 50));
  const int64_t wrkRequests = args.Int("wrk-requests", 90000, 1, 90000);

  const fs::path work = fs::temp_directory_path() / ("orvane-edge-bench-" + NewGuidHex().substr(0, 12));
  fs::create_directories(work);
  std::printf("load average before: %s\n", LoadAverage().c_str());

  TMockCloud cloud;
  TBenchGatewayOptions options;
  options.GatewayAccessKey = GenerateLanKey();
  options.BackendClientSecret = kSecret;
  options.RequestsPerMinute = 1'000'000'000;
  options.MaxConcurrent = 1024;  // a replay cache of 131,072 nonces: every signed request fits
  options.MaxConnectionsPerIP = 1024;
  TOrvaneConfig config = BenchGatewayConfig(options);
  config.ServerUrl = cloud.Url();
  config.EdgeEnabled = true;
  config.EdgeCacheDir = (work / "edge").string();
  config.EdgeCacheMaxMB = 64;
  config.EdgeTimeoutMS = 5000;
  config.EdgeCloudFallback = true;
  config.EdgeBackgroundSync = true;

  TMockEdgeCloud edge(config.NetBarId, config.BackendClientSecret);
  edge.Install(cloud);
  edge.SetCatalog(CatalogBody());

  const fs::path folder = PrepareEdgeNamespace(
      config.EdgeCacheDir, EdgeNamespaceName(config.ServerUrl, config.NetBarId, config.BackendClientSecret));
  FillDatabase(folder / kEdgeDatabaseName, config.NetBarId, rows - 1);  // the catalog makes the last row

  TOrvane server(config, work);
  server.StoreProfile().Set(ConfirmedStoreProfile(config));
  server.Start();
  if (!server.EdgeSync()) throw EOrvane("the edge projection did not start (see " + work.string() + "/logs)");
  const TTarget target = ParseTarget("127.0.0.1:" + std::to_string(server.BoundPort()));
  if (!WaitForConfirmedCatalog(target, config.GatewayAccessKey)) throw EOrvane("the catalog was never confirmed");
  std::printf("database rows=%lld file=%s\n", static_cast<long long>(CountRows(folder / kEdgeDatabaseName)),
              (folder / kEdgeDatabaseName).c_str());

  TEdgeReadStore& store = server.EdgeSync()->Store();
  MeasureStore(store, storeReads, "store");
  MeasureOurClient(target, config.GatewayAccessKey, readers, requests);
  MeasureWrk(target, config.GatewayAccessKey, readers, wrkSeconds, wrkRequests, work);
  MeasureStore(store, storeReads, "store");
  std::printf("load average after: %s\n", LoadAverage().c_str());

  server.Stop();
  fs::remove_all(work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunBenchProgram("orvane_edge_http_bench", 1, [&] { return Run(argc, argv); });
}
