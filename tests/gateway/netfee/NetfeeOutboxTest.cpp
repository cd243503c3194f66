// The outbox of execution reports and the records of received grants.
#include <gtest/gtest.h>

#include <string>

#include "core/uClock.h"
#include "core/uJson.h"
#include "gateway/netfee/uBillingErrors.h"
#include "gateway/netfee/uNetfeeOutbox.h"
#include "tests/support/uFaultFileSystem.h"
#include "tests/support/uFundsGrantBuilder.h"
#include "tests/support/uTempDir.h"

namespace fs = std::filesystem;

namespace {

// Builds a result-phase report for task with an empty attempt_key; extra is spliced in just before
// the closing brace, so it must start with a comma. Report("abc") gives
// {"phase":"result","task_no":"abc","attempt_key":""}.
std::string Report(const std::string& task, const std::string& extra = "") {
  return R"({"phase":"result","task_no":")" + task + R"(","attempt_key":"")" + extra + "}";
}
// Left-pads the decimal text of n with 'a' to 32 characters, so Task(1) is 31 'a's then "1", and
// distinct n give distinct task numbers.
std::string Task(int n) {
  std::string hex = std::to_string(n);
  return std::string(32 - hex.size(), 'a') + hex;
}

// Sorted names, so assertions can index them; a missing folder gives an empty list instead of a
// throw from directory_iterator. Every entry counts, including set-aside and leftover files.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  if (fs::exists(folder))
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class NetfeeOutboxTest : public testing::Test {
 protected:
  // Returns "" when the outbox accepts the report and the EJournalError message when it refuses
  // it; any other exception type escapes to the test.
  std::string Refusal(const std::string& report) {
    try {
      Outbox.EnqueueReport(report);
      return "";
    } catch (const EJournalError& e) {
      return e.what();
    }
  }

  // Dir and Fs are declared before Journal, and Journal before Outbox, because members are built
  // in declaration order and each later one is constructed from the earlier ones.
  TTempDir Dir;
  TFaultFileSystem Fs;
  TFundsJournal Journal{Dir.Path(), "gateway", Fs};
  TNetfeeOutbox Outbox{Journal};
};

TEST_F(NetfeeOutboxTest, QueuesEachReportOnceWithItsIdLast) {
  // An empty outbox yields an empty string, not an exception.
  EXPECT_EQ(Outbox.NextReport(), "");
  Outbox.EnqueueReport(Report(Task(1), R"(,"report_id":"stale","x":1.50)"));
  // The same task again must not add a second file, whatever report_id the first call carried.
  Outbox.EnqueueReport(Report(Task(1), R"(,"x":1.50)"));
  ASSERT_EQ(Names(Outbox.ReportsFolder()).size(), 1u);
  const TJsonValue queued = ParseJson(Outbox.NextReport());
  // The report_id the outbox assigned ends the queued text and names its file.
  EXPECT_EQ(queued.Members().back().Name, "report_id");
  EXPECT_EQ(Names(Outbox.ReportsFolder())[0], *queued.GetString("report_id") + ".report");
  // The number keeps its written form 1.50 rather than being reformatted.
  EXPECT_NE(Outbox.NextReport().find("\"x\":1.50"), std::string::npos);
}

TEST_F(NetfeeOutboxTest, RefusesReportsWithoutAValidIdentity) {
  const struct {
    const char* Label;
    std::string Report;
    const char* Refusal;
  } rows[] = {
      {"not JSON", "{", "Execution report JSON refused"},
      {"array", "[]", "Execution report JSON refused"},
      {"short task", Report("abc"), "Execution report identity refused"},
      {"phase", R"({"phase":"grant","task_no":")" + Task(1) + "\"}", "Execution report identity refused"},
      {"attempt", R"({"phase":"result","task_no":")" + Task(1) + R"(","attempt_key":"ABC"})",
       "Execution report identity refused"},
      {"negative seq", Report(Task(1), R"(,"query_seq":-1)"), "Execution report identity refused"},
      {"oversized", Report(Task(1), R"(,"pad":")" + std::string(1048576, 'x') + "\""), "Execution report size refused"},
      {"seq 3", Report(Task(1), R"(,"query_seq":3)"), ""},
  };
  // Each row expects its exact refusal text. The last row, a non-negative query_seq, expects
  // acceptance, which Refusal reports as "".
  for (const auto& row : rows) EXPECT_EQ(Refusal(row.Report), row.Refusal) << row.Label;
}

