#pragma once
// A gateway server on loopback whose cloud is the TLS mock cloud, with the store's web
// origin confirmed as the mock cloud's own address, for the endpoints that call the cloud
// (seat registration, cashier entry).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/uJson.h"
#include "gateway/http/uResponses.h"
#include "tests/gateway/http/GatewayTestServer.h"
#include "tests/support/uMockCloud.h"

inline constexpr const char* kHelloPath = "/gateway/instance/hello";

class CloudGatewayTest : public testing::Test {
 protected:
  void SetUp() override { StartGateway(GatewayTestConfig()); }

  // (Re)creates the gateway with `config`, its cloud pointed at the mock, origin confirmed.
  void StartGateway(TOrvaneConfig config) {
    Gateway.reset();
    config.ServerUrl = Cloud.Url();
    Gateway = std::make_unique<TGatewayTestServer>(config);
    ConfirmOrigin(Origin());
  }

  // The store's confirmed profile as the identity hello would set it.
  void ConfirmOrigin(const std::string& origin) {
    TJsonValue profile = TJsonValue::Object();
    profile.Add("confirmed", TJsonValue::Boolean(true));
    profile.Add("store", TJsonValue::String(Config().NetBarId));
    profile.Add("web_origin", TJsonValue::String(origin));
    Gateway->Server->StoreProfile().Set(WriteJson(profile));
  }

  // The mock cloud's address is already in origin form ("https://127.0.0.1:<port>").
  std::string Origin() const { return Cloud.Url(); }
  // An origin on another port of loopback, never called: only compared.
  std::string OtherOrigin() const { return "https://127.0.0.2:" + std::to_string(Cloud.Port()); }

  const TOrvaneConfig& Config() const { return Gateway->Config; }
  TLanClient Client() const { return Gateway->Client(); }

  TMockCloud Cloud;
  std::unique_ptr<TGatewayTestServer> Gateway;
};

inline TJsonValue ParsedBody(const std::string& text) {
  std::optional<TJsonValue> json = TryParseJson(text);
  return json ? std::move(*json) : TJsonValue();
}
