// The exactly-once journal: one submission per task whatever is delivered again, the
// facts it reports, the strict proof check, and a failure at every single file call.
#include <gtest/gtest.h>

#include <string>

#include "core/uClock.h"
#include "core/uJson.h"
#include "gateway/netfee/uBillingErrors.h"
#include "gateway/netfee/uFundsJournal.h"
#include "tests/support/uFaultFileSystem.h"
#include "tests/support/uFundsGrantBuilder.h"
#include "tests/support/uTempDir.h"

namespace {

const std::string kSuccess = R"({"code":200,"msg":"ok","data":true})";

// A submission that records what it sent and answers as told, recording the proof the
// way the billing request's observer does.
struct TRecordingSubmission {
  TFundsJournal& Journal;
  std::string Answer = kSuccess;
  bool Stop = false;
  int Sent = 0;
  std::string LastText{};

  TFundsSubmission For(const TJsonValue& grant) {
    TFundsSubmission submission;
    submission.Begin = [this] {
      if (Stop) throw EJournalError("Funds execution stopped");
      TJsonValue actor = TJsonValue::Object();
      actor.Add("user_id", TJsonValue::Int(7));
      actor.Add("merchant_name", TJsonValue::String("not kept"));
      actor.Add("auth_mode", TJsonValue::String("service_token"));
      return actor;
    };
    submission.Send = [this, grant](const TJsonValue&, const std::string& text) {
      ++Sent;
      LastText = text;
      Journal.RecordProof(grant, 200, Answer);
      return Answer;
    };
    return submission;
  }
  bool Run(const TJsonValue& grant) { return Journal.ExecuteOnce(grant, UnixNow(), For(grant)); }
};

class FundsJournalTest : public testing::Test {
 protected:
  std::string Intent(const TJsonValue& grant) {
    return *grant.GetString("task_no") + "-" + *grant.GetString("attempt_key") + ".intent";
  }
  bool Has(const std::string& name) { return std::filesystem::exists(Dir / name); }

  TTempDir Dir;
  TFaultFileSystem Fs;
  TFundsJournal Journal{Dir.Path(), "gateway", Fs};
  TRecordingSubmission Submit{Journal};
};

TEST_F(FundsJournalTest, SubmitsATaskOnceWhateverIsDeliveredAgain) {
  const TJsonValue grant = BuildGrant({.Operation = "gift"});
  EXPECT_FALSE(Journal.IsClaimed(grant));
  ASSERT_TRUE(Submit.Run(grant));
  EXPECT_EQ(Submit.Sent, 1);
  EXPECT_EQ(Submit.LastText, WriteJson(*grant.Find("form")));
  const std::string intent = Intent(grant);
  for (const std::string& name :
       {*grant.GetString("task_no") + ".once", intent, intent + ".actor", intent + ".response", intent + ".ack"})
    EXPECT_TRUE(Has(name)) << name;
  EXPECT_FALSE(Has(intent + ".response.tmp"));
  EXPECT_EQ(Dir.Read(*grant.GetString("task_no") + ".once"),
            R"({"task_no":")" + *grant.GetString("task_no") + R"(","attempt_key":")" + *grant.GetString("attempt_key") +
                R"(","form_hash":")" + *grant.GetString("form_hash") + "\"}");
  EXPECT_TRUE(Journal.IsClaimed(grant));
  EXPECT_TRUE(Journal.IsAccepted(grant));
  ASSERT_TRUE(Journal.SubmissionActor(grant).has_value());
  EXPECT_EQ(WriteJson(*Journal.SubmissionActor(grant)), R"({"user_id":7,"auth_mode":"service_token"})");

  // The same grant again, the task with a new attempt key, and with the claim alone.
  EXPECT_FALSE(Submit.Run(grant));
  TJsonValue retry = BuildGrant({.Operation = "gift", .TaskNo = *grant.GetString("task_no")});
  EXPECT_FALSE(Submit.Run(retry));
  EXPECT_TRUE(Journal.IsClaimed(retry));    // the task's claim
  EXPECT_FALSE(Journal.IsAccepted(retry));  // but not this attempt's proof
  const TJsonValue claimedOnly = BuildGrant({.Operation = "recharge"});
  Dir.Write(*claimedOnly.GetString("task_no") + ".once", "{}");
  EXPECT_FALSE(Submit.Run(claimedOnly));
  EXPECT_EQ(Submit.Sent, 1);

  // Flushes: the five files, the folder before the submission and after the answer.
  EXPECT_EQ(Fs.Count(TFileCall::Sync), 5);
  EXPECT_EQ(Fs.Count(TFileCall::SyncFolder), 2);
}

