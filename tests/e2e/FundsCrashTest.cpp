// Funds execution in a real process killed with SIGKILL after each step of the journal,
// then run again on the same journal: the billing API never receives the task twice, and
// the restarted run reports facts that match what the billing API received.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/ChildProcess.h"
#include "tests/support/uFundsGrantBuilder.h"
#include "tests/support/uMockBilling.h"

namespace fs = std::filesystem;

namespace {

const char* kCard = "11010119900101123X";
const std::string kRecharge = "/Game/merchant/member/recharge";

struct TRun {
  std::optional<int> Exit;
  std::string Report;
};

TRun RunCrashProgram(const TTempDir& dir, const std::string& apiRoot, const std::string& step) {
  const fs::path report = dir / ("report-" + step + ".json");
  TChild child(ORVANE_FUNDS_CRASH_BINARY,
               {(dir / "journal").string(), apiRoot, TMockCloud::CaFile().string(), (dir / "grant.json").string(), step,
                report.string()},
               ChildEnvironment(), dir / ("output-" + step + ".txt"));
  TRun run;
  run.Exit = child.WaitExit(std::chrono::seconds(60));
  run.Report = dir.Read("report-" + step + ".json");
  return run;
}

TEST(FundsCrashTest, AKillAtAnyJournalStepNeverLeadsToASecondSubmission) {
  const struct {
    const char* Step;
    bool Received;  // the billing API got the task before the kill
    bool Accepted;  // the journal holds a proof after the kill
  } rows[] = {
      {"claim", false, false}, {"intent", false, false}, {"actor", false, false},
      {"answer", true, false}, {"proof", true, true},    {"none", true, true},
  };
  TMockBilling billing;
  billing.AddMember({11, 0, kCard, "13800001234", "Li Lei", "100.00", "0.00"});
  for (const auto& row : rows) {
    billing.Server().ClearRequests();
    TTempDir dir;
    const TJsonValue grant = BuildGrant({.Operation = "recharge", .Amount = "1.00"});
    dir.Write("grant.json", WriteJson(grant));
    const TRun killed = RunCrashProgram(dir, billing.ApiRoot(), row.Step);
    if (std::string(row.Step) == "none")
      EXPECT_EQ(killed.Exit, 0) << row.Step << ": " << dir.Read("output-none.txt");
    else
      EXPECT_EQ(killed.Exit, -1) << row.Step << " should have died by SIGKILL";
    EXPECT_EQ(billing.Server().RequestsTo(kRecharge).size(), row.Received ? 1u : 0u) << row.Step;

    const TRun restarted = RunCrashProgram(dir, billing.ApiRoot(), "none");
    ASSERT_EQ(restarted.Exit, 0) << row.Step << ": " << dir.Read("output-none.txt");
    EXPECT_EQ(billing.Server().RequestsTo(kRecharge).size(), row.Received ? 1u : 0u) << row.Step << " sent again";
    const TJsonValue report = ParseJson(restarted.Report);
    EXPECT_EQ(report.GetBoolean("submission_claimed"), true) << row.Step;
    EXPECT_EQ(report.GetBoolean("accepted"), row.Accepted) << row.Step;
    size_t orders = 0;  // of this task, among the member's orders of the day
    for (const TJsonValue& order : report.GetArray("orders")->Items())
      orders += order.GetString("remark") == grant.GetString("task_no");
    EXPECT_EQ(orders, row.Received ? 1u : 0u) << row.Step << WriteJson(report);
  }
}

}  // namespace
