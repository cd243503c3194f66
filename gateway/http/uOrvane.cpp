#include "gateway/http/uOrvane.h"

#include <utility>
#include <vector>

#include "core/uClock.h"
#include "gateway/host/uStartSummary.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kServerSoftware = "Orvane/1.0";
constexpr const char* kLocalPeer = "127.0.0.1";
constexpr int32_t kDefaultMaxConnectionsPerIP = 32;

TOrvaneConfig CheckedCopy(const TOrvaneConfig& config) {
  TOrvaneConfig copy = config;
  if (copy.MaxConnectionsPerIP == 0) copy.MaxConnectionsPerIP = kDefaultMaxConnectionsPerIP;
  if (copy.MaxConnectionsPerIP < 1 || copy.MaxConnectionsPerIP > 1024)
    throw EOrvane("MaxConnectionsPerIP 允许范围为 1-1024。");
  return copy;
}

THttpServerOptions ServerOptions(const TOrvaneConfig& config) {
  THttpServerOptions options;
  options.ServerName = kServerSoftware;
  options.MaxConnections = config.MaxConcurrent;
  options.Bindings.emplace_back(config.ListenAddress, config.WebPort);
  const std::string& address = config.ListenAddress;
  if (address != "0.0.0.0" && address != "127.0.0.1" && address != "::")
    options.Bindings.emplace_back("127.0.0.1", config.WebPort);
  return options;
}

// The standard JSON answer: status, body and the headers every JSON answer carries.
void SendJson(THttpResponse& response, int status, std::string body) {
  response.Status = status;
  response.Headers.Set("Content-Type", "application/json; charset=utf-8");
  response.Headers.Set("Cache-Control", "no-store");
  response.Headers.Set("X-Content-Type-Options", "nosniff");
  response.Headers.Set("Referrer-Policy", "no-referrer");
  response.Headers.Set("X-Orvane-Protocol", "2");
  response.Body = std::move(body);
}

}  // namespace

TOrvane::TOrvane(const TOrvaneConfig& config, const fs::path& programDir)
    : FConfig(CheckedCopy(config)),
      FProgramDir(programDir),
      FLog(programDir),
      FServer(std::make_unique<THttpServer>(ServerOptions(FConfig), static_cast<THttpHooks&>(*this))) {}

TOrvane::~TOrvane() {
  try {
    Stop();
  } catch (...) {
  }
}

void TOrvane::Start() {
  FStartedTick = TickMs();
  Log("GATEWAY_STARTED", kLocalPeer, "", BuildStartSummary(FConfig, FProgramDir));
  FServer->Start();
}

void TOrvane::Stop() {
  if (FStopped) return;
  FStopped = true;
  Log("GATEWAY_STOPPING", kLocalPeer, "", "");
  FServer->Stop();
}

void TOrvane::Log(std::string_view event, std::string_view peerIP, std::string_view computer,
                  std::string_view detail) {
  FLog.Write(event, peerIP, computer, detail);
}

int64_t TOrvane::BodyLimit(const THttpConnection&, const THttpRequestHead&) { return FConfig.MaxBodyBytes; }

void TOrvane::OnRequest(const THttpRequest&, THttpResponse& response) {
  SendJson(response, 404, R"({"ok":false,"error":"接口不存在"})");
}
