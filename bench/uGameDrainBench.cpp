// Benchmark of the game relay draining its record queue once the cloud comes back; never
// part of the test run (scripts/bench-games.sh builds and runs it).
//
//   orvane_game_drain [--records 2000] [--rounds 3]
//
// Each round fills a fresh record queue with `records` finished games (through the queue's
// own write-through append), then starts the mock cloud's game calls and drains the queue
// in a child process that holds nothing but the relay: one record-queue pass, as the
// relay's thread runs it. The anchor, in its own child process in the same round, makes
// the same number of uploads of the same records with the same cloud client and nothing
// else (no queue files read or deleted). The two alternate their order between rounds.
// Printed per run: records per second, the child's CPU time (user + system) and peak
// resident memory, and at the end the medians and the machine's load average.
//
//   orvane_game_drain drain --dir D --cloud URL --ca FILE --secret S    (child: the relay)
//   orvane_game_drain bare --dir D --cloud URL --ca FILE --secret S     (child: the anchor)
//
// Everything talks to the mock cloud on 127.0.0.1 only.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/uBenchArgs.h"
#include "bench/uProcessStatus.h"
#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "gateway/games/uGameFiles.h"
#include "gateway/games/uGameRelay.h"
#include "gateway/games/uGameUpload.h"
#include "tests/support/uMockCloud.h"
#include "tests/support/uMockGameCloud.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

constexpr const char* kStore = "BENCH_STORE";

struct TRunFigures {
  double RecordsPerSecond = 0;
  int64_t CpuMs = 0;
  int64_t PeakRssKiB = 0;
  int64_t Sent = 0;
};

TJsonValue BenchRecord(int i) {
  TJsonValue record = TJsonValue::Object();
  record.Add("game", TJsonValue::String("game_lol"));
  record.Add("match_id", TJsonValue::String("bench-" + std::to_string(i)));
  record.Add("result", TJsonValue::String(i % 2 ? "win" : "loss"));
  record.Add("kills", TJsonValue::Int(i % 17));
  record.Add("duration", TJsonValue::Int(1200 + i % 900));
  return record;
}

// ---- children ----

void PrintChildFigures(const char* word, TClock::time_point start, int64_t cpuBefore, int64_t sent) {
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  const TProcessStatus status = ReadOwnProcessStatus();
  std::printf("%s sent=%lld ms=%.0f cpu_ms=%lld peak_rss_kib=%lld\n", word, static_cast<long long>(sent),
              seconds * 1000, static_cast<long long>(ReadProcessCpuMs(getpid()) - cpuBefore),
              static_cast<long long>(status.PeakRssKiB));
}

int RunChild(const std::string& mode, const TBenchArgs& args) {
  const fs::path dir = args.RequiredText("dir");
  const std::string secret = args.RequiredText("secret");
  const TCloudClient cloud(args.RequiredText("cloud"), secret, args.RequiredText("ca"));
  const int64_t cpuBefore = ReadProcessCpuMs(getpid());
  if (mode == "drain") {
    TGameRelay relay(cloud, kStore, secret, dir, {});
    const size_t before = relay.QueueCount();
    const auto start = TClock::now();
    relay.RunRecordQueuePass();
    PrintChildFigures("DRAINED", start, cpuBefore, static_cast<int64_t>(before - relay.QueueCount()));
    return relay.QueueCount() == 0 ? 0 : 3;
  }
  // The anchor: the same records, uploaded one after the other without the queue.
  TGameRecordQueue queue(dir, DefaultFileSystem());
  std::vector<TGameStoredRecord> records;
  for (const std::string& name : queue.FileNames())
    if (auto stored = ParseGameStoredFile(queue.Read(name).value_or(""))) records.push_back(std::move(*stored));
  if (records.empty()) return 3;  // nothing to measure is a failed run, not a fast one
  const auto start = TClock::now();
  int64_t sent = 0;
  for (const TGameStoredRecord& stored : records)
    sent += UploadGamePayload(cloud, kStore, stored.Seat, TGameUploadKind::Record, stored.Record).IsSuccess();
  PrintChildFigures("UPLOADED", start, cpuBefore, sent);
  return sent == static_cast<int64_t>(records.size()) ? 0 : 3;
}

// ---- driver ----

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs this program in `mode` and returns its one figures line.
std::string RunChildProcess(const std::string& mode, const fs::path& dir, const TMockCloud& cloud,
                            const std::string& secret, const fs::path& output) {
  std::vector<std::string> argvText = {SelfPath(), mode,        "--dir", dir.string(),
                                       "--cloud",  cloud.Url(), "--ca",  TMockCloud::CaFile().string(),
                                       "--secret", secret};
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argvText[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + mode);
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(output);
  std::string line;
  std::getline(in, line);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(mode + " failed: " + line);
  return line;
}

