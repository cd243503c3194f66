// Benchmark of the net-fee probe; never part of the test run (scripts/bench-netfee.sh
// builds and runs it).
//
//   orvane_netfee_bench [--idle-seconds 60] [--sample-seconds 10] [--grants 200]
//
// The cloud side (the mock cloud with the net-fee exchange and the mock billing API, all on
// 127.0.0.1) runs in a child process, so that the figures of this process are the probe's
// alone (its thread, the HTTPS client, the journal):
//
//   idle     the probe's thread runs the once-per-second exchange against idle answers;
//            after 5 s of warm-up, per sample window: CPU time as % of one core, the number
//            of allocations, and the bytes held through operator new at the window's end (flat
//            means the exchange keeps nothing per round).
//   grants   the cloud then answers `grants` exchanges back to back, each with a new cash
//            recharge grant (and the acknowledgement of the previous report). Measured: from
//            the moment the cloud answers with a grant to the moment the billing API has the
//            submission (p50, p99, max), and the fsync calls (files and folders, counted
//            through the file-system seam) per executed grant, beside the minimum the
//            journal's steps need.
//   anchor   the same number of grants executed directly (TFundsExecutor::ExecuteFunds, no
//            exchange, no grant record, no outbox) with the same billing API: from the call
//            to the billing API's receipt, and its fsync calls per grant.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/uBenchArgs.h"
#include "bench/uProcessStatus.h"
#include "core/uClock.h"
#include "core/uJson.h"
#include "gateway/netfee/uFundsExecution.h"
#include "gateway/netfee/uNetfeeProbe.h"
#include "platform/uFiles.h"
#include "tests/support/uFundsGrantBuilder.h"
#include "tests/support/uMockBilling.h"
#include "tests/support/uMockNetfeeCloud.h"

// ---- allocation counting for this process: the global operators are replaced, so the
// memory they free always comes from their own malloc ----
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<int64_t> gAllocations{0};
std::atomic<int64_t> gLiveBytes{0};
}  // namespace

void* operator new(size_t size) {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (!memory) throw std::bad_alloc();
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gLiveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(memory)), std::memory_order_relaxed);
  return memory;
}
void operator delete(void* memory) noexcept {
  if (!memory) return;
  gLiveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(memory)), std::memory_order_relaxed);
  std::free(memory);
}
void operator delete(void* memory, size_t) noexcept { operator delete(memory); }

