/*
 * Runs a timed load with one thread per client, all sharing one TShared. The main thread moves
 * Phase from warm-up to measuring to done while each client loops over Exchange. Each client
 * records only the exchanges it started in the measuring phase, into its own TClientTally, so no
 * locks are needed. RunLoad merges the tallies after joining every thread. Server CPU time is
 * sampled around the measuring window, and PrintLoadReport turns the report into one RESULT line.
 */
#include "bench/uLoadRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "bench/uProcessStatus.h"

namespace {

enum TPhase : int { kWarmup, kMeasure, kDone };

struct TClientTally {
  std::map<int, int64_t> Statuses;
  int64_t Failed = 0;
  std::string FirstError;
  std::vector<uint32_t> LatenciesUs;
};

struct TShared {
  const TLoadOptions& Options;
  TSourceAddresses& Sources;
  std::atomic<int> Phase{kWarmup};
  std::atomic<int64_t> Sent{0};
  std::atomic<int> Finished{0};  // clients that stopped
};

void Record(TClientTally& tally, const TExchange& exchange) {
  if (exchange.Status == 0) {
    ++tally.Failed;
    if (tally.FirstError.empty()) tally.FirstError = exchange.Error;
    return;
  }
  ++tally.Statuses[exchange.Status];
  tally.LatenciesUs.push_back(exchange.LatencyUs);
}

void SendUntilDone(TShared& shared, TClientTally& tally) {
  for (;;) {
    const int phase = shared.Phase.load();
    // The phase is read before the exchange, so an exchange started in warm-up is never counted,
    // even if it ends in the measuring window. fetch_add claims a slot before the check: with
    // MaxRequests 3, the values 0, 1 and 2 send and the fourth claim stops the client.
    if (phase == kDone || shared.Sent.fetch_add(1) >= shared.Options.MaxRequests) return;
    const TExchange exchange =
        Exchange(shared.Sources.Next(), shared.Options.Target, BuildRequest(shared.Options.Plan), false);
    if (phase == kMeasure) Record(tally, exchange);
  }
}

void RunClient(TShared& shared, TClientTally& tally) {
  SendUntilDone(shared, tally);
  // Lets WaitFor end early once every client has stopped, as when MaxRequests is reached.
  ++shared.Finished;
}

// Sleeps for `seconds`, or less once every client has stopped.
void WaitFor(const TShared& shared, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until && shared.Finished.load() < shared.Options.Clients)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Merge(TLoadReport& report, TClientTally& tally) {
  for (const auto& [status, count] : tally.Statuses) report.Statuses[status] += count;
  report.Failed += tally.Failed;
  // Tallies are merged in the order they were created, so FirstError is the first error of the
  // earliest client that had one.
  if (report.FirstError.empty()) report.FirstError = tally.FirstError;
  report.LatenciesUs.insert(report.LatenciesUs.end(), tally.LatenciesUs.begin(), tally.LatenciesUs.end());
}

// Nearest-rank percentile of sorted values, in milliseconds.
double PercentileMs(const std::vector<uint32_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  // Nearest rank: with 4 values, 0.50 gives rank 2 (index 1) and 0.99 gives rank ceil(3.96) = 4
  // (index 3); the clamp maps fraction 0 to the first value.
  const size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1] / 1000.0;
}

// Spaces would split the field for the script's parser.
std::string OneWord(std::string text) {
  std::replace(text.begin(), text.end(), ' ', '_');
  return text.empty() ? "-" : text;
}

// CPU milliseconds of all the processes together; -1 when one cannot be read.
int64_t ServerCpuMs(const std::vector<int64_t>& pids) {
  if (pids.empty()) return -1;
  int64_t total = 0;
  for (const int64_t pid : pids) {
    const int64_t used = ReadProcessCpuMs(pid);
    if (used < 0) return -1;
    total += used;
  }
  return total;
}

}  // namespace

TLoadReport RunLoad(const TLoadOptions& options, TSourceAddresses& sources) {
  TShared shared{options, sources};
  // The tallies are sized before any thread starts, so the references handed to the threads stay
  // valid.
  std::vector<TClientTally> tallies(static_cast<size_t>(options.Clients));
  std::vector<std::thread> clients;
  for (TClientTally& tally : tallies) clients.emplace_back(RunClient, std::ref(shared), std::ref(tally));

  WaitFor(shared, options.WarmupSeconds);
  const int64_t cpuBefore = ServerCpuMs(options.ServerPids);
  const auto measureStart = std::chrono::steady_clock::now();
  shared.Phase = kMeasure;
  WaitFor(shared, options.Seconds);
  shared.Phase = kDone;
  // Joining waits for the exchanges still in flight, so elapsed, and with it Seconds and rps,
  // includes the tail of requests started before Phase became done.
  for (std::thread& client : clients) client.join();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - measureStart;
  const int64_t cpuAfter = ServerCpuMs(options.ServerPids);

  TLoadReport report;
  report.Label = options.Label;
  report.Clients = options.Clients;
  report.Seconds = elapsed.count();
  // An unreadable sample on either side, or no pids at all, leaves the figure at -1 rather than a
  // wrong difference.
  report.ServerCpuMs = cpuBefore >= 0 && cpuAfter >= 0 ? cpuAfter - cpuBefore : -1;
  for (TClientTally& tally : tallies) Merge(report, tally);
  std::sort(report.LatenciesUs.begin(), report.LatenciesUs.end());
  return report;
}

void PrintLoadReport(const TLoadReport& report) {
  const auto answered = static_cast<int64_t>(report.LatenciesUs.size());
  // status_other is what remains of answered after 200 and 429, since answered counts every entry
  // of LatenciesUs and each recorded status adds exactly one latency.
  const int64_t ok = report.Statuses.contains(200) ? report.Statuses.at(200) : 0;
  const int64_t limited = report.Statuses.contains(429) ? report.Statuses.at(429) : 0;
  std::string breakdown;
  for (const auto& [status, count] : report.Statuses) {
    if (!breakdown.empty()) breakdown += ',';
    breakdown += std::to_string(status);
    breakdown += ':';
    breakdown += std::to_string(count);
  }
  std::printf(
      "RESULT label=%s clients=%d seconds=%.2f answered=%lld rps=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f "
      "status_200=%lld status_429=%lld status_other=%lld failed=%lld server_cpu_ms=%lld cpu_us_per_answer=%.1f "
      "statuses=%s first_error=%s\n",
      report.Label.c_str(), report.Clients, report.Seconds, static_cast<long long>(answered),
      report.Seconds > 0 ? static_cast<double>(answered) / report.Seconds : 0.0, PercentileMs(report.LatenciesUs, 0.50),
      PercentileMs(report.LatenciesUs, 0.99), report.LatenciesUs.empty() ? 0.0 : report.LatenciesUs.back() / 1000.0,
      static_cast<long long>(ok), static_cast<long long>(limited), static_cast<long long>(answered - ok - limited),
      static_cast<long long>(report.Failed), static_cast<long long>(report.ServerCpuMs),
      report.ServerCpuMs >= 0 && answered > 0 ? report.ServerCpuMs * 1000.0 / static_cast<double>(answered) : -1.0,
      breakdown.empty() ? "-" : breakdown.c_str(), OneWord(report.FirstError).c_str());
}