int64_t Field(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::stoll(line.substr(at + name.size() + 2));
}

TRunFigures Figures(const std::string& line) {
  TRunFigures figures;
  figures.Sent = Field(line, "sent");
  const int64_t ms = std::max<int64_t>(Field(line, "ms"), 1);
  figures.RecordsPerSecond = static_cast<double>(figures.Sent) * 1000.0 / static_cast<double>(ms);
  figures.CpuMs = Field(line, "cpu_ms");
  figures.PeakRssKiB = Field(line, "peak_rss_kib");
  return figures;
}

void FillQueue(const fs::path& dir, int records) {
  TGameRecordQueue queue(dir, DefaultFileSystem());
  for (int i = 0; i < records; ++i)
    queue.Append({"SEAT-" + std::to_string(i % 40), "192.168.1." + std::to_string(10 + i % 40), "00AABBCCDD00"},
                 BenchRecord(i));
}

void PrintRun(const char* name, int round, const TRunFigures& f) {
  std::printf("%-7s round=%d records_per_s=%.0f cpu_ms=%lld cpu_us_per_record=%.0f peak_rss_mb=%.1f sent=%lld\n", name,
              round, f.RecordsPerSecond, static_cast<long long>(f.CpuMs),
              f.Sent > 0 ? static_cast<double>(f.CpuMs) * 1000.0 / static_cast<double>(f.Sent) : 0.0,
              static_cast<double>(f.PeakRssKiB) / 1024.0, static_cast<long long>(f.Sent));
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int RunDriver(const TBenchArgs& args) {
  const int records = static_cast<int>(args.Int("records", 2000, 1, 2000));
  const int rounds = static_cast<int>(args.Int("rounds", 3, 1, 20));
  const std::string secret = GenerateLanKey();
  const fs::path work = fs::temp_directory_path() / ("orvane-game-drain-" + NewGuidHex().substr(0, 8));
  std::printf("load_before=%s records=%d rounds=%d\n", ReadLoadAverage().c_str(), records, rounds);
  std::vector<double> relayRate, bareRate, relayCpu, bareCpu, relayRss, bareRss;
  for (int round = 1; round <= rounds; ++round) {
    TMockCloud cloud;
    TMockGameCloud games(cloud, secret);
    const fs::path dir = work / ("round-" + std::to_string(round));
    const auto fillStart = TClock::now();
    FillQueue(dir, records);
    const double fillMs = std::chrono::duration<double, std::milli>(TClock::now() - fillStart).count();
    std::printf("fill    round=%d files=%d ms=%.0f\n", round, records, fillMs);
    // The relay deletes what it drained, so the anchor reads its own copy of the queue.
    const fs::path anchorDir = work / ("round-" + std::to_string(round) + "-anchor");
    fs::copy(dir, anchorDir, fs::copy_options::recursive);
    const bool relayFirst = round % 2 == 1;
    TRunFigures relay, bare;
    for (int pass = 0; pass < 2; ++pass) {
      if ((pass == 0) == relayFirst) {
        relay = Figures(RunChildProcess("drain", dir, cloud, secret, work / "drain.out"));
      } else {
        bare = Figures(RunChildProcess("bare", anchorDir, cloud, secret, work / "bare.out"));
      }
    }
    cloud.Stop();
    PrintRun("relay", round, relay);
    PrintRun("anchor", round, bare);
    relayRate.push_back(relay.RecordsPerSecond);
    bareRate.push_back(bare.RecordsPerSecond);
    relayCpu.push_back(static_cast<double>(relay.CpuMs));
    bareCpu.push_back(static_cast<double>(bare.CpuMs));
    relayRss.push_back(static_cast<double>(relay.PeakRssKiB) / 1024.0);
    bareRss.push_back(static_cast<double>(bare.PeakRssKiB) / 1024.0);
  }
  fs::remove_all(work);
  std::printf("median relay  records_per_s=%.0f cpu_ms=%.0f peak_rss_mb=%.1f\n", Median(relayRate), Median(relayCpu),
              Median(relayRss));
  std::printf("median anchor records_per_s=%.0f cpu_ms=%.0f peak_rss_mb=%.1f\n", Median(bareRate), Median(bareCpu),
              Median(bareRss));
  std::printf("relay/anchor rate=%.2f load_after=%s\n", Median(relayRate) / std::max(Median(bareRate), 1.0),
              ReadLoadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunBenchProgram("orvane_game_drain", 2, [&] {
    const std::string mode = argc > 1 && !std::string(argv[1]).starts_with("--") ? argv[1] : "";
    if (mode == "drain" || mode == "bare")
      return RunChild(mode, TBenchArgs(argc, argv, 2, {"dir", "cloud", "ca", "secret"}));
    return RunDriver(TBenchArgs(argc, argv, 1, {"records", "rounds"}));
  });
}