namespace {

namespace fs = std::filesystem;
using TWall = std::chrono::system_clock;

constexpr const char* kSecret = "bench-netfee-secret-of-at-least-32-characters";
constexpr int64_t kMemberId = 11;

int64_t Micros(TWall::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// ---- the pipe between the two processes: one line at a time ----

class TLinePipe {
 public:
  TLinePipe(int readFd, int writeFd) : FRead(readFd), FWrite(writeFd) {}
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(FWrite, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("pipe closed");
      done += static_cast<size_t>(n);
    }
  }
  std::string Receive() {
    for (;;) {
      const size_t end = FBuffer.find('\n');
      if (end != std::string::npos) {
        std::string line = FBuffer.substr(0, end);
        FBuffer.erase(0, end + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(FRead, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("pipe closed");
      FBuffer.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int FRead, FWrite;
  std::string FBuffer;
};

// ---- the cloud side (child process) ----

int RunCloudSide(TLinePipe pipe) {
  TMockCloud cloud;
  TMockNetfeeCloud netfee(cloud, kSecret);
  TMockBilling billing;
  billing.AddMember({kMemberId, 0, "11010119900101123X", "13800001234", "Bench", "0.00", "0.00"});

  std::mutex lock;
  std::map<std::string, int64_t> answered, received;  // task -> wall time (µs)
  int grantsLeft = 0, acknowledged = 0, target = 0;
  bool done = false;
  std::condition_variable changed;
  netfee.SetResponder([&](const TJsonValue& request) {
    TJsonValue members = TJsonValue::Object();
    std::lock_guard guard(lock);
    if (const TJsonValue* report = request.GetObject("execution_report")) {
      members.Add("execution_ack", TMockNetfeeCloud::AckFor(*report));
      if (++acknowledged >= target && target > 0) {
        done = true;
        changed.notify_all();
      }
    }
    if (grantsLeft > 0) {
      --grantsLeft;
      const TJsonValue grant = BuildGrant({.Operation = "recharge", .MemberId = kMemberId, .Amount = "1.00"});
      members.Add("execution_grant", grant);
      answered[*grant.GetString("task_no")] = Micros(TWall::now());  // the answer goes out now
    }
    return members;
  });
  billing.Server().SetObserver([&](const TMockRequest& request, const TMockAnswer&) {
    if (!request.Path.ends_with("/merchant/member/recharge")) return;
    const std::optional<TJsonValue> form = TryParseJson(request.Body);
    if (!form) return;
    std::lock_guard guard(lock);
    received[form->GetString("remark").value_or("")] = Micros(request.Time);
  });
  pipe.Send("READY " + cloud.Url() + " " + billing.ApiRoot());

  for (;;) {
    const std::string command = pipe.Receive();
    if (command.starts_with("GRANTS ")) {
      std::unique_lock guard(lock);
      target = std::stoi(command.substr(7));
      grantsLeft = target;
      acknowledged = 0;
      done = false;
      changed.wait_for(guard, std::chrono::seconds(300), [&] { return done; });
      pipe.Send(done ? "GRANTS_DONE" : "GRANTS_TIMEOUT");
    } else if (command == "TIMES") {
      std::lock_guard guard(lock);
      for (const auto& [task, at] : answered) pipe.Send("answered " + task + " " + std::to_string(at));
      for (const auto& [task, at] : received) pipe.Send("received " + task + " " + std::to_string(at));
      pipe.Send("END");
    } else {
      break;  // "QUIT"
    }
  }
  billing.Server().Stop();
  cloud.Stop();
  return 0;
}

// ---- the gateway side (this process) ----

// Counts the fsync calls of files and folders, by the folder they concern.
class TSyncCounter : public TFileSystemWrapper {
 public:
  TSyncCounter() : TFileSystemWrapper(DefaultFileSystem()) {}
  void Sync(const TFile& file) override {
    Count(file.Path.parent_path(), "file");
    TFileSystemWrapper::Sync(file);
  }
  void SyncFolder(const fs::path& folder) override {
    Count(folder, "folder");
    TFileSystemWrapper::SyncFolder(folder);
  }
  std::map<std::string, int64_t> Take() {
    std::lock_guard guard(FLock);
    return std::exchange(FCounts, {});
  }

 private:
  void Count(const fs::path& folder, const char* kind) {
    const std::string name = folder.filename().string();
    const std::string where = name == "reports-v3" ? "outbox" : name == "grants-v3" ? "grant record" : "journal";
    std::lock_guard guard(FLock);
    ++FCounts[where + " " + kind];
  }
  std::mutex FLock;
  std::map<std::string, int64_t> FCounts;
};

struct TLatency {
  double P50 = 0, P99 = 0, Max = 0;
  size_t Count = 0;
};

TLatency Percentiles(std::vector<double> values) {
  TLatency result;
  result.Count = values.size();
  if (values.empty()) return result;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    return values[std::min(values.size() - 1, static_cast<size_t>(q * (values.size() - 1) + 0.5))];
  };
  result.P50 = at(0.50);
  result.P99 = at(0.99);
  result.Max = values.back();
  return result;
}

void PrintSyncs(const char* label, const std::map<std::string, int64_t>& counts, int grants) {
  int64_t total = 0;
  std::string detail;
  for (const auto& [where, count] : counts) {
    total += count;
    char part[96];
    std::snprintf(part, sizeof part, " %s=%.2f", where.c_str(), static_cast<double>(count) / grants);
    detail += part;
  }
  std::printf("%s fsync_per_grant=%.2f (%s )\n", label, static_cast<double>(total) / grants, detail.c_str());
}

int RunGatewaySide(TLinePipe pipe, const TBenchArgs& args) {
  const std::string ready = pipe.Receive();
  char cloudUrl[256], billingRoot[256];
  if (std::sscanf(ready.c_str(), "READY %255s %255s", cloudUrl, billingRoot) != 2) throw std::runtime_error(ready);
  const int idleSeconds = static_cast<int>(args.Int("idle-seconds", 60, 5, 3600));
  const int sampleSeconds = static_cast<int>(args.Int("sample-seconds", 10, 1, 600));
  const int grants = static_cast<int>(args.Int("grants", 200, 1, 10000));

  const fs::path dir = fs::temp_directory_path() / ("orvane-netfee-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  TOrvaneConfig config;
  config.ServerUrl = cloudUrl;
  config.NetBarId = "BENCH_STORE";
  config.BackendClientSecret = kSecret;
  TBillingSettings billing;
  billing.ApiRoot = billingRoot;
  billing.ExtraCaFile = TMockCloud::CaFile();
  TCloudClient cloud(config.ServerUrl, kSecret, TMockCloud::CaFile());
  TSyncCounter syncs;
  TNetfeeProbeOptions options;
  options.JournalRoot = dir / "journal";
  options.Billing = billing;
  options.ComputerName = "BENCH-PC";
  options.FileSystem = &syncs;
  auto probe = std::make_unique<TNetfeeProbe>(config, cloud, std::move(options));
  std::printf("load_before %s\n", ReadLoadAverage().c_str());

  // Idle.
  probe->Start();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("idle window=%ds samples of %ds (one exchange per second)\n", idleSeconds, sampleSeconds);
  int64_t cpu = ReadProcessCpuMs(::getpid());
  int64_t allocations = gAllocations.load();
  for (int elapsed = 0; elapsed < idleSeconds; elapsed += sampleSeconds) {
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(sampleSeconds));
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const int64_t cpuNow = ReadProcessCpuMs(::getpid());
    const int64_t allocationsNow = gAllocations.load();
    std::printf("idle t=%ds cpu_pct_one_core=%.3f allocations=%lld live_new_bytes=%lld rss_kib=%lld\n",
                elapsed + sampleSeconds, 100.0 * static_cast<double>(cpuNow - cpu) / wallMs,
                static_cast<long long>(allocationsNow - allocations), static_cast<long long>(gLiveBytes.load()),
                static_cast<long long>(ReadOwnProcessStatus().RssKiB));
    cpu = cpuNow;
    allocations = allocationsNow;
    std::fflush(stdout);
  }

  // Grants back to back through the exchange.
  syncs.Take();
  pipe.Send("GRANTS " + std::to_string(grants));
  const std::string outcome = pipe.Receive();
  const std::map<std::string, int64_t> exchangeSyncs = syncs.Take();
  probe->Shutdown();
  probe.reset();

  // The anchor: the same executions without the exchange.
  std::map<std::string, int64_t> started;
  {
    TBillingClient client(billing);
    TFundsJournal journal(dir / "anchor", "anchor", syncs);
    TNetfeeChecks checks(client, journal, [] { return false; });
    TFundsExecutor executor(client, checks, journal, [] { return false; });
    for (int i = 0; i < grants; ++i) {
      const TJsonValue grant = BuildGrant({.Operation = "recharge", .MemberId = kMemberId, .Amount = "1.00"});
      started[*grant.GetString("task_no")] = Micros(TWall::now());
      executor.ExecuteFunds(grant);
    }
  }
  const std::map<std::string, int64_t> anchorSyncs = syncs.Take();

  pipe.Send("TIMES");
  std::map<std::string, int64_t> answered, received;
  for (std::string line = pipe.Receive(); line != "END"; line = pipe.Receive()) {
    char kind[16], task[64];
    long long at = 0;
    if (std::sscanf(line.c_str(), "%15s %63s %lld", kind, task, &at) != 3) continue;
    (std::string(kind) == "answered" ? answered : received)[task] = at;
  }
  pipe.Send("QUIT");
  std::vector<double> viaExchange, direct;
  for (const auto& [task, at] : answered)
    if (received.contains(task)) viaExchange.push_back((received[task] - at) / 1000.0);
  for (const auto& [task, at] : started)
    if (received.contains(task)) direct.push_back((received[task] - at) / 1000.0);
  const TLatency exchange = Percentiles(viaExchange);
  const TLatency anchor = Percentiles(direct);
  std::printf("grants %s: %zu of %d submitted\n", outcome.c_str(), exchange.Count, grants);
  std::printf("exchange_answer_to_billing_ms p50=%.2f p99=%.2f max=%.2f (goal p99 <= 50)\n", exchange.P50, exchange.P99,
              exchange.Max);
  std::printf("anchor_call_to_billing_ms p50=%.2f p99=%.2f max=%.2f (%zu submitted)\n", anchor.P50, anchor.P99,
              anchor.Max, anchor.Count);
  PrintSyncs("exchange", exchangeSyncs, grants);
  PrintSyncs("anchor", anchorSyncs, grants);
  // The journal's own steps: claim, intent, actor, proof and acknowledgement files each
  // flushed (5), the folder flushed before the submission and after the answer (2); the
  // grant record and the report each published whole (file + folder, 2 + 2). Deleting an
  // acknowledged report needs no flush: a report that comes back after a crash is sent and
  // acknowledged again.
  std::printf("minimum fsync_per_grant: journal=7 (5 files + 2 folders); with the grant record and the report=11\n");
  std::printf("load_after %s\n", ReadLoadAverage().c_str());
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return outcome == "GRANTS_DONE" ? 0 : 1;
}

int Run(int argc, char** argv) {
  const TBenchArgs args(argc, argv, 1, {"idle-seconds", "sample-seconds", "grants"});
  int toChild[2], toParent[2];
  if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) throw std::runtime_error("pipe");
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    int code = 1;
    try {
      code = RunCloudSide(TLinePipe(toChild[0], toParent[1]));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cloud side: %s\n", e.what());
    }
    std::fflush(stdout);
    ::_exit(code);
  }
  int code = 1;
  try {
    code = RunGatewaySide(TLinePipe(toParent[0], toChild[1]), args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway side: %s\n", e.what());
    ::kill(child, SIGTERM);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane_netfee_bench: %s\n", e.what());
    return 2;
  }
}
