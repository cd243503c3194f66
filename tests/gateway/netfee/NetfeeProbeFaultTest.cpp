// A funds grant's whole way through the probe — the grant record, the journal, the outbox
// and the acknowledgement's delete — with each file write, flush, close, rename, folder
// flush, folder creation and delete failing once in turn; then a restarted probe on the
// same folder with a healthy disk gets the grant again. The billing API never receives the
// task twice, no report claims a submission or an acceptance that did not happen, and the
// restart reports the task and empties its outbox.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/uJson.h"
#include "gateway/netfee/uNetfeeProbe.h"
#include "tests/support/uFaultFileSystem.h"
#include "tests/support/uFundsGrantBuilder.h"
#include "tests/support/uMockBilling.h"
#include "tests/support/uMockNetfeeCloud.h"
#include "tests/support/uTempDir.h"

namespace {

const char* kSecret = "netfee-secret-of-at-least-32-characters";

class NetfeeProbeFaultTest : public testing::Test {
 protected:
  NetfeeProbeFaultTest() {
    Billing.AddMember({11, 0, "11010119900101123X", "13800001234", "Li Lei", "100.00", "20.00"});
    Config.ServerUrl = Cloud.Url();
    Config.NetBarId = "STORE_01";
    Config.BackendClientSecret = kSecret;
    // Every execution report is acknowledged at once.
    Netfee.SetResponder([](const TJsonValue& request) {
      TJsonValue members = TJsonValue::Object();
      if (const TJsonValue* report = request.GetObject("execution_report"))
        members.Add("execution_ack", TMockNetfeeCloud::AckFor(*report));
      return members;
    });
  }

  std::unique_ptr<TNetfeeProbe> Probe(const TTempDir& dir, TFileSystem* fs) {
    TNetfeeProbeOptions options;
    options.JournalRoot = dir.Path();
    options.Billing = Billing.ClientSettings();
    options.ComputerName = "GATEWAY-PC";
    options.FileSystem = fs;
    return std::make_unique<TNetfeeProbe>(Config, CloudClient, std::move(options));
  }

  // Delivers the grant, then exchanges until the report was acknowledged (three at most).
  void Deliver(TNetfeeProbe& probe, const TJsonValue& grant) {
    TJsonValue members = TJsonValue::Object();
    members.Add("execution_grant", grant);
    Netfee.QueueAnswer(members);
    probe.SyncOnce();
    for (int i = 0; i < 3 && !probe.ExecutionReport().empty(); ++i) probe.SyncOnce();
  }

  size_t SubmissionsOf(const std::string& task) {
    size_t count = 0;
    for (const TMockRequest& request : Billing.Server().RequestsTo("/Game/merchant/member/recharge"))
      count += request.Body.find(task) != std::string::npos;
    return count;
  }

  std::vector<TJsonValue> ReportsOf(const std::string& task) const {
    std::vector<TJsonValue> reports;
    for (const TJsonValue& exchange : Netfee.Exchanges())
      if (const TJsonValue* report = exchange.GetObject("execution_report"))
        if (report->GetString("task_no") == task) reports.push_back(*report);
    return reports;
  }

  TMockCloud Cloud;
  TMockNetfeeCloud Netfee{Cloud, kSecret};
  TMockBilling Billing;
  TCloudClient CloudClient{Cloud.Url(), kSecret, TMockCloud::CaFile()};
  TOrvaneConfig Config;
};

TEST_F(NetfeeProbeFaultTest, NoSecondSubmissionAndNoFalseReportWhateverFileCallFails) {
  TFaultFileSystem counting;
  {
    TTempDir dir;
    const TJsonValue grant = BuildGrant({});
    Deliver(*Probe(dir, &counting), grant);
    ASSERT_EQ(SubmissionsOf(*grant.GetString("task_no")), 1u);
    ASSERT_EQ(ReportsOf(*grant.GetString("task_no")).size(), 1u);
  }
  int cases = 0;
  for (TFileCall call : {TFileCall::Open, TFileCall::Write, TFileCall::Sync, TFileCall::Close, TFileCall::Rename,
                         TFileCall::SyncFolder, TFileCall::CreateFolder, TFileCall::Remove}) {
    for (int skip = 0; skip < counting.Count(call); ++skip, ++cases) {
      const std::string label = std::string(FileCallName(call)) + " #" + std::to_string(skip);
      TTempDir dir;
      const TJsonValue grant = BuildGrant({});
      const std::string task = *grant.GetString("task_no");
      TFaultFileSystem faulty;
      faulty.FailAt(call, skip);
      Deliver(*Probe(dir, &faulty), grant);
      auto restarted = Probe(dir, nullptr);
      Deliver(*restarted, grant);

      const size_t sent = SubmissionsOf(task);
      EXPECT_LE(sent, 1u) << label;
      const std::vector<TJsonValue> reports = ReportsOf(task);
      ASSERT_FALSE(reports.empty()) << label << ": the restart reported nothing";
      for (const TJsonValue& report : reports) {
        if (report.GetBoolean("accepted") == true) {
          EXPECT_EQ(sent, 1u) << label << " " << WriteJson(report);
        }
        if (sent == 1 && report.Find("execution_error_class") == nullptr) {
          EXPECT_EQ(report.GetBoolean("submission_claimed"), true) << label << " " << WriteJson(report);
        }
      }
      EXPECT_TRUE(restarted->ExecutionReport().empty()) << label << ": the outbox was not emptied";
    }
  }
  EXPECT_GT(cases, 20);
}

}  // namespace