TEST_F(NetfeeOutboxTest, CopiedOrDamagedFilesAreSetAsideAndNeverSent) {
  Outbox.EnqueueReport(Report(Task(1)));
  const std::string name = Names(Outbox.ReportsFolder())[0];
  // A byte copy of the queued file under another name carries the same report_id as the original.
  fs::copy_file(Outbox.ReportsFolder() / name, Outbox.ReportsFolder() / (std::string(64, 'e') + ".report"));
  // Unparsable text written straight into reports-v3, the folder ReportsFolder points at.
  Dir.Write("reports-v3/" + std::string(64, 'd') + ".report", "{not json");
  // NextReport still returns the genuine report while it sets the other two aside.
  EXPECT_NE(Outbox.NextReport(), "");
  const auto names = Names(Outbox.ReportsFolder());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], name);
  EXPECT_TRUE(names[1].starts_with(std::string(64, 'd') + ".report.broken-")) << names[1];
  // 64 name characters, ".report" (7), ".broken-" (8) and a 32-character suffix.
  EXPECT_EQ(names[1].size(), 64 + 7 + 8 + 32u);
  EXPECT_TRUE(names[2].starts_with(std::string(64, 'e') + ".report.broken-")) << names[2];
}

TEST_F(NetfeeOutboxTest, SendsTheOldestFirstAndReportsOfOneInstantInPathOrder) {
  // A second outbox on the same journal whose time callback gives every path the same epoch
  // instant, so age cannot order the reports and path order must.
  TNetfeeOutbox sameInstant{Journal,
                            [](const fs::path&) { return std::optional(std::chrono::system_clock::time_point{}); }};
  for (int n : {1, 2, 3}) sameInstant.EnqueueReport(Report(Task(n)));
  const auto names = Names(Outbox.ReportsFolder());  // sorted by path
  EXPECT_EQ(*ParseJson(sameInstant.NextReport()).GetString("report_id") + ".report", names[0]);

  TTempDir other;
  TFundsJournal journal(other.Path(), "gateway");
  // A fresh journal on the default file system, so only these three reports exist and their real
  // ages apply.
  TNetfeeOutbox byAge(journal);
  // Enqueued in the reverse of task-number order; the expected send order 9, 8, 7 shows that age,
  // not name, decides.
  for (int n : {9, 8, 7}) byAge.EnqueueReport(Report(Task(n)));
  for (int n : {9, 8, 7}) {
    const TJsonValue next = ParseJson(byAge.NextReport());
    EXPECT_EQ(next.GetString("task_no"), Task(n));
    TJsonValue ack = TJsonValue::Object();
    // An acknowledgement echoes the report's four identity members plus query_seq 0.
    for (const char* member : {"report_id", "task_no", "phase", "attempt_key"}) ack.Add(member, *next.Find(member));
    ack.Add("query_seq", TJsonValue::Int(0));
    EXPECT_TRUE(byAge.AckReport(ack));
  }
  EXPECT_EQ(byAge.NextReport(), "");
}

TEST_F(NetfeeOutboxTest, AcknowledgementMustNameTheCurrentReport) {
  Outbox.EnqueueReport(Report(Task(1)));
  const TJsonValue next = ParseJson(Outbox.NextReport());
  TJsonValue ack = TJsonValue::Object();
  for (const char* member : {"report_id", "task_no", "phase", "attempt_key"}) ack.Add(member, *next.Find(member));
  EXPECT_FALSE(Outbox.AckReport(ack)) << "without query_seq";
  // Each wrong variant starts from the unchanged ack. Because the correct ack succeeds afterwards,
  // none of these refused acks removed the report.
  TJsonValue wrong = ack;
  wrong.Set("query_seq", TJsonValue::Int(1));
  EXPECT_FALSE(Outbox.AckReport(wrong));
  wrong = ack;
  wrong.Set("query_seq", TJsonValue::Int(0));
  wrong.Set("phase", TJsonValue::String("resolve"));
  EXPECT_FALSE(Outbox.AckReport(wrong));
  EXPECT_FALSE(Outbox.AckReport(TJsonValue::Array()));
  ack.Set("query_seq", TJsonValue::Int(0));
  EXPECT_TRUE(Outbox.AckReport(ack));
  // Once acknowledged, the report is gone, so the same ack is refused.
  EXPECT_FALSE(Outbox.AckReport(ack));
}

