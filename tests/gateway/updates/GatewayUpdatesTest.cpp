// The distribution updater as the gateway server runs it: it calls the cloud with the
// gateway's identity headers, publishes what the cloud offers, and the LAN components then
// get that package through the gateway's own update endpoints.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/uCrypto.h"
#include "gateway/netfee/uGatewayInstance.h"
#include "gateway/updates/uPublicationRecord.h"
#include "tests/gateway/http/GatewayTestServer.h"
#include "tests/gateway/updates/UpdaterTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Polls every 50 ms, at most 400 times (about 20 s), then checks once more so that a condition met
// during the last sleep still counts as done.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

TEST(GatewayUpdatesTest, UpdaterPublishesWithTheGatewayIdentityAndTheCashierFetchesThroughTheGateway) {
  TMockCloud cloud;
  TMockUpdateCloud updateCloud(cloud);
  TTempDir packages;
  // The package, the cloud offer and the expected log line all use version "2.0" and code 200, so
  // the OK line can only come from this offer.
  TTestPackage package("Tillmere", "2.0", 200);
  package.Add("Tillmere.exe", "cashier 2.0");
  package.Write(packages / "cashier.zip");
  updateCloud.Offer("Tillmere", packages / "cashier.zip", "2.0", 200);

  TOrvaneConfig config = GatewayTestConfig();
  config.ServerUrl = cloud.Url();
  config.UpdateIntervalMinutes = 30;
  TGatewayTestServer gateway(config);
  TLogLines log;
  // The updater runs in the background and reports only through the log callback, so the test
  // waits on log lines and not on a return value.
  gateway.Server->StartUpdater(log.Proc());
  ASSERT_TRUE(WaitFor([&] { return log.HasPrefix("UPDATE_DISTRIBUTION_OK component=Tillmere version=2.0 code=200"); }))
      << log.Text();
  EXPECT_EQ(gateway.Dir.Read("Tillmere/Tillmere.exe"), "cashier 2.0");

  const TGatewayInstance& instance = gateway.Server->Instance();
  const auto checks = cloud.RequestsTo("/pc-update/check");
  ASSERT_FALSE(checks.empty());
  for (const TMockRequest& check : checks) {
    EXPECT_FALSE(instance.Id().empty());
    EXPECT_EQ(check.Headers.Value("X-Gateway-Instance"), instance.Id());
    // The instance computes its identity headers again for the exact body the mock cloud received;
    // only the last header's value is compared, and only when the instance produces any.
    const TCloudHeaders expected = instance.Headers(check.Body);
    if (!expected.empty()) {
      EXPECT_EQ(check.Headers.Value("X-Gateway-Instance-Signature"), expected.back().second);
    }
  }

  TJsonValue members = TJsonValue::Object();
  members.Add("component", TJsonValue::String("Tillmere"));
  // Code 100 is below the published 200, so the gateway answers with an offer that carries a
  // download_path.
  members.Add("current_version_code", TJsonValue::Int(100));
  const TLanAnswer offer = gateway.Client().Send(CashierPost("/getUpdate", config.CashierAccessKey, members));
  ASSERT_EQ(offer.Status, 200) << offer.Raw;
  const std::string path = ParseJson(offer.Body).GetString("download_path").value_or("");
  const TLanAnswer download = gateway.Client().Get(path);
  ASSERT_EQ(download.Status, 200) << download.Raw.substr(0, 300);
  // Equal hashes show that the LAN download is byte for byte the ZIP the cloud offered, not a
  // repacked copy.
  EXPECT_EQ(Sha256Hex(download.Body), FileSha256(packages / "cashier.zip"));

  // The updater now waits out its interval; stopping the gateway ends that wait.
  gateway.Server->Stop();
  // The start line carries the configured 30-minute interval; checking it after Stop also catches
  // a start that was never logged.
  EXPECT_TRUE(log.HasPrefix("UPDATE_SERVICE_STARTED interval=30min")) << log.Text();
}

}  // namespace
