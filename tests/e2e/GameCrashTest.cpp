// The game relay of a real gateway process killed with SIGKILL: while it uploads stored
// observations on a seat's flush request (again and again), and while seats' records are
// being queued with the cloud down. The mock cloud counts what it received.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/e2e/ChildProcess.h"
#include "tests/support/uFreePort.h"
#include "tests/support/uLanClient.h"
#include "tests/support/uMockCloud.h"
#include "tests/support/uMockGameCloud.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The only path under which the mock game cloud's accepted records are counted, both in the waits
// and in AcceptedSessions.
constexpr const char* kRecordPath = "/shop/pc/game-record";
constexpr int kObservations = 24;  // with the flush, within the 30 records a seat may send per minute
// Number of kill-and-restart rounds in the first test, and also the bound on repeated uploads, one
// per interrupted upload.
constexpr int kKills = 3;

// The mock cloud on the address built into the test gateway; another test may hold the
// port for a while.
std::unique_ptr<TMockCloud> BindTestCloud() {
  const std::string root = ORVANE_TEST_CLOUD_ROOT;
  // The port is the text after the last colon of the built-in cloud root; a root ending in ":9000"
  // gives 9000.
  const uint16_t port = static_cast<uint16_t>(std::stoi(root.substr(root.rfind(':') + 1)));
  // Any std::exception from the TMockCloud constructor counts as a failed attempt; 300 attempts
  // 200 ms apart wait about 60 s for the port to come free.
  for (int attempt = 0; attempt < 300; ++attempt) {
    try {
      return std::make_unique<TMockCloud>(port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(200ms);
    }
  }
  // Nullptr once every attempt failed; each test asserts on it before going on.
  return nullptr;
}

// Reads the whole file as binary; a file that cannot be opened yields an empty string.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Session ids differ only in a zero-padded 12-digit counter, so i = 7 ends in "-000000000007".
// AcceptedSessions keys on this, which keeps each observation's uploads apart.
std::string Session(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "0f8fad5b-d9cb-469f-a165-%012d", i);
  return text;
}

// Its times are relative to now: started 600 s ago and ended 5 s ago, so every observation
// describes a finished session.
TJsonValue Observation(int i) {
  const int64_t now = UnixNow();
  TJsonValue record = TJsonValue::Object();
  record.Add("kind", TJsonValue::String("local_observation"));
  record.Add("game", TJsonValue::String("game_csgo"));
  record.Add("member_hint", TJsonValue::Int(77));
  record.Add("member_at", TJsonValue::String("2026-12-13 08:00:00"));
  record.Add("capture_generation", TJsonValue::String(std::string(32, 'e')));
  record.Add("local_session", TJsonValue::String(Session(i)));
  record.Add("local_started_at", TJsonValue::Int(now - 600));
  record.Add("local_ended_at", TJsonValue::Int(now - 5));
  record.Add("local_process", TJsonValue::String("cs2.exe"));
  return record;
}

// It carries the same member_hint, member_at and capture_generation as every Observation; posting
// it makes the gateway upload the stored observations.
TJsonValue Flush() {
  TJsonValue record = TJsonValue::Object();
  record.Add("kind", TJsonValue::String("local_observation_flush"));
  record.Add("member_hint", TJsonValue::Int(77));
  record.Add("member_at", TJsonValue::String("2026-12-13 08:00:00"));
  record.Add("capture_generation", TJsonValue::String(std::string(32, 'e')));
  return record;
}

// Every report carries the same computer, ip and mac, so all of them count against one seat's
// per-minute limit.
TJsonValue SeatBody(TJsonValue record) {
  TJsonValue members = TJsonValue::Object();
  members.Add("computer", TJsonValue::String("SEAT-01"));
  members.Add("ip", TJsonValue::String("127.0.0.1"));
  members.Add("mac", TJsonValue::String("00AABBCCDD01"));
  members.Add("record", std::move(record));
  return members;
}

// A gateway process of a program directory, restarted at will.
class TGameGateway {
 public:
  // FPort is declared before FProgram, so it is set first and the program directory writes the
  // real port into Orvane.ini. Swapping the declarations would build the directory with an unset
  // port.
  TGameGateway() : FPort(FreeLoopbackPort()), FProgram(FPort) {}
  bool Start() {
    // Replacing FProcess destroys the previous TChild; one that Kill or Stop already reaped is not
    // killed a second time.
    FProcess = FProgram.Start({"-run"}, ChildEnvironment());
    return FProcess->Started() && WaitUntil([&] { return TLanClient(FPort).Get("/__orvane/health").Status == 200; });
  }
  void Kill() {
    // WaitExit reaps the process and records its exit, so the TChild destructor does not signal it
    // again.
    FProcess->Signal(SIGKILL);
    FProcess->WaitExit();
  }
  void Stop() {
    FProcess->Signal(SIGINT);
    FProcess->WaitExit();
  }
  // Orvane.ini is read anew on each call because the gateway adds its generated keys on start; a
  // missing key gives "".
  std::string Ini(const std::string& key) const { return IniValue(FProgram.Read("Orvane.ini"), key).value_or(""); }
  TLanAnswer Report(const TJsonValue& record) const {
    // Before the first Start, GatewayAccessKey is not yet in the ini, so a report would carry an
    // empty key.
    return TLanClient(FPort).Send(SeatPost("/gameRecord", Ini("GatewayAccessKey"), SeatBody(record)));
  }
  fs::path QueueDir() const { return FProgram.Dir() / "queue" / "games"; }
  // Names of the files in a folder (leftovers of publications included).
  static std::vector<std::string> Files(const fs::path& folder) {
    std::vector<std::string> names;
    // A missing folder gives an empty list, so waiting for an empty queue also ends if the folder
    // itself is gone.
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    return names;
  }