TEST_F(NetfeeOutboxTest, HoldsAtMost128Reports) {
  for (int n = 0; n < 128; ++n) Outbox.EnqueueReport(Report(Task(n)));
  EXPECT_EQ(Refusal(Report(Task(128))), "Execution report queue limit");
  EXPECT_EQ(Refusal(Report(Task(5))), "") << "a queued report is no new one";
  const TJsonValue next = ParseJson(Outbox.NextReport());
  TJsonValue ack = TJsonValue::Object();
  for (const char* member : {"report_id", "task_no", "phase", "attempt_key"}) ack.Add(member, *next.Find(member));
  ack.Add("query_seq", TJsonValue::Int(0));
  ASSERT_TRUE(Outbox.AckReport(ack));
  // One acknowledgement frees one slot, so the task refused before is now taken.
  EXPECT_EQ(Refusal(Report(Task(128))), "");
}

TEST_F(NetfeeOutboxTest, GrantRecordsNeverChange) {
  const TJsonValue grant = BuildGrant({.Operation = "gift"});
  Outbox.StoreGrant(grant, UnixNow());
  // An identical second store is no error and leaves a single record.
  Outbox.StoreGrant(grant, UnixNow());
  // The record's name is the grant's task_no and attempt_key joined by a hyphen.
  const std::string name = *grant.GetString("task_no") + "-" + *grant.GetString("attempt_key") + ".grant";
  ASSERT_EQ(Names(Outbox.GrantsFolder()), std::vector<std::string>{name});
  const TJsonValue record = ParseJson(Dir.Read("grants-v3/" + name));
  EXPECT_EQ(record.Members().back().Name, "form_json");
  // form is kept as its serialised text in form_json, the last member; credential and sign_key are
  // left out of the record.
  EXPECT_EQ(record.GetString("form_json"), WriteJson(*grant.Find("form")));
  EXPECT_EQ(record.Find("credential"), nullptr);
  EXPECT_EQ(record.Find("sign_key"), nullptr);

  TJsonValue changed = grant;
  // A change to revision alone is enough to make the stored record refuse the grant.
  changed.Set("revision", TJsonValue::String("r2"));
  try {
    Outbox.StoreGrant(changed, UnixNow());
    ADD_FAILURE() << "a changed grant was kept";
  } catch (const EJournalError& e) {
    EXPECT_STREQ(e.what(), "Received grant immutable fields changed");
  }
  TJsonValue expired = BuildGrant({});
  // Checked against a time one hour ahead, the default grant is refused with EFundsGrantError, not
  // EJournalError.
  EXPECT_THROW(Outbox.StoreGrant(expired, UnixNow() + 3600), EFundsGrantError);
}

// A failure at any single file call while queueing leaves the report queued whole or not
// at all, and queueing it again then succeeds.
TEST(NetfeeOutboxFaultTest, AReportIsQueuedWholeOrNotAtAll) {
  const std::string report = Report(Task(1));
  // Each call kind gets its own folder, journal and outbox, so one case's leftovers cannot reach
  // the next.
  for (TFileCall call : {TFileCall::Open, TFileCall::Write, TFileCall::Sync, TFileCall::Close, TFileCall::Rename,
                         TFileCall::SyncFolder, TFileCall::CreateFolder}) {
    TTempDir dir;
    TFaultFileSystem faulty;
    TFundsJournal journal(dir.Path(), "gateway", faulty);
    TNetfeeOutbox outbox(journal);
    // Only this kind of call fails. The later EnqueueReport runs on the same file system and is
    // expected to succeed.
    faulty.FailAt(call);
    // Whether and how the failure surfaces is not asserted; only what is queued afterwards is.
    try {
      outbox.EnqueueReport(report);
    } catch (const std::exception&) {
    }
    const std::string queued = outbox.NextReport();
    // Either nothing is visible or the whole report is, in the normalised form NextReport returns;
    // a partial report fails here.
    EXPECT_TRUE(queued.empty() || queued == NormalisedReport(report)) << FileCallName(call);
    outbox.EnqueueReport(report);
    EXPECT_EQ(outbox.NextReport(), NormalisedReport(report)) << FileCallName(call);
    // Names counts every entry, so a duplicate or leftover file from the failed attempt would fail
    // this check.
    EXPECT_EQ(Names(outbox.ReportsFolder()).size(), 1u) << FileCallName(call);
  }
}

}  // namespace
