#pragma once
// An in-process gateway server on a free loopback port with a temporary program folder,
// for the tests of admission, routes and the local endpoints. Requests go through real
// HTTP (TLanClient); peers that cannot connect from loopback (LAN or public addresses)
// are injected straight into the route handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/uText.h"
#include "gateway/netfee/uGatewayInstance.h"
#include "gateway/notices/uNoticeFetch.h"
#include "gateway/notices/uNoticeRelay.h"
#include "gateway/presence/uPresenceMonitor.h"
#include "gateway/uOrvane.h"
#include "tests/support/uLanClient.h"
#include "tests/support/uTempDir.h"

inline TOrvaneConfig GatewayTestConfig() {
  TOrvaneConfig config;
  config.ServerUrl = "https://127.0.0.1:9";  // never called by these tests
  config.NetBarId = "STORE_01";
  config.ListenAddress = "127.0.0.1";
  config.WebPort = 0;
  config.GatewayAccessKey = std::string(64, 'a');
  config.CashierAccessKey = std::string(64, 'c');
  config.SpeakerKey = std::string(64, 'e');
  config.BackendClientSecret = "backend-secret-of-at-least-32-characters";
  config.MaxBodyBytes = 65536;
  config.MaxConcurrent = 128;
  config.MaxConnectionsPerIP = 32;
  config.RequestsPerMinute = 1200;
  return config;
}

class TGatewayTestServer {
 public:
  explicit TGatewayTestServer(TOrvaneConfig config = GatewayTestConfig()) : Config(std::move(config)) {
    Server = std::make_unique<TOrvane>(Config, Dir.Path());
    Server->Start();
  }

  TLanClient Client(const std::string& sourceIP = "") const {
    return TLanClient(Server->BoundPort(), "127.0.0.1", sourceIP);
  }
  uint16_t Port() const { return Server->BoundPort(); }

  // The route handler's answer to a request that seems to come from `peerIP`.
  THttpResponse Inject(const std::string& peerIP, const std::string& method, const std::string& path,
                       std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
    THttpConnection connection;
    connection.PeerIP = peerIP;
    THttpRequest request;
    request.Method = method;
    request.Target = path;
    request.Path = path;
    for (auto& [name, value] : headers) request.Headers.Add(name, value);
    request.Body = std::move(body);
    request.Connection = &connection;
    request.Connected = [] { return true; };
    THttpResponse response;
    Server->Route(request, response);
    return response;
  }

  // Every line of the gateway logs written so far.
  std::string LogText() const {
    std::string text;
    if (!std::filesystem::exists(Dir / "logs")) return text;
    for (const auto& entry : std::filesystem::directory_iterator(Dir / "logs"))
      text += Dir.Read("logs/" + entry.path().filename().string());
    return text;
  }
  // Number of log lines with this event and peer.
  size_t LogLines(const std::string& event, const std::string& peer) const {
    const std::string text = LogText();
    const std::string needle = "\t" + event + "\t" + peer + "\t";
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }

  TTempDir Dir;
  TOrvaneConfig Config;
  std::unique_ptr<TOrvane> Server;
};

// The headers every JSON answer carries, and the closed connection.
inline void ExpectStandardJsonHeaders(const TLanAnswer& answer) {
  EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8") << answer.Raw;
  EXPECT_EQ(answer.Header("Cache-Control"), "no-store") << answer.Raw;
  EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff") << answer.Raw;
  EXPECT_EQ(answer.Header("Referrer-Policy"), "no-referrer") << answer.Raw;
  EXPECT_EQ(answer.Header("X-Orvane-Protocol"), "2") << answer.Raw;
  EXPECT_EQ(answer.Header("Server"), "Orvane/1.0") << answer.Raw;
  EXPECT_TRUE(EqualsIgnoreCase(answer.Header("Connection"), "close")) << answer.Raw;
}