 private:
  uint16_t FPort;
  TProgramDir FProgram;
  std::unique_ptr<TChild> FProcess;
};

// Counts accepted uploads per local_session; a record without one counts under "".
std::map<std::string, int> AcceptedSessions(const TMockGameCloud& games) {
  std::map<std::string, int> sessions;
  for (const TJsonValue& envelope : games.Accepted(kRecordPath))
    ++sessions[envelope.GetObject("record")->GetString("local_session").value_or("")];
  return sessions;
}

TEST(GameCrashTest, ObservationsFlushedAcrossKillsAreAllUploadedAndOnlyTheOneInFlightCanRepeat) {
  std::unique_ptr<TMockCloud> cloud = BindTestCloud();
  ASSERT_TRUE(cloud);
  TGameGateway gateway;
  // The secret can be read before Start because TProgramDir wrote it when it was built.
  TMockGameCloud games(*cloud, gateway.Ini("BackendClientSecret"));
  ASSERT_TRUE(gateway.Start());
  for (int i = 0; i < kObservations; ++i) ASSERT_EQ(gateway.Report(Observation(i)).Status, 202) << i;
  ASSERT_EQ(TGameGateway::Files(gateway.QueueDir() / "observations").size(), size_t{kObservations});

  // A 40 ms delay per upload keeps each flush running long enough for the kill to land in the
  // middle of an upload.
  games.SetDelayMs(40);
  for (int kill = 0; kill < kKills; ++kill) {
    const size_t before = games.AcceptedCount(kRecordPath);
    ASSERT_EQ(gateway.Report(Flush()).Status, 202);
    // Requiring 4 more accepted uploads each round means the kills come at different points of the
    // queue, at least 12 uploads in by the last kill.
    ASSERT_TRUE(WaitUntil([&] { return games.AcceptedCount(kRecordPath) >= before + 4; })) << "kill " << kill;
    gateway.Kill();
    ASSERT_TRUE(gateway.Start()) << "restart " << kill;
  }
  ASSERT_EQ(gateway.Report(Flush()).Status, 202);
  ASSERT_TRUE(WaitUntil([&] { return TGameGateway::Files(gateway.QueueDir() / "observations").empty(); }, 60s))
      << TGameGateway::Files(gateway.QueueDir() / "observations").size() << " left";
  // Both are stopped before counting, so no upload arrives while the counts are read.
  gateway.Stop();
  cloud->Stop();

  const std::map<std::string, int> sessions = AcceptedSessions(games);
  EXPECT_EQ(sessions.size(), size_t{kObservations});
  int repeats = 0;
  // Counts of {2, 1, 1, ...} give one repeat; a session the cloud accepted three times counts two.
  for (const auto& [session, count] : sessions) repeats += count - 1;
  EXPECT_LE(repeats, kKills);  // at most the upload each kill interrupted
}

TEST(GameCrashTest, EveryRecordAnsweredAsQueuedIsOnDiskAfterAKill) {
  std::unique_ptr<TMockCloud> cloud = BindTestCloud();
  ASSERT_TRUE(cloud);
  TGameGateway gateway;
  TMockGameCloud games(*cloud, gateway.Ini("BackendClientSecret"));
  // With the cloud down, every record the gateway accepts stays in the queue.
  games.SetDown(true);
  ASSERT_TRUE(gateway.Start());

  std::mutex lock;
  std::set<std::string> queued;
  std::atomic<bool> stop{false};
  std::vector<std::thread> seats;
  for (int seat = 0; seat < 3; ++seat)
    seats.emplace_back([&, seat] {
      // Match ids are unique per seat and round, such as "s2-15"; only those answered 202 are
      // recorded, under the lock.
      for (int i = 0; !stop; ++i) {
        const std::string match = "s" + std::to_string(seat) + "-" + std::to_string(i);
        TJsonValue record = TJsonValue::Object();
        record.Add("game", TJsonValue::String("game_lol"));
        record.Add("match_id", TJsonValue::String(match));
        const TLanAnswer answer = gateway.Report(record);
        if (answer.Status == 202) {
          std::lock_guard guard(lock);
          queued.insert(match);
        }
        // A 429 or no answer at all, for example while the gateway is being killed, backs off for
        // 20 ms.
        if (answer.Status == 429 || !answer.Answered) std::this_thread::sleep_for(20ms);
      }
    });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard guard(lock);
    return queued.size() >= 20;
  }));
  // The kill comes while the seats are still posting, so it can interrupt a write; the threads
  // stop only afterwards.
  gateway.Kill();
  stop = true;
  for (std::thread& seat : seats) seat.join();

  std::set<std::string> onDisk;
  TJsonParseOptions options;
  options.AllowByteOrderMark = true;
  // Names not ending in ".json" are leftovers of interrupted writes and are skipped. The disk may
  // hold records whose answer never arrived, so only queued being a subset of onDisk is checked.
  for (const std::string& name : TGameGateway::Files(gateway.QueueDir())) {
    if (!name.ends_with(".json")) continue;
    const TJsonValue stored = ParseJson(ReadText(gateway.QueueDir() / name), options);
    onDisk.insert(stored.GetObject("record")->GetString("match_id").value_or(""));
  }
  for (const std::string& match : queued) EXPECT_TRUE(onDisk.contains(match)) << match;

  // A restart clears what interrupted writes left behind.
  ASSERT_TRUE(gateway.Start());
  // After a restart and an orderly stop, no leftover names may remain in the queue.
  gateway.Stop();
  for (const std::string& name : TGameGateway::Files(gateway.QueueDir())) EXPECT_TRUE(name.ends_with(".json")) << name;
}

}  // namespace
