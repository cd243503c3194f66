// The load generator of the HTTP benchmarks: a small client of our own rather than a
// general tool, because it must spread its connections over many loopback source
// addresses (the gateway budgets requests and connections per peer address) and sign
// every request with a fresh nonce.
//
//   orvane_loadgen run   --target 127.0.0.1:P --request get|seat|control [--path /x]
//                        [--label NAME] [--clients 64] [--warmup 2] [--seconds 10]
//                        [--sources 127.0.0.2-127.0.0.250] [--gateway-key K] [--control-secret S]
//                        [--server-pids PID,PID...]  (CPU time of the server within the window)
//                        [--max-requests N]  (sent in all, warm-up included; default 5,000,000)
//   orvane_loadgen probe (the same options): one request; prints its status and answer
//   orvane_loadgen idle  --target 127.0.0.1:P [--connections 480] [--hold 6] [--sources ...]
//   orvane_loadgen sign  --gateway-key K --count N --out FILE
//                        N seat bodies signed ahead, one "body TAB signature" line each, for
//                        wrk (whose Lua cannot compute HMAC-SHA-256)
//
// Only loopback addresses are accepted, for targets and sources alike.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/uBenchArgs.h"
#include "bench/uLoadClient.h"
#include "bench/uLoadIdle.h"
#include "bench/uLoadRequests.h"
#include "bench/uLoadRun.h"
#include "core/uText.h"
#include "gateway/uControlStatus.h"

namespace {

const std::set<std::string> kRunOptions = {"target",      "request",        "path",        "label",
                                           "clients",     "warmup",         "seconds",     "sources",
                                           "gateway-key", "control-secret", "server-pids", "max-requests"};
const std::set<std::string> kIdleOptions = {"target", "connections", "hold", "sources"};
const std::set<std::string> kSignOptions = {"gateway-key", "count", "out"};
constexpr const char* kDefaultSources = "127.0.0.2-127.0.0.250";

TRequestPlan ReadPlan(const TBenchArgs& args, const TTarget& target) {
  TRequestPlan plan;
  plan.Kind = ParseRequestKind(args.RequiredText("request"));
  const char* defaultPath = plan.Kind == TRequestKind::Control ? kControlStatusPath
                            : plan.Kind == TRequestKind::Seat  ? "/getClient"
                                                               : "/";
  plan.Path = args.Text("path", defaultPath);
  plan.HostHeader = target.HostHeader;
  plan.GatewayAccessKey = args.Text("gateway-key", "");
  plan.BackendClientSecret = args.Text("control-secret", "");
  return plan;
}

// "12,34" → {12, 34}; "" → {}.
std::vector<int64_t> ParsePids(const std::string& text) {
  std::vector<int64_t> pids;
  size_t start = 0;
  while (start < text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::optional<int64_t> pid = ParseInt64(std::string_view(text).substr(start, comma - start));
    if (!pid || *pid <= 0) throw std::invalid_argument("--server-pids must be process ids separated by commas");
    pids.push_back(*pid);
    start = comma + 1;
  }
  return pids;
}

int RunMode(const TBenchArgs& args) {
  TLoadOptions options;
  options.Target = ParseTarget(args.RequiredText("target"));
  options.Plan = ReadPlan(args, options.Target);
  options.Label = args.Text("label", "load");
  options.Clients = static_cast<int>(args.Int("clients", 64, 1, 1024));
  options.WarmupSeconds = static_cast<int>(args.Int("warmup", 2, 0, 30));
  options.Seconds = static_cast<int>(args.Int("seconds", 10, 1, 120));
  options.MaxRequests = args.Int("max-requests", options.MaxRequests, 1, options.MaxRequests);
  options.ServerPids = ParsePids(args.Text("server-pids", ""));
  TSourceAddresses sources(args.Text("sources", kDefaultSources));
  PrintLoadReport(RunLoad(options, sources));
  return 0;
}

int ProbeMode(const TBenchArgs& args) {
  const TTarget target = ParseTarget(args.RequiredText("target"));
  const TRequestPlan plan = ReadPlan(args, target);
  TSourceAddresses sources(args.Text("sources", kDefaultSources));
  const TExchange exchange = Exchange(sources.Next(), target, BuildRequest(plan), true);
  std::printf("PROBE status=%d error=%s\n%s\n", exchange.Status, exchange.Error.empty() ? "-" : exchange.Error.c_str(),
              exchange.Answer.c_str());
  return exchange.Status == 0 ? 1 : 0;
}

int IdleMode(const TBenchArgs& args) {
  TIdleOptions options;
  options.Target = ParseTarget(args.RequiredText("target"));
  options.Connections = static_cast<int>(args.Int("connections", 480, 1, 1024));
  options.HoldSeconds = static_cast<int>(args.Int("hold", 6, 1, 9));
  TSourceAddresses sources(args.Text("sources", kDefaultSources));
  return HoldIdleConnections(options, sources) == options.Connections ? 0 : 1;
}

int SignMode(const TBenchArgs& args) {
  const std::string key = args.RequiredText("gateway-key");
  const int64_t count = args.Int("count", 60000, 1, 1000000);
  const std::string out = args.RequiredText("out");
  std::FILE* file = std::fopen(out.c_str(), "w");
  if (!file) throw std::invalid_argument("cannot write " + out);
  for (int64_t i = 0; i < count; ++i) {
    const TSignedBody signed_ = SignedSeatBody(key);
    std::fprintf(file, "%s\t%s\n", signed_.Body.c_str(), signed_.Signature.c_str());
  }
  return std::fclose(file) == 0 ? 0 : 1;
}

int Run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run") return RunMode(TBenchArgs(argc, argv, 2, kRunOptions));
  if (mode == "probe") return ProbeMode(TBenchArgs(argc, argv, 2, kRunOptions));
  if (mode == "idle") return IdleMode(TBenchArgs(argc, argv, 2, kIdleOptions));
  if (mode == "sign") return SignMode(TBenchArgs(argc, argv, 2, kSignOptions));
  std::fprintf(stderr, "usage: orvane_loadgen run|probe|idle|sign --target 127.0.0.1:PORT ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  return RunBenchProgram("orvane_loadgen", 2, [&] { return Run(argc, argv); });
}
