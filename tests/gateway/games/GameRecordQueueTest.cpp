// Finished game records: uploaded at once, queued on disk while the cloud cannot take
// them, drained by the relay's passes; the queue's limits and its survival of restarts
// and failed writes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/gateway/games/GameTestSupport.h"
#include "tests/support/uFaultFileSystem.h"

using namespace std::chrono_literals;

namespace {

// Every test starts with a relay built on the default file system; tests that inject file faults
// replace Relay with one built on their own TFaultFileSystem.
class GameRecordQueueTest : public GameRelayFixture {
 protected:
  void SetUp() override { Relay = NewRelay(); }

  // Queue files begin with a UTF-8 byte order mark, as the first test checks, so the parser must
  // be told to accept one before the record can be read back.
  TJsonValue StoredRecordOf(const std::string& name) const {
    TJsonParseOptions options;
    options.AllowByteOrderMark = true;
    return ParseJson(Dir.Read("queue/games/" + name), options);
  }
};

TEST_F(GameRecordQueueTest, CloudDownQueuesTheRecordAndTheNextPassSendsItOnce) {
  Games.SetDown(true);
  const TGameRelayAnswer answer = Report(GameRecord("m-1"));
  EXPECT_EQ(answer.Code, 202);
  EXPECT_EQ(answer.Text, kGameRecordQueuedBody);
  ASSERT_EQ(JsonFiles(QueueDir()).size(), 1u);
  const std::string name = JsonFiles(QueueDir())[0];
  EXPECT_TRUE(std::string_view(Dir.Read("queue/games/" + name)).starts_with("\xEF\xBB\xBF"));
  const TJsonValue stored = StoredRecordOf(name);
  EXPECT_EQ(stored.GetString("computer"), kSeatName);
  EXPECT_EQ(stored.GetString("ip"), kSeatIP);
  EXPECT_EQ(stored.GetString("mac"), kSeatMac);
  EXPECT_NEAR(static_cast<double>(stored.GetInt64("queued_at").value_or(0)), UnixNow(), 5);
  EXPECT_EQ(WriteJson(*stored.GetObject("record")), WriteJson(GameRecord("m-1")));
  ASSERT_EQ(Events.Count("GAME_RECORD_QUEUED"), 1u);
  // The event detail starts with the HTTP status the live upload got, so a cloud set down shows up
  // as http=503.
  EXPECT_TRUE(Events.Lines("GAME_RECORD_QUEUED")[0].Detail.starts_with("http=503; "))
      << Events.Lines("GAME_RECORD_QUEUED")[0].Detail;
  EXPECT_EQ(Events.Lines("GAME_RECORD_QUEUED")[0].Computer, kSeatName);

  // The cloud comes back; the relay's next full pass sends and deletes the file.
  Games.SetDown(false);
  // A 100 ms cycle lets the first pass run soon after Start; the two awaited requests are the
  // failed live upload and the pass's upload.
  Relay->SetCycleMs(100);
  Relay->Start();
  ASSERT_TRUE(Cloud.WaitForRequests(2, 10s, kGameRecordPath));
  // The FLUSHED event comes only after the pass has handled the answer and the file, so the test
  // polls for it for up to 100 × 20 ms = 2 s.
  for (int i = 0; i < 100 && Events.Count("GAME_RECORD_FLUSHED") == 0; ++i) std::this_thread::sleep_for(20ms);
  Relay->Shutdown();
  // Exactly one acceptance shows the pass deleted the file after sending it, so later passes found
  // nothing to resend.
  EXPECT_EQ(Games.AcceptedRecords("match_id", "m-1"), 1u);
  EXPECT_EQ(Relay->QueueCount(), 0u);
  ASSERT_EQ(Events.Count("GAME_RECORD_FLUSHED"), 1u);
  EXPECT_EQ(Events.Lines("GAME_RECORD_FLUSHED")[0].Detail, "sent=1; dropped=0; left=0");
  const TJsonValue envelope = Games.Accepted(kGameRecordPath).at(0);
  EXPECT_EQ(envelope.GetString("store"), kGameStore);
  EXPECT_EQ(envelope.GetString("computer"), kSeatName);
}

// Definite answers (200, 409, 422) go back to the seat with the cloud's status and body, and
// nothing is queued. Any other outcome (401, 429, 5xx or no complete answer) queues the record,
// and the seat gets 202.
TEST_F(GameRecordQueueTest, LiveRecordsPassDefiniteAnswersBackAndQueueTheRest) {
  struct TRow {
    const char* Label;
    int CloudStatus;  // 0: no answer at all
    int SeatStatus;
    bool Queued;
    bool Rejected;
  };
  const TRow rows[] = {
      {"accepted", 200, 200, false, false},       {"refused for good", 422, 422, false, true},
      {"conflict", 409, 409, false, true},        {"signature refused", 401, 202, true, false},
      {"overloaded", 429, 202, true, false},      {"server error", 500, 202, true, false},
      {"gateway timeout", 504, 202, true, false}, {"no answer", 0, 202, true, false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    const std::string cloudBody = R"({"ok":false,"error":"row"})";
    if (row.CloudStatus > 0)
      Cloud.QueueAnswer(kGameRecordPath, {row.CloudStatus, cloudBody});
    else
      Cloud.QueueAnswer(kGameRecordPath, {200, "", {}, 0, false, 0, 64});  // announces 64 bytes, sends none
    // One relay serves every row, so the queue size and the rejection count build up across rows
    // and are compared with their values from before the row.
    const size_t queuedBefore = Relay->QueueCount(), rejectedBefore = Events.Count("GAME_RECORD_REJECTED");
    const TGameRelayAnswer answer = Report(GameRecord(row.Label));
    EXPECT_EQ(answer.Code, row.SeatStatus);
    EXPECT_EQ(Relay->QueueCount(), queuedBefore + (row.Queued ? 1 : 0));
    EXPECT_EQ(Events.Count("GAME_RECORD_REJECTED"), rejectedBefore + (row.Rejected ? 1 : 0));
    if (!row.Queued) {
      EXPECT_EQ(answer.Text, cloudBody);
    }
    if (row.Rejected) {
      EXPECT_EQ(Events.Lines("GAME_RECORD_REJECTED").back().Detail,
                "http=" + std::to_string(row.CloudStatus) + "; " + cloudBody);
    }
  }
  // "no answer" is the last row, so the last QUEUED event is the one it caused.
  EXPECT_TRUE(Events.Lines("GAME_RECORD_QUEUED").back().Detail.starts_with("http=0; "))
      << Events.Lines("GAME_RECORD_QUEUED").back().Detail;
}

TEST_F(GameRecordQueueTest, QueuePassDropsStaleDamagedAndRefusedRecordsAndStopsAtTheFirstRetryable) {
  // The clock makes "stale" 21 hours older than the other records, which is enough for the pass to
  // drop it without uploading. Steps of 1 ms give the rest distinct, ordered queue times.
  TManualClock clock;
  Games.SetDown(true);
  Report(GameRecord("stale"));
  clock.Advance(std::chrono::hours(21));
  Report(GameRecord("refused"));
  clock.Advance(1ms);
  Report(GameRecord("busy"));
  clock.Advance(1ms);
  Report(GameRecord("after-busy"));
  clock.Advance(1ms);
  Report(GameRecord("fresh-but-later"));
  // A damaged file whose name starts with a 1999 timestamp, so its name sorts before every record
  // queued in this test.
  Dir.Write("queue/games/19990101000000000-deadbeef.json", "not json");
  // Six files: five reported records plus the damaged one.
  ASSERT_EQ(Relay->QueueCount(), 6u);
  Games.SetDown(false);
  // Clearing the log leaves only the pass's uploads in RequestsTo below.
  Cloud.ClearRequests();

  // The queued answers are used in order: the first upload ("refused") gets 422 and is dropped,
  // and the second ("busy") gets 503 and ends the pass.
  Cloud.QueueAnswer(kGameRecordPath, {422, R"({"ok":false})"});
  Cloud.QueueAnswer(kGameRecordPath, {503, R"({"ok":false})"});
  Relay->RunRecordQueuePass();

  // The damaged file and the stale record went without an upload; "refused" was dropped
  // on its 422; "busy" stopped the pass and stays with everything after it.
  const std::vector<TMockRequest> sent = Cloud.RequestsTo(kGameRecordPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ParseJson(sent[0].Body).GetObject("record")->GetString("match_id"), "refused");
  EXPECT_EQ(ParseJson(sent[1].Body).GetObject("record")->GetString("match_id"), "busy");
  EXPECT_EQ(Relay->QueueCount(), 3u);
  ASSERT_EQ(Events.Count("GAME_RECORD_FLUSHED"), 1u);
  // dropped=3 counts the damaged file, "stale" and "refused". left=3 counts "busy", "after-busy"
  // and "fresh-but-later", which the pass never reached.
  EXPECT_EQ(Events.Lines("GAME_RECORD_FLUSHED")[0].Detail, "sent=0; dropped=3; left=3");

  // Every attempt is a fresh envelope: a new nonce, the time of sending.
  Relay->RunRecordQueuePass();
  EXPECT_EQ(Relay->QueueCount(), 0u);
  EXPECT_EQ(Games.AcceptedRecords("match_id", "busy"), 1u);
  EXPECT_EQ(Games.AcceptedRecords("match_id", "stale"), 0u);
  const std::vector<TMockRequest> all = Cloud.RequestsTo(kGameRecordPath);
  // all[0] is "refused", all[1] is the first try of "busy" and all[2] its retry in the second
  // pass, so those two envelopes must carry different nonces.
  EXPECT_NE(ParseJson(all[1].Body).GetString("nonce"), ParseJson(all[2].Body).GetString("nonce"));
  Relay.reset();
}

TEST_F(GameRecordQueueTest, TheTwoThousandAndFirstRecordDeletesTheOldestFile) {
  std::filesystem::create_directories(QueueDir());
  for (int i = 0; i < 2000; ++i) {
    char name[64];
    // Names are a 14-digit time, three millisecond digits (i % 1000), a dash and i in eight
    // digits, e.g. i=1234 gives "20200101000000234-00001234.json". Sorted, before[0] is i=0 and
    // before[1] is i=1000, so the first file written is the oldest.
    std::snprintf(name, sizeof name, "20200101000000%03d-%08d.json", i % 1000, i);
    // The content is not a record; only the names matter for the size limit.
    std::ofstream(QueueDir() / name) << "{}";
  }
  const std::vector<std::string> before = JsonFiles(QueueDir());
  Games.SetDown(true);
  EXPECT_EQ(Report(GameRecord("newest")).Code, 202);
  const std::vector<std::string> after = JsonFiles(QueueDir());
  ASSERT_EQ(after.size(), 2000u);
  // The new record pushed the count past 2000, so the oldest name (before[0]) went and before[1]
  // now leads.
  EXPECT_EQ(after.front(), before[1]);
  EXPECT_TRUE(after.back().starts_with("20")) << after.back();
  EXPECT_EQ(StoredRecordOf(after.back()).GetObject("record")->GetString("match_id"), "newest");
}

TEST_F(GameRecordQueueTest, ARestartInTheMiddleOfTheQueueKeepsEveryUnsentRecordAndSendsNoneTwice) {
  Games.SetDown(true);
  for (int i = 0; i < 6; ++i) Report(GameRecord("r" + std::to_string(i)));
  Games.SetDown(false);
  // A 150 ms answer delay with a 10 ms cycle makes sure the relay is destroyed while the pass is
  // still partway through the six files.
  Games.SetDelayMs(150);
  Relay->SetCycleMs(10);
  Relay->Start();
  ASSERT_TRUE(Cloud.WaitForRequests(8, 10s, kGameRecordPath));  // 6 live attempts, then 2 of the pass
  Relay.reset();                                                // stops after the file it is uploading
  const size_t left = JsonFiles(QueueDir()).size();
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, 6u);

  Games.SetDelayMs(0);
  Relay = NewRelay();
  // A fresh relay counts the files already on disk; nothing is lost across the restart.
  EXPECT_EQ(Relay->QueueCount(), left);
  Relay->RunRecordQueuePass();
  EXPECT_EQ(Relay->QueueCount(), 0u);
  // Exactly one acceptance per record shows the second relay did not resend what the first had
  // already sent and deleted.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Games.AcceptedRecords("match_id", "r" + std::to_string(i)), 1u) << "r" << i;
}

TEST_F(GameRecordQueueTest, AQueueFileThatCannotBeWrittenIsNeverAnsweredAsQueued) {
  for (TFileCall call : {TFileCall::Open, TFileCall::Write, TFileCall::Sync, TFileCall::Rename}) {
    SCOPED_TRACE(FileCallName(call));
    TFaultFileSystem fs;
    Relay = NewRelay(fs);
    Games.SetDown(true);
    // Only the chosen file call fails. The report must throw rather than answer 202, and Entries
    // (which counts temporary files too) shows nothing was left behind.
    fs.FailAt(call);
    EXPECT_THROW(Report(GameRecord("lost?")), EOSError);
    EXPECT_EQ(Entries(QueueDir()), 0u);
    // The next record is written as usual.
    EXPECT_EQ(Report(GameRecord("kept")).Code, 202);
    EXPECT_EQ(Relay->QueueCount(), 1u);
    Relay.reset();
    // The queue folder is cleared so that the next call's check of an empty folder starts clean.
    std::filesystem::remove_all(QueueDir());
  }
}

TEST_F(GameRecordQueueTest, ARecordWhoseDeletionFailsStaysQueuedUntilItCanBeDeleted) {
  TFaultFileSystem fs;
  Relay = NewRelay(fs);
  Games.SetDown(true);
  Report(GameRecord("sticky"));
  Games.SetDown(false);
  fs.FailAt(TFileCall::Remove);
  // The upload succeeds but removing the file throws, so the record stays queued and is sent again
  // by the next pass.
  EXPECT_THROW(Relay->RunRecordQueuePass(), EOSError);
  EXPECT_EQ(Relay->QueueCount(), 1u);
  Relay->RunRecordQueuePass();
  EXPECT_EQ(Relay->QueueCount(), 0u);
  EXPECT_EQ(Games.AcceptedRecords("match_id", "sticky"), 2u);  // at least once, never lost
}

}  // namespace
