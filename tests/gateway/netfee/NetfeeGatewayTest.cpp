// The net-fee exchange inside the whole gateway server, against the TLS mock cloud and the
// mock billing API: a recharge grant travels from the exchange answer to the billing
// submission, its execution report back to the cloud, and the cloud's acknowledgement
// empties the outbox. The same answer's reward notice reaches the gateway's notice relay
// (and is acknowledged with the next exchange) and its store profile becomes the
// gateway's confirmed one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/uJson.h"
#include "gateway/netfee/uFundsJournal.h"
#include "platform/uProcess.h"
#include "tests/gateway/http/GatewayTestServer.h"
#include "tests/support/uDevCloud.h"
#include "tests/support/uFundsGrantBuilder.h"
#include "tests/support/uMockBilling.h"
#include "tests/support/uMockNetfeeCloud.h"

namespace {

using namespace std::chrono_literals;

// Points "ProgramData" (the default journal's parent) at a folder of the test.
class TScopedProgramData {
 public:
  explicit TScopedProgramData(const std::filesystem::path& folder) {
    if (const char* old = std::getenv("ProgramData")) FOld = old;
    ::setenv("ProgramData", folder.c_str(), 1);
  }
  ~TScopedProgramData() {
    if (FOld)
      ::setenv("ProgramData", FOld->c_str(), 1);
    else
      ::unsetenv("ProgramData");
  }

 private:
  std::optional<std::string> FOld;
};

template <typename TCondition>
bool WaitFor(TCondition condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(NetfeeGatewayTest, RechargeGrantFlowsFromTheExchangeToBillingAndBackToTheCloud) {
  TTempDir data;
  TScopedProgramData programData(data.Path());
  TMockCloud cloud;
  TMockBilling billing;
  billing.AddMember({11, 0, "11010119900101123X", "13800001234", "Li Lei", "100.00", "20.00"});
  TOrvaneConfig config = GatewayTestConfig();
  config.ServerUrl = cloud.Url();
  config.BillingApiRoot = billing.ApiRoot();
  config.BillingVendorPublicKey = billing.VendorPublicKeyText();
  config.BillingVendorPrivateKey = billing.VendorPrivateKeyText();
  TMockNetfeeCloud netfee(cloud, config.BackendClientSecret);

  // The cloud grants once, then acknowledges every execution report it receives.
  const TJsonValue grant = BuildGrant({.Operation = "recharge", .Amount = "25.00"});
  const TSignedNotice reward =
      SignStoreNotice(config.NetBarId, config.BackendClientSecret, 41, UnixNow(), "到帐 25 元", "");
  TJsonValue notice = TJsonValue::Object();
  notice.Add("id", TJsonValue::Int(reward.Id));
  notice.Add("receipt", TJsonValue::String(reward.Receipt));
  notice.Add("signature", TJsonValue::String(reward.Signature));
  TJsonValue rewards = TJsonValue::Array();
  rewards.Push(notice);
  TJsonValue profile = TJsonValue::Object();
  profile.Add("confirmed", TJsonValue::Boolean(true));
  profile.Add("store", TJsonValue::String(config.NetBarId));
  profile.Add("web_origin", TJsonValue::String("https://shop.example"));
  std::mutex lock;
  bool granted = false;
  TJsonValue received;
  netfee.SetResponder([&](const TJsonValue& request) {
    std::lock_guard guard(lock);
    TJsonValue members = TJsonValue::Object();
    if (const TJsonValue* report = request.GetObject("execution_report")) {
      received = *report;
      members.Add("execution_ack", TMockNetfeeCloud::AckFor(*report));
    } else if (!granted) {
      granted = true;
      members.Add("execution_grant", grant);
      members.Add("reward_notices", rewards);
      members.Add("store_profile", profile);
    }
    return members;
  });

  {
    TGatewayTestServer gateway(config);
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard guard(lock);
          return received.IsObject();
        },
        15s));
    const size_t sentWithReport = netfee.ExchangeCount();
    ASSERT_TRUE(netfee.WaitForExchanges(sentWithReport + 1, 5s));
    EXPECT_EQ(netfee.Exchanges().back().Find("execution_report"), nullptr) << "acknowledged reports are not sent again";
    EXPECT_EQ(gateway.Server->StoreProfile().Get(), WriteJson(profile));
    EXPECT_NE(gateway.Server->NoticeRelay().StatsText().find("notices=1"), std::string::npos)
        << gateway.Server->NoticeRelay().StatsText();
    bool acknowledged = false;
    for (const TJsonValue& exchange : netfee.Exchanges())
      if (const TJsonValue* ack = exchange.GetArray("reward_notice_ack")) acknowledged = WriteJson(*ack) == "[41]";
    EXPECT_TRUE(acknowledged) << "the published notice is acknowledged with the next exchange";
  }

  const auto submissions = billing.Server().RequestsTo("/Game/merchant/member/recharge");
  ASSERT_EQ(submissions.size(), 1u);
  EXPECT_EQ(submissions[0].Body, WriteJson(*grant.Find("form")));
  EXPECT_EQ(received.GetString("task_no"), grant.GetString("task_no"));
  EXPECT_EQ(received.GetBoolean("submission_claimed"), true);
  EXPECT_EQ(received.GetBoolean("accepted"), true);
  EXPECT_EQ(received.GetString("report_id")->size(), 64u);
  {
    std::lock_guard guard(billing.Lock());
    EXPECT_EQ(billing.Members()[0].PrincipalBalance, "125.00");
  }
  // The journal lives in the default place, one folder per store, computer and secret.
  const std::filesystem::path journal =
      data / "VxnaNetfee" / NetfeeGatewayId(config.NetBarId, ComputerName(), config.BackendClientSecret);
  EXPECT_TRUE(std::filesystem::exists(journal / (*grant.GetString("task_no") + ".once")));
  EXPECT_TRUE(std::filesystem::is_empty(journal / "reports-v3"));
}

}  // namespace
