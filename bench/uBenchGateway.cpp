// The benchmark gateway: the gateway server object (TOrvane) in a process of its own,
// listening on 127.0.0.1, so that its resident memory and thread count can be read
// without the load generator's.
//
//   orvane_bench_gateway --port P --program-dir DIR --gateway-key K --control-secret S
//                        [--requests-per-minute N] [--max-concurrent N]
//                        [--max-connections-per-ip N]
//
// Prints "READY ..." once listening. On SIGUSR1 prints "STATUS rss_kib=... threads=...
// admitted=..." (admitted = connections the gateway counts for 127.0.0.0/24 and ::1).
// SIGTERM or SIGINT stops the gateway (waiting for its connections) and ends the process.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "bench/uBenchArgs.h"
#include "bench/uBenchConfig.h"
#include "bench/uControlSignals.h"
#include "bench/uProcessStatus.h"
#include "core/uErrors.h"
#include "gateway/uOrvane.h"

namespace {

TBenchGatewayOptions ReadOptions(const TBenchArgs& args) {
  TBenchGatewayOptions options;
  options.Port = static_cast<uint16_t>(args.Int("port", 0, 1, 65535));
  options.GatewayAccessKey = args.RequiredText("gateway-key");
  options.BackendClientSecret = args.RequiredText("control-secret");
  options.RequestsPerMinute = static_cast<int32_t>(args.Int("requests-per-minute", 6000, 5, 1'000'000'000));
  options.MaxConcurrent = static_cast<int32_t>(args.Int("max-concurrent", 512, 4, 1024));
  options.MaxConnectionsPerIP = static_cast<int32_t>(args.Int("max-connections-per-ip", 32, 1, 1024));
  return options;
}

// Connections the gateway holds for the load generator's addresses.
int AdmittedConnections(const TOrvane& server) {
  int total = server.Admission().OpenConnections("::1");
  for (int last = 0; last <= 255; ++last)
    total += server.Admission().OpenConnections("127.0.0." + std::to_string(last));
  return total;
}

void PrintStatus(const TOrvane& server) {
  std::printf("STATUS %s admitted=%d\n", FormatProcessStatus(ReadOwnProcessStatus()).c_str(),
              AdmittedConnections(server));
}

int Run(int argc, char** argv) {
  const TBenchArgs args(argc, argv, 1,
                        {"port", "program-dir", "gateway-key", "control-secret", "requests-per-minute",
                         "max-concurrent", "max-connections-per-ip"});
  const TBenchGatewayOptions options = ReadOptions(args);
  const std::filesystem::path programDir = args.RequiredText("program-dir");
  const sigset_t signals = BlockControlSignals();

  const TOrvaneConfig config = BenchGatewayConfig(options);
  ValidateAsIniRecord(config);
  TOrvane server(config, programDir);
  server.StoreProfile().Set(ConfirmedStoreProfile(config));
  server.Start();
  std::printf(
      "READY port=%u requests_per_minute=%d beyond_ini_limit=%s max_concurrent=%d max_connections_per_ip=%d %s\n",
      server.BoundPort(), config.RequestsPerMinute, config.RequestsPerMinute > kIniMaxRequestsPerMinute ? "yes" : "no",
      config.MaxConcurrent, config.MaxConnectionsPerIP, FormatProcessStatus(ReadOwnProcessStatus()).c_str());
  WaitForStop(signals, [&] { PrintStatus(server); });
  server.Stop();
  std::printf("STOPPED\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunBenchProgram("orvane_bench_gateway", 1, [&] { return Run(argc, argv); });
}