TEST_F(FundsJournalTest, RefusedOrStoppedSubmissionsLeaveTheTaskClaimedButNotAccepted) {
  Submit.Answer = R"({"code":500,"msg":"balance","data":false})";
  const TJsonValue refused = BuildGrant({});
  EXPECT_TRUE(Submit.Run(refused));
  EXPECT_TRUE(Journal.IsClaimed(refused));
  EXPECT_FALSE(Journal.IsAccepted(refused));
  EXPECT_FALSE(Has(Intent(refused) + ".response"));
  EXPECT_FALSE(Has(Intent(refused) + ".ack"));

  Submit.Stop = true;
  const TJsonValue stopped = BuildGrant({});
  EXPECT_THROW(Submit.Run(stopped), EJournalError);
  EXPECT_EQ(Submit.Sent, 1);
  EXPECT_TRUE(Journal.IsClaimed(stopped));
  EXPECT_FALSE(Has(Intent(stopped) + ".actor"));
  Submit.Stop = false;
  EXPECT_FALSE(Submit.Run(stopped));  // an intent without a proof is never submitted again

  TJsonValue invalid = BuildGrant({});
  invalid.Set("expires_at", TJsonValue::Int(UnixNow() - 1));
  EXPECT_THROW(Submit.Run(invalid), EFundsGrantError);
  EXPECT_FALSE(Journal.IsClaimed(invalid));
}

TEST_F(FundsJournalTest, AcceptanceNeedsAnIntactProofOrTheAcknowledgement) {
  const TJsonValue grant = BuildGrant({});
  ASSERT_TRUE(Submit.Run(grant));
  const std::string intent = Intent(grant);
  const std::string proof = Dir.Read(intent + ".response");

  TJsonValue edited = ParseJson(proof);
  edited.Set("proof_hash", TJsonValue::String(std::string(64, 'f')));
  Dir.Write(intent + ".response", WriteJson(edited));
  EXPECT_TRUE(Journal.IsAccepted(grant)) << "the acknowledgement still proves it";
  std::filesystem::remove(Dir / (intent + ".ack"));
  EXPECT_FALSE(Journal.IsAccepted(grant));
  Dir.Write(intent + ".response.tmp", proof);
  EXPECT_TRUE(Journal.IsAccepted(grant)) << "an unrenamed intact proof";

  TJsonValue otherHash = grant;
  otherHash.Set("form_hash", TJsonValue::String(std::string(64, 'c')));
  EXPECT_FALSE(Journal.IsAccepted(otherHash));
  EXPECT_FALSE(Journal.SubmissionActor(otherHash).has_value());
  TJsonValue badTask = grant;
  badTask.Set("task_no", TJsonValue::String("../" + std::string(29, 'a')));
  EXPECT_FALSE(Journal.IsClaimed(badTask));

  // A second answer for the same attempt finds the proof on disk and must find it intact.
  EXPECT_THROW(Journal.RecordProof(grant, 200, kSuccess), EJournalError);
  Dir.Write(intent + ".response", proof);
  EXPECT_NO_THROW(Journal.RecordProof(grant, 200, kSuccess));
  EXPECT_EQ(Dir.Read(intent + ".response"), proof);
  EXPECT_NO_THROW(Journal.RecordProof(grant, 500, "not even JSON"));  // no proof at all
}

// Every write, flush, close, rename and folder flush of one execution fails once; a restart
// on the same folder with a healthy disk then runs the same grant again. The task is never
// sent twice, and it counts as accepted only when the one send was answered successfully.
TEST(FundsJournalFaultTest, NoSecondSubmissionAndNoFalseAcceptanceWhateverCallFails) {
  TFaultFileSystem probe;
  {
    TTempDir dir;
    TFundsJournal journal(dir.Path(), "gateway", probe);
    TRecordingSubmission submit{journal};
    ASSERT_TRUE(submit.Run(BuildGrant({})));
  }
  for (TFileCall call : {TFileCall::Open, TFileCall::Write, TFileCall::Sync, TFileCall::Close, TFileCall::Rename,
                         TFileCall::SyncFolder, TFileCall::CreateFolder, TFileCall::Remove}) {
    for (int skip = 0; skip < probe.Count(call); ++skip) {
      const std::string label = std::string(FileCallName(call)) + " #" + std::to_string(skip);
      TTempDir dir;
      const TJsonValue grant = BuildGrant({});
      TFaultFileSystem faulty;
      faulty.FailAt(call, skip);
      TFundsJournal first(dir.Path(), "gateway", faulty);
      TRecordingSubmission firstSubmit{first};
      try {
        firstSubmit.Run(grant);
      } catch (const std::exception&) {
      }
      TFundsJournal restarted(dir.Path(), "gateway");
      TRecordingSubmission again{restarted};
      try {
        again.Run(grant);
      } catch (const std::exception& e) {
        ADD_FAILURE() << label << ": restart failed: " << e.what();
      }
      EXPECT_LE(firstSubmit.Sent + again.Sent, 1) << label;
      if (firstSubmit.Sent == 1) {
        EXPECT_TRUE(restarted.IsClaimed(grant)) << label;
      }
      if (restarted.IsAccepted(grant)) {
        EXPECT_EQ(firstSubmit.Sent + again.Sent, 1) << label;
      }
      // A failure before anything was sent either left the task unclaimed (the restart
      // sends it) or claimed for good.
      if (firstSubmit.Sent == 0 && again.Sent == 1) {
        EXPECT_TRUE(restarted.IsAccepted(grant)) << label;
      }
    }
  }
}

}  // namespace
