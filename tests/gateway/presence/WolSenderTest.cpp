// Wake-on-LAN: packets, targets, once-only ids (also across restarts) with an injected
// send function, and one real packet across a veth pair between two test namespaces.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "gateway/presence/uWolSender.h"
#include "platform/uFiles.h"
#include "tests/support/uNetNamespace.h"
#include "tests/support/uTempDir.h"

namespace {

// Fixed Unix time the manual clock is set to. Stored expiries are kNow plus 86400 seconds, one
// day.
constexpr int64_t kNow = 1700000000;

// Lower-case hex of raw bytes, for comparing packets.
std::string Hex(const std::string& bytes) { return HexLower(bytes.data(), bytes.size()); }

TJsonValue Commands(const std::string& json) { return ParseJson(json); }

// The computer name is padded with spaces, so the PC-n names in expected logs show that the sender
// trims it. An empty ip leaves out the machine-network target.
std::string Command(int64_t id, const std::string& mac, const std::string& ip = "") {
  return "{\"id\":" + std::to_string(id) + ",\"computer\":\" PC-" + std::to_string(id) + " \",\"mac\":\"" + mac +
         "\",\"ip\":\"" + ip + "\"}";
}

// Records every send and every log line; the send result is chosen by the test.
struct TRecorder {
  // Sends and log lines arrive from the sender's own thread, so every access takes this lock.
  std::mutex Lock;
  std::vector<std::string> Sends;  // "target packet-hex"
  std::vector<std::string> Lines;  // "event|computer|detail"
  bool SendResult = true;
  // The send is recorded before it throws, so a raising send still appears in Sends.
  bool SendThrows = false;

  TWolSendFunc SendFunc() {
    return [this](const std::string& target, const std::string& packet) {
      std::lock_guard lock(Lock);
      Sends.push_back(target + " " + Hex(packet));
      if (SendThrows) throw std::runtime_error("socket gone");
      return SendResult;
    };
  }
  TWolLog LogFunc() {
    return [this](const std::string& event, const std::string& computer, const std::string& detail) {
      std::lock_guard lock(Lock);
      Lines.push_back(event + "|" + computer + "|" + detail);
    };
  }
  // Copies under the lock, so a test can read while the sender's thread may still be running.
  std::vector<std::string> SendsCopy() {
    std::lock_guard lock(Lock);
    return Sends;
  }
  std::vector<std::string> LinesCopy() {
    std::lock_guard lock(Lock);
    return Lines;
  }
};

class WolSenderTest : public testing::Test {
 protected:
  // Every test starts with the wall clock at kNow.
  WolSenderTest() { Clock.SetUnix(kNow); }

  std::unique_ptr<TWolSender> NewSender() {
    auto sender = std::make_unique<TWolSender>(StateFile(), Recorder.LogFunc());
    sender->SetSendFunc(Recorder.SendFunc());
    sender->SetGapMs(0);
    sender->SetLocalNetwork("192.168.1.10", "255.255.255.0");
    return sender;
  }
  std::filesystem::path StateFile() const { return Dir / "state" / "wol-sent.json"; }

  TManualClock Clock{1000, std::chrono::system_clock::time_point{}};
  TTempDir Dir;
  TRecorder Recorder;
};

// Mixed case with dashes; kMacBytesHex is the same six bytes as lower-case hex.
const std::string kMac = "00-1A-2b-3C-4D-5E";
const std::string kMacBytesHex = "001a2b3c4d5e";

}  // namespace

// Six 0xFF bytes, then sixteen copies of the six-byte MAC: 6 + 16 × 6 = 102 bytes.
TEST(WolPacket, SixFfThenTheMacSixteenTimes) {
  const std::optional<std::string> mac = ParseWolMac(kMac);
  ASSERT_TRUE(mac);
  const std::string packet = BuildMagicPacket(*mac);
  ASSERT_EQ(packet.size(), 102u);
  std::string expected = "ffffffffffff";
  for (int i = 0; i < 16; ++i) expected += kMacBytesHex;
  EXPECT_EQ(Hex(packet), expected);
}

