// Local observations and flush requests: their rules, the observation store on disk, and
// the relay's observation passes (full and per flushed member capture).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "gateway/games/uGameObservation.h"
#include "tests/gateway/games/GameTestSupport.h"
#include "tests/support/uFaultFileSystem.h"

using namespace std::chrono_literals;

namespace {

// Each row changes one member of a valid observation. Worked limits: an end 60 seconds ahead
// passes and 120 does not; a start exactly 3024000 seconds ago (35 days) passes and one second
// more fails. Process and session are case-insensitive, while capture_generation must be
// lowercase. The member hint must be a positive integer, and a start of "N.0" is refused even
// though its value is whole.
TEST(GameObservationRulesTest, AcceptsOnlyTheFixedShape) {
  const int64_t now = UnixNow();
  struct TRow {
    const char* Label;
    std::function<void(TJsonValue&)> Change;
    bool Valid;
  };
  const TRow rows[] = {
      {"as reported", [](TJsonValue&) {}, true},
      {"process in capitals", [](TJsonValue& r) { r.Set("local_process", TJsonValue::String("TSLGAME.EXE")); }, true},
      {"session GUID in capitals",
       [](TJsonValue& r) { r.Set("local_session", TJsonValue::String("0F8FAD5B-D9CB-469F-A165-70867728950E")); }, true},
      {"ended a minute ahead", [now](TJsonValue& r) { r.Set("local_ended_at", TJsonValue::Int(now + 60)); }, true},
      {"ended two minutes ahead", [now](TJsonValue& r) { r.Set("local_ended_at", TJsonValue::Int(now + 120)); }, false},
      {"started 35 days ago", [now](TJsonValue& r) { r.Set("local_started_at", TJsonValue::Int(now - 3024000)); },
       true},
      {"started over 35 days ago", [now](TJsonValue& r) { r.Set("local_started_at", TJsonValue::Int(now - 3024001)); },
       false},
      {"ended before it started", [now](TJsonValue& r) { r.Set("local_ended_at", TJsonValue::Int(now - 1801)); },
       false},
      {"other game's process", [](TJsonValue& r) { r.Set("local_process", TJsonValue::String("cs2.exe")); }, false},
      {"unknown game", [](TJsonValue& r) { r.Set("game", TJsonValue::String("game_xyz")); }, false},
      {"extra member", [](TJsonValue& r) { r.Add("note", TJsonValue::String("x")); }, false},
      {"member twice", [](TJsonValue& r) { r.Add("game", TJsonValue::String("game_pubg")); }, false},
      {"member time without seconds", [](TJsonValue& r) { r.Set("member_at", TJsonValue::String("2026-12-13 08:00")); },
       false},
      {"member time with a line break",
       [](TJsonValue& r) { r.Set("member_at", TJsonValue::String("2026-12-13 08:00:00\n")); }, false},
      {"capture generation in capitals",
       [](TJsonValue& r) { r.Set("capture_generation", TJsonValue::String(std::string(32, 'C'))); }, false},
      {"session without hyphens",
       [](TJsonValue& r) { r.Set("local_session", TJsonValue::String(std::string(36, 'a'))); }, false},
      {"member hint 0", [](TJsonValue& r) { r.Set("member_hint", TJsonValue::Int(0)); }, false},
      {"member hint as text", [](TJsonValue& r) { r.Set("member_hint", TJsonValue::String("9001")); }, false},
      {"start time with a fraction",
       [now](TJsonValue& r) { r.Set("local_started_at", TJsonValue::NumberText(std::to_string(now - 100) + ".0")); },
       false},
      {"missing process", [](TJsonValue& r) { r.Remove("local_process"); }, false},
  };
  // Each row starts from a fresh observation, so the rows' changes never combine.
  for (const TRow& row : rows) {
    TJsonValue record = Observation();
    row.Change(record);
    EXPECT_EQ(IsValidObservation(record, now), row.Valid) << row.Label;
  }
}

TEST(GameObservationRulesTest, FlushRequestsCarryOnlyTheMemberCapture) {
  // Any member added to or missing from a flush request makes it invalid.
  EXPECT_TRUE(IsValidObservationFlush(FlushRequest()));
  TJsonValue extra = FlushRequest();
  extra.Add("game", TJsonValue::String("game_pubg"));
  EXPECT_FALSE(IsValidObservationFlush(extra));
  TJsonValue missing = FlushRequest();
  missing.Remove("capture_generation");
  EXPECT_FALSE(IsValidObservationFlush(missing));
}

class GameObservationTest : public GameRelayFixture {
 protected:
  // Each test starts with a fresh relay; some replace it with one built on a fault file system or
  // on a filled directory.
  void SetUp() override { Relay = NewRelay(); }

