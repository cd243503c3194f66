// orvane-seats: the café simulator. N seats (each on its own loopback address) and a
// cashier speaking the signed LAN protocol to the gateway of an Orvane.ini, with a live
// summary once a second and a final report when stopped (Ctrl+C, or after --seconds).
//
//   orvane-seats --ini run-demo/Orvane.ini [--seats 40] [--gateway 127.0.0.1]
//                [--ca DEVCLOUD_CA_FILE] [--heartbeat-ms 10000] [--game-every-ms 120000]
//                [--report FILE]
//                [--screen 1] [--seconds N]
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/uBenchArgs.h"
#include "core/uClock.h"
#include "gateway/host/uConfig.h"
#include "platform/uFiles.h"
#include "platform/uServiceHost.h"
#include "tests/support/uCafeSim.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kKeysWait = 30s;

// The gateway writes its LAN keys into Orvane.ini on its first start: wait for them.
TCafeOptions OptionsFromIni(const std::filesystem::path& iniFile) {
  const auto deadline = std::chrono::steady_clock::now() + kKeysWait;
  for (;;) {
    const TIniFile ini = ReadIniFile(iniFile);
    TCafeOptions options;
    options.GatewayPort = static_cast<uint16_t>(ini.ReadInteger("Orvane", "WebPort", 58001));
    options.GatewayKey = ini.ReadString("Security", "GatewayAccessKey", "");
    options.CashierKey = ini.ReadString("Security", "CashierAccessKey", "");
    options.ControlSecret = ini.ReadString("Security", "BackendClientSecret", "");
    if (!options.GatewayKey.empty()) return options;
    if (std::chrono::steady_clock::now() > deadline || WaitForStopSignal(500))
      throw std::invalid_argument(iniFile.string() + " has no GatewayAccessKey (is the gateway running?)");
  }
}

std::string Screen(const TCafeSnapshot& snapshot, const TCafeOptions& options, bool redraw) {
  const TLocalDateTime now = LocalNow();
  char head[160];
  std::snprintf(head, sizeof head, "Orvane café simulator: %d seats -> gateway %s:%u   %02d:%02d:%02d\n",
                snapshot.Seats, options.GatewayIP.c_str(), options.GatewayPort, now.Hour, now.Minute, now.Second);
  return (redraw ? "\033[H\033[2J" : "") + std::string(head) + CafeSummaryText(snapshot) +
         (redraw ? "  (Ctrl+C stops)\n" : "");
}

void WriteReport(const std::string& file, const TCafeSnapshot& snapshot) {
  if (!file.empty()) PublishFileAtomic(file, WriteJson(CafeSnapshotJson(snapshot)));
}

int Run(int argc, char** argv) {
  const TBenchArgs args(
      argc, argv, 1, {"ini", "seats", "gateway", "ca", "heartbeat-ms", "game-every-ms", "report", "screen", "seconds"});
  InstallStopSignalHandlers();
  TCafeOptions options = OptionsFromIni(args.RequiredText("ini"));
  options.GatewayIP = args.Text("gateway", "127.0.0.1");
  options.Seats = static_cast<int>(args.Int("seats", 40, 1, 2000));
  options.HeartbeatMs = static_cast<uint32_t>(args.Int("heartbeat-ms", 10000, 100, 600000));
  options.GameEveryMs = static_cast<uint32_t>(args.Int("game-every-ms", 120000, 0, 86400000));
  options.CloudCaFile = args.Text("ca", ORVANE_DEVCLOUD_TLS_DIR "/ca.pem");
  const std::string report = args.Text("report", "");
  const bool redraw = args.Int("screen", 0, 0, 1) == 1;
  const int64_t seconds = args.Int("seconds", 0, 0, 86400);

  TCafeSim cafe(options);
  cafe.Start();
  const auto started = std::chrono::steady_clock::now();
  int64_t tick = 0;
  while (!WaitForStopSignal(1000)) {
    const TCafeSnapshot snapshot = cafe.Snapshot();
    WriteReport(report, snapshot);
    // On a terminal the screen is redrawn every second; in a log every fifth second.
    if (redraw || ++tick % 5 == 0) std::fputs(Screen(snapshot, options, redraw).c_str(), stdout);
    std::fflush(stdout);
    if (seconds > 0 && std::chrono::steady_clock::now() - started >= std::chrono::seconds(seconds)) break;
  }
  cafe.Stop();
  const TCafeSnapshot last = cafe.Snapshot();
  WriteReport(report, last);
  std::printf("\nFinal report\n%s", Screen(last, options, false).c_str());
  for (const TCafeNotice& notice : last.Notices)
    std::printf("  %-8s reached %d/%d seats, %d duplicates%s\n", notice.Key.c_str(), notice.Seats, last.Seats,
                notice.Duplicates, notice.Relayed ? "" : " (not relayed by this cashier)");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunBenchProgram("orvane-seats", 2, [&] { return Run(argc, argv); });
}