// Dash, colon, space or no separator all read as the same six bytes. Dotted groups, five or seven
// bytes, a non-hex digit and empty text are refused.
TEST(WolPacket, MacSpellings) {
  const struct {
    const char* Text;
    bool Valid;
  } cases[] = {
      {"00-1A-2b-3C-4D-5E", true},     {"00:1a:2b:3c:4d:5e", true},  {"001A2B3C4D5E", true},
      {"00 1A 2B 3C 4D 5E", true},     {"001A.2B3C.4D5E", false},    {"00-1A-2B-3C-4D", false},
      {"00-1A-2B-3C-4D-5E-6F", false}, {"00-1A-2B-3C-4D-5G", false}, {"", false},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> mac = ParseWolMac(c.Text);
    EXPECT_EQ(mac.has_value(), c.Valid) << c.Text;
    if (mac) {
      EXPECT_EQ(Hex(*mac), kMacBytesHex) << c.Text;
    }
  }
}

TEST(WolPacket, TargetsInOrderWithoutDuplicates) {
  using TList = std::vector<std::string>;
  const struct {
    const char *Ip, *Mask, *Machine;
    TList Expected;
  } cases[] = {
      {"192.168.1.10", "255.255.255.0", "192.168.7.23", {"255.255.255.255", "192.168.1.255", "192.168.7.255"}},
      {"192.168.1.10", "255.255.255.255", "192.168.7.23", {"255.255.255.255", "192.168.7.255"}},
      {"192.168.1.10", "255.255.255.254", "", {"255.255.255.255"}},
      {"192.168.1.10", "0.0.0.0", "", {"255.255.255.255"}},
      {"192.168.1.10", "255.255.255.0", "192.168.1.50", {"255.255.255.255", "192.168.1.255"}},
      {"10.1.2.3", "255.255.0.0", "010.001.009.007", {"255.255.255.255", "10.1.255.255", "10.1.9.255"}},
      {" 10.1.2.3 ", "255.255.252.0", " 172.16.5.9 ", {"255.255.255.255", "10.1.3.255", "172.16.5.255"}},
      {"", "", "127.0.0.5", {"255.255.255.255"}},
      {"192.168.1.10", "", "0.0.0.0", {"255.255.255.255"}},
      {"192.168.1", "255.255.255.0", "256.1.1.1", {"255.255.255.255"}},
      {"192.168.1.10", "255.255.255.0", "1.2.3.4.5", {"255.255.255.255", "192.168.1.255"}},
      {"192.168.1.10", "255.255.255.0", "1.2.3.0004", {"255.255.255.255", "192.168.1.255"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WolTargets(c.Ip, c.Mask, c.Machine), c.Expected) << c.Ip << " / " << c.Mask << " / " << c.Machine;
}

// Handle returns how many commands it took and sends on another thread, so the test waits for
// idle. Three rounds go to the three targets in turn, nine sends in all, summed up in one WOL_SENT
// line.
TEST_F(WolSenderTest, SendsEveryRoundToEveryTargetAndLogsTheCount) {
  auto sender = NewSender();
  EXPECT_EQ(sender->Handle(Commands("[" + Command(42, kMac, "192.168.7.23") + "]")), 1);
  ASSERT_TRUE(sender->WaitIdle(5000));

  std::string packetHex = "ffffffffffff";
  for (int i = 0; i < 16; ++i) packetHex += kMacBytesHex;
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round)
    for (const char* target : {"255.255.255.255", "192.168.1.255", "192.168.7.255"})
      expected.push_back(std::string(target) + " " + packetHex);
  EXPECT_EQ(Recorder.SendsCopy(), expected);
  EXPECT_EQ(Recorder.LinesCopy(),
            std::vector<std::string>{"WOL_SENT|PC-42|mac=" + kMac +
                                     " targets=255.255.255.255,192.168.1.255,192.168.7.255 rounds=3 sent=9/9"});
  EXPECT_TRUE(sender->WasSent(42));
}

// An id is taken once: a repeat in the same array and the string "7" both count as 7 again. The
// state file holds a byte-order mark and the id's expiry one day after kNow. A restart 23 hours
// later still refuses the id; at exactly 24 hours the entry has expired and the id is taken again.
TEST_F(WolSenderTest, AnIdIsSentOnceAcrossCallsAndRestarts) {
  {
    auto sender = NewSender();
    EXPECT_EQ(sender->Handle(Commands("[" + Command(7, kMac) + "]")), 1);
    EXPECT_EQ(sender->Handle(Commands("[" + Command(7, kMac) + ",{\"id\":\"7\",\"mac\":\"" + kMac + "\"}]")), 0);
    ASSERT_TRUE(sender->WaitIdle(5000));
  }
  // The sender was destroyed at the closing brace, so no send can arrive after this count.
  const size_t sends = Recorder.SendsCopy().size();
  EXPECT_EQ(ReadWholeFile(StateFile()), "\xEF\xBB\xBF{\"7\":" + std::to_string(kNow + 86400) + "}");

  Clock.Advance(std::chrono::hours(23));
  {
    auto restarted = NewSender();
    EXPECT_TRUE(restarted->WasSent(7));
    EXPECT_EQ(restarted->Handle(Commands("[" + Command(7, kMac) + "]")), 0);
  }
  EXPECT_EQ(Recorder.SendsCopy().size(), sends);

  Clock.Advance(std::chrono::hours(1));  // 24 h after the first handling
  auto dayLater = NewSender();
  EXPECT_FALSE(dayLater->WasSent(7));
  EXPECT_EQ(dayLater->Handle(Commands("[" + Command(7, kMac) + "]")), 1);
  ASSERT_TRUE(dayLater->WaitIdle(5000));
}

// A bad MAC produces no send, and Handle returns 0 for it, yet the id is still marked, so the
// second call neither retries nor logs again.
TEST_F(WolSenderTest, DottedMacIsLoggedOnceAndNeverSent) {
  auto sender = NewSender();
  const TJsonValue commands = Commands("[" + Command(9, "001A.2B3C.4D5E") + "]");
  EXPECT_EQ(sender->Handle(commands), 0);
  EXPECT_EQ(sender->Handle(commands), 0);
  EXPECT_TRUE(sender->WasSent(9));
  EXPECT_TRUE(Recorder.SendsCopy().empty());
  EXPECT_EQ(Recorder.LinesCopy(), std::vector<std::string>{"WOL_FAILED|PC-9|id=9 网卡地址格式不对"});
}

// Only the first fifty entries of one array are read; one round keeps the fifty commands' sends
// short.
TEST_F(WolSenderTest, OnlyTheFirstFiftyCommandsCount) {
  auto sender = NewSender();
  std::string array = "[";
  for (int id = 1; id <= 51; ++id) array += (id > 1 ? "," : "") + Command(id, kMac);
  array += "]";
  sender->SetRounds(1);
  EXPECT_EQ(sender->Handle(Commands(array)), 50);
  ASSERT_TRUE(sender->WaitIdle(5000));
  EXPECT_TRUE(sender->WasSent(50));
  EXPECT_FALSE(sender->WasSent(51));
}

// Each entry lacks a positive whole-number id: non-objects, a missing id, zero, negative,
// fractional, non-numeric text and a boolean. A top-level object is not read as a list, even when
// it holds a valid command. None of these logs anything or writes the state file, while a numeric
// string id is accepted.
TEST_F(WolSenderTest, MalformedCommandsAreSkippedSilently) {
  auto sender = NewSender();
  const std::string mac = "\"mac\":\"" + kMac + "\"";
  EXPECT_EQ(
      sender->Handle(Commands("[1,\"x\",null,{" + mac + "},{\"id\":0," + mac + "},{\"id\":-3," + mac +
                              "},{\"id\":1.5," + mac + "},{\"id\":\"abc\"," + mac + "},{\"id\":true," + mac + "}]")),
      0);
  EXPECT_EQ(sender->Handle(Commands("{\"id\":5}")), 0);
  EXPECT_EQ(sender->Handle(Commands("{\"0\":" + Command(5, kMac) + "}")), 0);
  EXPECT_TRUE(Recorder.LinesCopy().empty());
  EXPECT_FALSE(ReadWholeFile(StateFile()).has_value());
  EXPECT_EQ(sender->Handle(Commands("[{\"id\":\"12\"," + mac + "}]")), 1) << "a numeric string id counts";
  ASSERT_TRUE(sender->WaitIdle(5000));
}

// Zero rounds count as one, so each command sends once to its two targets, four sends in all. A
// false result and a throw both end in one failure line per command.
TEST_F(WolSenderTest, FailedOrRaisingSendsEndInOneFailureLine) {
  Recorder.SendResult = false;
  auto sender = NewSender();
  sender->SetRounds(0);  // counts as one round
  sender->Handle(Commands("[" + Command(3, kMac) + "]"));
  ASSERT_TRUE(sender->WaitIdle(5000));
  Recorder.SendThrows = true;
  sender->Handle(Commands("[" + Command(4, kMac) + "]"));
  ASSERT_TRUE(sender->WaitIdle(5000));

  EXPECT_EQ(Recorder.SendsCopy().size(), 4u);
  EXPECT_EQ(
      Recorder.LinesCopy(),
      (std::vector<std::string>{"WOL_FAILED|PC-3|mac=" + kMac + " targets=255.255.255.255,192.168.1.255 发送失败",
                                "WOL_FAILED|PC-4|mac=" + kMac + " targets=255.255.255.255,192.168.1.255 发送失败"}));
}

// The file mixes one valid id (1), one expiring exactly now (2), a non-numeric key, a negative
// key, a string expiry (5), a huge fractional one (6) and 5000 valid ids. With id 1 included, 4096
// entries fill the table, so the valid run stops at 100 + 4094. A full table refuses id 9000
// without marking it. After 60 s those entries expire, 9000 fits, and the rewritten file holds
// only it.
TEST_F(WolSenderTest, StateFileLoadKeepsOnlyValidUnexpiredIdsUpToTheCap) {
  std::string file = "\xEF\xBB\xBF{\"1\":" + std::to_string(kNow + 10) + ",\"2\":" + std::to_string(kNow) +
                     ",\"x\":" + std::to_string(kNow + 10) + ",\"-4\":" + std::to_string(kNow + 10) + ",\"5\":\"" +
                     std::to_string(kNow + 10) + "\",\"6\":1.5e12";
  for (int id = 100; id < 100 + 5000; ++id) file += ",\"" + std::to_string(id) + "\":" + std::to_string(kNow + 60);
  Dir.Write("state/wol-sent.json", file + "}");

  auto sender = NewSender();
  EXPECT_TRUE(sender->WasSent(1));
  for (int64_t id : {2, 5, 6}) EXPECT_FALSE(sender->WasSent(id)) << id;
  EXPECT_TRUE(sender->WasSent(100 + 4094));
  EXPECT_FALSE(sender->WasSent(100 + 4095)) << "at most 4096 ids are held";

  EXPECT_EQ(sender->Handle(Commands("[" + Command(9000, kMac) + "]")), 0) << "a full table takes nothing new";
  EXPECT_FALSE(sender->WasSent(9000));
  Clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(sender->Handle(Commands("[" + Command(9000, kMac) + "]")), 1) << "expired ids make room";
  ASSERT_TRUE(sender->WaitIdle(5000));
  EXPECT_FALSE(sender->WasSent(100));
  EXPECT_EQ(ReadWholeFile(StateFile()), "\xEF\xBB\xBF{\"9000\":" + std::to_string(kNow + 60 + 86400) + "}");
}

// The state file is an array and is ignored, the log throws on every line, and the state path
// becomes a directory. Even so, the command is taken and sent: three default rounds to the single
// limited-broadcast target, since no local network is set.
TEST_F(WolSenderTest, BrokenStateFilesAndRaisingLogsDoNotStopSending) {
  Dir.Write("state/wol-sent.json", "[1,2,3]");
  TWolSender sender(StateFile(), [](const std::string&, const std::string&, const std::string&) {
    throw std::runtime_error("log down");
  });
  sender.SetSendFunc(Recorder.SendFunc());
  sender.SetGapMs(0);
  std::filesystem::remove(StateFile());
  std::filesystem::create_directory(StateFile());  // the state file cannot be replaced now
  EXPECT_EQ(sender.Handle(Commands("[" + Command(5, kMac) + "]")), 1);
  ASSERT_TRUE(sender.WaitIdle(5000));
  EXPECT_EQ(Recorder.SendsCopy().size(), 3u);
  EXPECT_TRUE(sender.WasSent(5));
}

// The state save fails first and is logged with an empty computer and the error text; the bad-MAC
// failure follows.
TEST_F(WolSenderTest, StateFailureIsLogged) {
  auto sender = NewSender();
  std::filesystem::create_directories(StateFile());
  sender->Handle(Commands("[" + Command(5, "bad") + "]"));
  const std::vector<std::string> lines = Recorder.LinesCopy();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("WOL_STATE_FAILED||EOSError: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "WOL_FAILED|PC-5|id=5 网卡地址格式不对");
}

// 1000 rounds with a one-second gap would run far past the test. Destruction ends them early, the
// thread still logs its one line, and fewer than the full 2000 sends go out.
TEST_F(WolSenderTest, DestructionCutsTheRoundsShort) {
  {
    auto sender = NewSender();
    sender->SetRounds(1000);
    sender->SetGapMs(1000);
    sender->Handle(Commands("[" + Command(8, kMac) + "]"));
  }
  const std::vector<std::string> lines = Recorder.LinesCopy();
  ASSERT_EQ(lines.size(), 1u) << "the thread ended within the wait and logged its line";
  EXPECT_LT(Recorder.SendsCopy().size(), 2000u);
}

namespace {

// Waits for one UDP datagram on port 9 of every address; its bytes in hex, or "timeout".
std::string ReceiveOneDatagram(const std::function<void()>& ready) {
  // Binds port kWolPort on every address, then calls ready so the sender starts only once the
  // socket can receive. Each failure returns a text that cannot match a packet.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "socket failed";
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kWolPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return "bind failed";
  ready();
  pollfd wait{fd, POLLIN, 0};
  if (poll(&wait, 1, 10000) != 1) return "timeout";
  char buffer[2048];
  const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
  close(fd);
  return got < 0 ? "recv failed" : Hex(std::string(buffer, static_cast<size_t>(got)));
}

std::string ExpectedPacketHex() {
  std::string hex = "ffffffffffff";
  for (int i = 0; i < 16; ++i) hex += kMacBytesHex;
  return hex;
}

}  // namespace

// Binding to loopback port 0 lets the system choose a free port, which getsockname reads back.
// RedirectedWolSend sends every packet there whatever its target, so all nine sends (three rounds,
// three targets) arrive as the same magic packet. The loop stops after a second without data.
TEST(WolRedirect, EveryPacketGoesToTheRedirectAddressWhateverItsTarget) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  socklen_t length = sizeof loopback;
  getsockname(fd, reinterpret_cast<sockaddr*>(&loopback), &length);

  TTempDir dir;
  TRecorder recorder;
  TWolSender sender(dir / "wol-sent.json", recorder.LogFunc());
  sender.SetSendFunc(RedirectedWolSend("127.0.0.1", ntohs(loopback.sin_port)));
  sender.SetGapMs(0);
  sender.SetLocalNetwork("192.168.1.10", "255.255.255.0");
  ASSERT_EQ(sender.Handle(Commands("[" + Command(7, kMac, "192.168.7.23") + "]")), 1);
  ASSERT_TRUE(sender.WaitIdle(5000));

  int received = 0;
  for (pollfd wait{fd, POLLIN, 0}; poll(&wait, 1, 1000) == 1; ++received) {
    char buffer[2048];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    EXPECT_EQ(Hex(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0)))), ExpectedPacketHex());
  }
  close(fd);
  EXPECT_EQ(received, 9) << "three rounds to three targets, all on loopback";
  EXPECT_EQ(recorder.LinesCopy(),
            std::vector<std::string>{"WOL_SENT|PC-7|mac=" + kMac +
                                     " targets=255.255.255.255,192.168.1.255,192.168.7.255 rounds=3 sent=9/9"});
}

