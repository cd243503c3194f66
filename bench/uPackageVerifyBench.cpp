// Verification of a large update package; never part of the test run.
//
//   orvane_package_bench [--mib 200] [--rounds 3] [--dir /var/tmp]
//
// Builds a package with one incompressible file of `mib` MiB, signed by the test release
// key, twice: entries stored, and entries deflated. For each, in `rounds` interleaved
// rounds, times VerifyPackage and `sha256sum` over the same ZIP, and measures how far
// resident memory grows during verification (peak minus the figure before it, the peak
// reset through /proc/self/clear_refs). Prints the medians, the ratio and the load average.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/uBenchArgs.h"
#include "bench/uProcessStatus.h"
#include "core/uCrypto.h"
#include "gateway/updates/uPackageVerify.h"
#include "tests/support/uUpdatePackage.h"

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point start) { return std::chrono::duration<double>(TClock::now() - start).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void WriteRandomFile(const fs::path& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(20261213);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (uint64_t written = 0; written < bytes; written += block.size() * 8) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Makes the kernel's peak resident figure (VmHWM) start again from the current one.
void ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double TimeSha256sum(const fs::path& zip) {
  const std::string command = "sha256sum '" + zip.string() + "' >/dev/null";
  const auto started = TClock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("sha256sum failed");
  return SecondsSince(started);
}

void Measure(const char* label, const fs::path& zip, int rounds, const std::vector<TReleaseKey>& keys) {
  std::vector<double> ours, reference, growth;
  for (int round = 0; round < rounds; ++round) {
    reference.push_back(TimeSha256sum(zip));
    ResetPeakResident();
    const TProcessStatus before = ReadOwnProcessStatus();
    const auto started = TClock::now();
    const TPackageVerdict verdict = VerifyPackage(zip, "Tillmere", 2100, keys);
    ours.push_back(SecondsSince(started));
    const TProcessStatus after = ReadOwnProcessStatus();
    if (!verdict.Ok()) throw std::runtime_error("package refused: " + verdict.Error);
    growth.push_back(static_cast<double>(after.PeakRssKiB - before.RssKiB) / 1024.0);
  }
  std::printf("%-9s verify_s=%.3f sha256sum_s=%.3f ratio=%.2f rss_growth_mib=%.1f (max %.1f) load=\"%s\"\n", label,
              Median(ours), Median(reference), Median(ours) / Median(reference), Median(growth),
              *std::max_element(growth.begin(), growth.end()), ReadLoadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  return RunBenchProgram("orvane_package_bench", 2, [&] {
    const TBenchArgs args(argc, argv, 1, {"mib", "rounds", "dir"});
    const int64_t mib = args.Int("mib", 200, 1, 300);
    const int rounds = static_cast<int>(args.Int("rounds", 3, 1, 20));
    const fs::path work = fs::path(args.Text("dir", "/var/tmp")) / ("orvane-package-bench-" + NewGuidHex());
    fs::create_directories(work);
    struct TCleanup {
      fs::path Dir;
      ~TCleanup() { fs::remove_all(Dir); }
    } cleanup{work};

    std::printf("package of %lld MiB, %d rounds, load before=\"%s\"\n", static_cast<long long>(mib), rounds,
                ReadLoadAverage().c_str());
    WriteRandomFile(work / "payload.bin", static_cast<uint64_t>(mib) * 1024 * 1024);
    TTestPackage package("Tillmere", "2.1.0", 2100);
    package.Add("Tillmere.exe", "cashier");
    package.AddEntry({.Name = "data/payload.bin", .SourceFile = work / "payload.bin"});
    const std::vector<TReleaseKey> keys = {TTestSigningKey::Fixture().Public()};

    package.Write(work / "stored.zip", true);
    Measure("stored", work / "stored.zip", rounds, keys);
    fs::remove(work / "stored.zip");
    package.Write(work / "deflated.zip", false);
    Measure("deflated", work / "deflated.zip", rounds, keys);
    std::printf("goal: rss_growth_mib < 16 and ratio <= 2.00\n");
    return 0;
  });
}