  std::string OnlyStoredFile() const {
    const std::vector<std::string> files = JsonFiles(ObservationDir());
    // Yields an empty string unless exactly one JSON file is stored. A stray second file therefore
    // also fails the comparisons.
    return files.size() == 1 ? Dir.Read("queue/games/observations/" + files[0]) : std::string();
  }
};

TEST_F(GameObservationTest, ObservationsAreStoredAndInvalidOnesRefused) {
  const TGameRelayAnswer stored = Report(Observation());
  EXPECT_EQ(stored.Code, 202);
  EXPECT_EQ(stored.Text, kObservationQueuedBody);
  EXPECT_EQ(Relay->ObservationCount(), 1u);
  EXPECT_EQ(Cloud.RequestCount(), 0u);  // stored first, uploaded later

  TJsonValue ahead = Observation();
  ahead.Set("local_ended_at", TJsonValue::Int(UnixNow() + 120));
  const TGameRelayAnswer refused = Report(ahead);
  EXPECT_EQ(refused.Code, 422);
  EXPECT_EQ(refused.Text, kObservationInvalidBody);

  // A flush missing its member hint gets its own invalid body, and the stored count stays at 1.
  TJsonValue badFlush = FlushRequest();
  badFlush.Remove("member_hint");
  const TGameRelayAnswer flushRefused = Report(badFlush);
  EXPECT_EQ(flushRefused.Code, 422);
  EXPECT_EQ(flushRefused.Text, kObservationFlushInvalidBody);
  EXPECT_EQ(Relay->ObservationCount(), 1u);
}

TEST_F(GameObservationTest, AStoredObservationIsReplacedOnlyByOneThatEndedLater) {
  TManualClock clock;
  // The rewrite checks below compare later reports against this observation's end.
  const TJsonValue stored = Observation(9001, 30);
  const int64_t ended = stored.GetInt64("local_ended_at").value_or(0);
  auto endingAt = [&](int64_t at) {
    TJsonValue record = stored;
    record.Set("local_ended_at", TJsonValue::Int(at));
    return record;
  };
  ASSERT_EQ(Report(stored).Code, 202);
  const std::string first = OnlyStoredFile();
  ASSERT_FALSE(first.empty());

  clock.Advance(std::chrono::seconds(5));  // a rewrite would carry a new "queued_at"
  // A report ending earlier still answers 202 but leaves the stored file byte for byte the same.
  EXPECT_EQ(Report(endingAt(ended - 10)).Code, 202);
  EXPECT_EQ(OnlyStoredFile(), first) << "an earlier end";
  EXPECT_EQ(Report(endingAt(ended)).Code, 202);
  EXPECT_EQ(OnlyStoredFile(), first) << "the same end";

  EXPECT_EQ(Report(endingAt(ended + 1)).Code, 202);
  const std::string later = OnlyStoredFile();
  EXPECT_NE(later, first);
  TJsonParseOptions options;
  options.AllowByteOrderMark = true;
  // The stored file is parsed with a byte order mark allowed.
  EXPECT_EQ(ParseJson(later, options).GetObject("record")->GetInt64("local_ended_at"), ended + 1);
  // With the manual clock, the rewrite's queued_at equals the advanced time.
  EXPECT_EQ(ParseJson(later, options).GetInt64("queued_at"), UnixNow());
  EXPECT_EQ(Relay->ObservationCount(), 1u);
  EXPECT_EQ(Entries(ObservationDir()), 1u);  // no temporary file left beside it
}

TEST_F(GameObservationTest, AFailedRewriteLeavesTheStoredObservationWhole) {
  TFaultFileSystem fs;
  Relay = NewRelay(fs);
  ASSERT_EQ(Report(Observation(9001, 30)).Code, 202);
  const std::string first = OnlyStoredFile();
  // Each file step fails in turn. Every report has a later end (10 seconds ago against 30), so
  // each one attempts a rewrite. The EOSError must reach the caller with the old file unchanged
  // and no extra entry left.
  for (TFileCall call : {TFileCall::Open, TFileCall::Write, TFileCall::Sync, TFileCall::Rename}) {
    fs.FailAt(call);
    EXPECT_THROW(Report(Observation(9001, 10)), EOSError) << FileCallName(call);
    EXPECT_EQ(OnlyStoredFile(), first) << FileCallName(call);
    EXPECT_EQ(Entries(ObservationDir()), 1u) << FileCallName(call);
  }
}

TEST_F(GameObservationTest, TheStoreTakesNoNewSessionBeyondTwoThousandFiles) {
  std::filesystem::create_directories(ObservationDir());
  // 2000 placeholder files are written before the relay is built, and the relay counts them at
  // construction.
  for (int i = 0; i < 2000; ++i) std::ofstream(ObservationDir() / (std::to_string(i) + ".json")) << "{}";
  Relay = NewRelay();
  EXPECT_EQ(Relay->ObservationCount(), 2000u);
  // With 2000 files stored, a new session is refused with 503 and no file is added.
  const TGameRelayAnswer full = Report(Observation());
  EXPECT_EQ(full.Code, 503);
  EXPECT_EQ(full.Text, kObservationCacheFullBody);
  EXPECT_EQ(JsonFiles(ObservationDir()).size(), 2000u);
}

TEST_F(GameObservationTest, APassKeepsWhatTheCloudDidNotDefinitelyTakeAndDeletesTheRest) {
  struct TRow {
    const char* Label;
    TMockAnswer Answer;
    bool Kept;
  };
  // A file is deleted only after a 200 with "observation_stored" and a nonzero id (1e3 counts), or
  // after a 422. Any other answer keeps it for a later pass.
  const TRow rows[] = {
      {"stored", {200, R"({"ok":true,"capture_status":"observation_stored","observation_id":7})"}, false},
      {"stored with a large id",
       {200, R"({"ok":true,"capture_status":"observation_stored","observation_id":1e3})"},
       false},
      {"200 without a stored status", {200, R"({"ok":true,"capture_status":"pending","observation_id":7})"}, true},
      {"200 with id 0", {200, R"({"ok":true,"capture_status":"observation_stored","observation_id":0})"}, true},
      {"refused for good", {422, R"({"ok":false})"}, false},
      {"overloaded", {429, R"({"ok":false})"}, true},
      {"signature refused", {401, R"({"ok":false})"}, true},
      {"server error", {502, "<html>bad gateway</html>"}, true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    ASSERT_EQ(Report(Observation()).Code, 202);
    Cloud.QueueAnswer(kGameRecordPath, row.Answer);
    Relay->RunObservationPass(nullptr);
    EXPECT_EQ(JsonFiles(ObservationDir()).size(), row.Kept ? 1u : 0u);
    EXPECT_EQ(Relay->ObservationCount(), row.Kept ? 1u : 0u);
    // The directory is cleared so that each row starts from a single stored observation.
    std::filesystem::remove_all(ObservationDir());
  }
}

TEST_F(GameObservationTest, AnObservationRewrittenDuringItsUploadSurvivesTheUpload) {
  ASSERT_EQ(Report(Observation(9001, 30)).Code, 202);
  // The handler runs while the upload is in flight. It reports a later end for the same session,
  // which rewrites the file the pass is uploading.
  Cloud.SetHandler(kGameRecordPath, [this](const TMockRequest&) {
    EXPECT_EQ(Report(Observation(9001, 5)).Code, 202);  // the seat reports a later end meanwhile
    return TMockAnswer{200, R"({"ok":true,"capture_status":"observation_stored","observation_id":3})"};
  });
  // Even though the cloud stored the upload, the rewritten file must survive the pass.
  Relay->RunObservationPass(nullptr);
  TJsonParseOptions options;
  options.AllowByteOrderMark = true;
  const std::string left = OnlyStoredFile();
  ASSERT_FALSE(left.empty());
  // The later report's end was computed a moment ago: a second may have begun since.
  EXPECT_NEAR(ParseJson(left, options).GetObject("record")->GetInt64("local_ended_at").value_or(0), UnixNow() - 5, 1);
  EXPECT_EQ(Relay->ObservationCount(), 1u);
}

TEST_F(GameObservationTest, APassDropsStoredObservationsThatNoLongerPassTheRules) {
  TManualClock clock;
  ASSERT_EQ(Report(Observation()).Code, 202);
  // 36 days puts the stored start past the 35-day limit. The pass deletes the file without
  // uploading it.
  clock.Advance(std::chrono::hours(24 * 36));
  Relay->RunObservationPass(nullptr);
  EXPECT_EQ(Cloud.RequestCount(), 0u);
  EXPECT_TRUE(JsonFiles(ObservationDir()).empty());
}

TEST_F(GameObservationTest, FlushRequestsOfOneMemberRunOnePriorityPassPerTenSeconds) {
  TManualClock clock;
  Relay = NewRelay();
  ASSERT_EQ(Report(Observation(9001)).Code, 202);
  // A second member's observation is stored too, so the test can show the flushed pass uploads
  // only member 9001.
  ASSERT_EQ(Report(Observation(4242, 30, "1f8fad5b-d9cb-469f-a165-70867728950e")).Code, 202);
  Games.SetDown(true);  // uploads fail, so the files stay and every pass shows as a request
  Relay->Start();

  auto flush = [this] {
    const TGameRelayAnswer answer = Report(FlushRequest(9001));
    EXPECT_EQ(answer.Code, 202);
    EXPECT_EQ(answer.Text, kObservationFlushQueuedBody);
  };
  flush();
  ASSERT_TRUE(Cloud.WaitForRequests(1, 10s, kGameRecordPath));
  // Repeated flushes inside 10 seconds (immediately, then at 9999 ms) start no new pass. Only the
  // flush at 10000 ms does, giving two uploads in all.
  flush();
  clock.Advance(9999ms);
  flush();
  clock.Advance(1ms);
  flush();
  ASSERT_TRUE(Cloud.WaitForRequests(2, 10s, kGameRecordPath));
  Relay->Shutdown();
  const std::vector<TMockRequest> sent = Cloud.RequestsTo(kGameRecordPath);
  ASSERT_EQ(sent.size(), 2u);
  // Only the flushed member's observation was uploaded.
  for (const TMockRequest& request : sent)
    EXPECT_EQ(ParseJson(request.Body).GetObject("record")->GetInt64("member_hint"), 9001);
  // The relay is shut down, then destroyed, before the fixture tears down.
  Relay.reset();
}

}  // namespace