TEST(WolNamespace, DefaultSenderReachesTheSeatNetwork) {
  // Skipped where test namespaces cannot be made.
  if (!TNetNamespaceLab::Available()) GTEST_SKIP() << TNetNamespaceLab::Unavailable();
  TNetNamespaceLab lab;
  const std::string gateway = lab.AddNamespace("gw");
  const std::string seat = lab.AddNamespace("seat");
  lab.Connect(gateway, "10.213.9.1/24", seat, "10.213.9.2/24");

  // The listener runs in the seat namespace and the sender, with its default send function, in the
  // gateway one. The seat address shares the gateway's /24, so only two targets are left.
  TNamespaceProcess listener = lab.Start(seat, ReceiveOneDatagram);
  ASSERT_TRUE(listener.WaitReady(10000));
  const std::optional<std::string> log = lab.Run(gateway, [] {
    TTempDir dir;
    std::string lines;
    std::mutex lock;
    {
      // Built in an inner block, so it is destroyed, and its thread has logged, before lines is
      // returned.
      TWolSender sender(dir / "state" / "wol-sent.json",
                        [&](const std::string& event, const std::string& computer, const std::string& detail) {
                          std::lock_guard guard(lock);
                          lines += event + "|" + computer + "|" + detail;
                        });
      sender.SetLocalNetwork("10.213.9.1", "255.255.255.0");
      sender.SetRounds(1);
      sender.Handle(ParseJson("[{\"id\":1,\"computer\":\"SEAT-1\",\"mac\":\"" + kMac + "\",\"ip\":\"10.213.9.2\"}]"));
      sender.WaitIdle(5000);
    }
    return lines;
  });

  EXPECT_EQ(listener.Wait(15000), ExpectedPacketHex());
  ASSERT_TRUE(log);
  // Only the text up to "sent=" is compared; the count after it is not checked.
  EXPECT_NE(log->find("WOL_SENT|SEAT-1|mac=" + kMac + " targets=255.255.255.255,10.213.9.255 rounds=1 sent="),
            std::string::npos)
      << *log;
}
