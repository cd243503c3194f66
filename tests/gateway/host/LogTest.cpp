// The service log, the console log, the daily gateway log and the version files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include "core/uClock.h"
#include "core/uPeerAddress.h"
#include "core/uText.h"
#include "gateway/host/uConsoleLog.h"
#include "gateway/host/uGatewayLog.h"
#include "gateway/host/uServiceLog.h"
#include "gateway/host/uVersionFiles.h"
#include "tests/support/uTempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// A fixed zone eight hours east of UTC (POSIX form, needs no zone database) and a manual
// clock at 2024-03-05 20:30:00.123 UTC, which is 2024-03-06 04:30:00.123 there.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    // The optional tells an unset TZ from an empty one, so TearDown can restore exactly the
    // earlier state.
    FOldZone = zone ? std::optional<std::string>(zone) : std::nullopt;
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
  void TearDown() override {
    if (FOldZone)
      ::setenv("TZ", FOldZone->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  // Adding the eight hours of CST-8 gives the 04:30:00.123 that starts every expected line and the
  // 20240306 in kTodayLog.
  static system_clock::time_point Wall() { return system_clock::time_point(seconds(1709670600)) + milliseconds(123); }

  std::string FileOfSize(size_t bytes) { return std::string(bytes, 'x'); }

  TTempDir FDir;
  // Advancing this clock moves the times the logs write, as the day-change and thinning tests
  // show, so no test has to sleep.
  TManualClock FClock{1000, Wall()};
  std::optional<std::string> FOldZone;
};

constexpr const char* kServiceLog = "logs/orvane-service.log";
constexpr const char* kTodayLog = "logs/orvane-20240306.log";

}  // namespace

TEST_F(LogTest, ServiceLogLineHasLocalTimeAndNoLineBreaksInside) {
  // CR and LF each become one blank, so "\r\n" turns into two blanks. Every line ends in CR LF.
  WriteServiceLogAt(FDir.Path(), "STARTED a\r\nb\nc");
  EXPECT_EQ(FDir.Read(kServiceLog), "2024-03-06 04:30:00.123\tSTARTED a  b c\r\n");
  WriteServiceLogAt(FDir.Path(), "STOPPED");
  EXPECT_EQ(FDir.Read(kServiceLog), "2024-03-06 04:30:00.123\tSTARTED a  b c\r\n2024-03-06 04:30:00.123\tSTOPPED\r\n");
}

TEST_F(LogTest, ServiceLogOverTwoMebibytesMovesToDotOneReplacingTheOlderOne) {
  // One byte over 2 MiB (2097152) makes the next write move the file to .1, replacing the older
  // .1, and start afresh with the new line.
  FDir.Write(kServiceLog, FileOfSize(2097153));
  FDir.Write(std::string(kServiceLog) + ".1", "older generation");
  WriteServiceLogAt(FDir.Path(), "STOPPED");
  EXPECT_EQ(fs::file_size(FDir / (std::string(kServiceLog) + ".1")), 2097153u);
  EXPECT_EQ(FDir.Read(kServiceLog), "2024-03-06 04:30:00.123\tSTOPPED\r\n");
}

TEST_F(LogTest, ServiceLogOfExactlyTwoMebibytesIsAppendedTo) {
  FDir.Write(kServiceLog, FileOfSize(2097152));
  WriteServiceLogAt(FDir.Path(), "STOPPED");
  EXPECT_FALSE(fs::exists(FDir / (std::string(kServiceLog) + ".1")));
  // The 33 bytes are the 23-character timestamp, a tab, the 7 characters of STOPPED and CR LF.
  // Rotation needs the size to exceed the limit, not just reach it.
  EXPECT_EQ(fs::file_size(FDir / kServiceLog), 2097152u + 33u);
}

TEST_F(LogTest, ServiceLogNeverRaisesWhenTheFolderCannotBeCreated) {
  FDir.Write("logs", "a file where the folder should be");
  EXPECT_NO_THROW(WriteServiceLogAt(FDir.Path(), "STARTED"));
}

TEST_F(LogTest, ConsoleLogWritesConsoleAndServiceLogWithoutRotating) {
  FDir.Write(kServiceLog, FileOfSize(2097153));
  std::ostringstream console;
  TConsoleLog log(FDir.Path(), console);
  log.Proc()("RUNNING 网关已在前台运行，按 Ctrl+C 退出");
  const std::string line = "2024-03-06 04:30:00.123\tRUNNING 网关已在前台运行，按 Ctrl+C 退出";
  // The console gets the line ending in LF and the file gets it ending in CR LF. Even over 2 MiB
  // the console log appends without rotating.
  EXPECT_EQ(console.str(), line + "\n");
  EXPECT_FALSE(fs::exists(FDir / (std::string(kServiceLog) + ".1")));
  const std::string content = FDir.Read(kServiceLog);
  EXPECT_EQ(content.substr(2097153), line + "\r\n");
}

TEST_F(LogTest, GatewayLogLineIsOneLineOfFiveCleanedFields) {
  TGatewayLog log(FDir.Path());
  // The peer is trimmed and its IPv4-mapped form reduced to the IPv4 address. A tab inside a field
  // becomes a blank.
  log.Write("NOTICE_SENT", " ::FFFF:192.168.1.5 ", "SEAT\t01", "a\tb\r\nc");
  EXPECT_EQ(FDir.Read(kTodayLog), "2024-03-06 04:30:00.123\tNOTICE_SENT\t192.168.1.5\tSEAT 01\ta b  c\r\n");
}

// Whatever a client puts into a path, header or name, every line stays strict UTF-8 with
// exactly five TAB-separated fields.
TEST_F(LogTest, HostileBytesNeverBreakTheLinesOfEitherLog) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Each input is paired with the last field expected in the gateway log. fffd is the UTF-8 form
  // of U+FFFD, and every rejected byte gets its own replacement: the seven bytes of the surrogate
  // row give seven. Tab, CR and LF become blanks instead.
  const std::pair<std::string, std::string> cases[] = {
      {"/y\xFF"
       "bad\xC0\xAF",
       "/y" + fffd + "bad" + fffd + fffd},                                               // stray byte, overlong "/"
      {std::string("a\0b", 3), "a" + fffd + "b"},                                        // NUL
      {"\x1B[31mred\x7F", fffd + "[31mred" + fffd},                                      // ESC, DEL
      {"next\xC2\x85line", "next" + fffd + "line"},                                      // C1 control NEL
      {"\xED\xA0\x80\xF4\x90\x80\x80", fffd + fffd + fffd + fffd + fffd + fffd + fffd},  // surrogate, > U+10FFFF
      {"cut\xE7\xBD", "cut" + fffd + fffd},                                              // truncated character
      {"t\tcr\rlf\nok 网关", "t cr lf ok 网关"},
  };
  TGatewayLog log(FDir.Path());
  for (const auto& [hostile, clean] : cases) {
    // The same text goes into all four fields and into the service log, so every field of both
    // logs is cleaned.
    log.Write(hostile, hostile, hostile, hostile);
    WriteServiceLogAt(FDir.Path(), hostile);
  }
  std::istringstream gatewayLines(FDir.Read(kTodayLog));
  std::string line;
  size_t row = 0;
  for (; std::getline(gatewayLines, line, '\n'); ++row) {
    // Stops before cases[row] is read past its end if an input has split one line into several.
    ASSERT_LT(row, std::size(cases));
    // getline splits at LF only, leaving the CR of each CR LF ending to be checked and removed.
    ASSERT_TRUE(line.ends_with("\r")) << row;
    line.pop_back();
    EXPECT_TRUE(IsValidUtf8(line)) << row;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4) << row;
    for (char c : line) EXPECT_TRUE(c == '\t' || static_cast<unsigned char>(c) >= 0x20) << row;
    EXPECT_EQ(line.substr(line.rfind('\t') + 1), cases[row].second) << row;
  }
  EXPECT_EQ(row, std::size(cases));
  std::istringstream serviceLines(FDir.Read(kServiceLog));
  for (row = 0; std::getline(serviceLines, line, '\n'); ++row) {
    line.pop_back();
    EXPECT_TRUE(IsValidUtf8(line)) << row;
    // Skips the 23-character timestamp and its tab; the message must hold no control character at
    // all, tabs included.
    for (char c : line.substr(24)) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20) << row;
  }
  EXPECT_EQ(row, std::size(cases));
}

TEST_F(LogTest, GatewayLogCutsEachFieldTo300Characters) {
  const std::string wide = [] {
    std::string text;
    // Each of the 301 characters is three UTF-8 bytes. The cut keeps 300 characters (900 bytes)
    // and never splits a character.
    for (int i = 0; i < 301; ++i) text += "网";
    return text;
  }();
  TGatewayLog log(FDir.Path());
  log.Write(std::string(301, 'E'), std::string(301, '1'), std::string(400, 'C'), wide);
  const std::string expectedDetail = wide.substr(0, 300 * 3);
  EXPECT_EQ(FDir.Read(kTodayLog), "2024-03-06 04:30:00.123\t" + std::string(300, 'E') + "\t" + std::string(300, '1') +
                                      "\t" + std::string(300, 'C') + "\t" + expectedDetail + "\r\n");
}

TEST_F(LogTest, PeerAddressesAreNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"::ffff:192.168.1.5", "192.168.1.5"},
      {"  10.0.0.7\t", "10.0.0.7"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"FE80::1", "fe80::1"},
      {"::1", "::1"},
      {"", ""},
  };
  // Blanks are trimmed, an IPv4-mapped address is unwrapped, a full IPv6 form is shortened and
  // lowered to lower case, and empty stays empty.
  for (const auto& [raw, normalised] : cases) EXPECT_EQ(NormalizePeerIP(raw), normalised) << raw;
}

TEST_F(LogTest, GatewayLogDropsLinesOnceTheDayHoldsFiveMebibytes) {
  TGatewayLog log(FDir.Path());
  // One byte below the 5 MiB cap (5242880), the line is still written in full and goes past the
  // cap.
  FDir.Write(kTodayLog, FileOfSize(5242879));
  log.Write("REACH_UP", "127.0.0.1", "", "accepted");
  const auto grown = fs::file_size(FDir / kTodayLog);
  EXPECT_GT(grown, 5242879u);

  FDir.Write(kTodayLog, FileOfSize(5242880));
  log.Write("REACH_UP", "127.0.0.1", "", "dropped");
  // At exactly the cap the line is dropped, so the size is checked before writing.
  EXPECT_EQ(fs::file_size(FDir / kTodayLog), 5242880u);
}

TEST_F(LogTest, RepeatableLinesAreThinnedOutAndNeverCrowdOutOtherEvents) {
  TGatewayLog log(FDir.Path());
  // Thinning is kept per event, peer and detail. Of these 1000 identical calls only the first is
  // written, and the other peer gets its own line.
  for (int i = 0; i < 1000; ++i) log.WriteRepeatable("REQUEST_RATE_LIMITED", "192.168.1.20", "", "/x");
  log.WriteRepeatable("REQUEST_RATE_LIMITED", "192.168.1.21", "", "/x");
  // At 59999 ms the call is still counted. At 60000 ms a line is written carrying suppressed=1000
  // (999 repeats plus that call), and the call right after is counted again and not written.
  FClock.Advance(59999ms);
  log.WriteRepeatable("REQUEST_RATE_LIMITED", "192.168.1.20", "", "/x");
  FClock.Advance(1ms);
  log.WriteRepeatable("REQUEST_RATE_LIMITED", "192.168.1.20", "", "/x");
  log.WriteRepeatable("REQUEST_RATE_LIMITED", "192.168.1.20", "", "/x");
  const std::string first = "2024-03-06 04:30:00.123\tREQUEST_RATE_LIMITED\t";
  const std::string later = "2024-03-06 04:31:00.123\tREQUEST_RATE_LIMITED\t";
  EXPECT_EQ(FDir.Read(kTodayLog), first + "192.168.1.20\t\t/x\r\n" + first + "192.168.1.21\t\t/x\r\n" + later +
                                      "192.168.1.20\t\t/x suppressed=1000\r\n");

  // A flood over ever new paths stops at half the day's cap; every other event goes on.
  const uintmax_t half = kGatewayLogDayCapBytes / 2;
  // Starting 200 bytes below half the cap, each new path adds a line until the size reaches half.
  // Repeatable lines then stop, while Write still appends.
  FDir.Write(kTodayLog, FileOfSize(half - 200));
  for (int i = 0; i < 100; ++i)
    log.WriteRepeatable("REQUEST_RATE_LIMITED", "192.168.1.20", "", "/p" + std::to_string(i));
  const uintmax_t flooded = fs::file_size(FDir / kTodayLog);
  EXPECT_GE(flooded, half);
  EXPECT_LT(flooded, half + 200);
  log.Write("GATEWAY_STOPPING", "127.0.0.1", "", "stats");
  EXPECT_TRUE(FDir.Read(kTodayLog).ends_with("\tGATEWAY_STOPPING\t127.0.0.1\t\tstats\r\n"));
}

TEST_F(LogTest, GatewayLogStartsANewFileEachLocalDay) {
  TGatewayLog log(FDir.Path());
  log.Write("A", "127.0.0.1", "", "");
  // Sixteen hours take local time to 20:30 on the same day. Four more pass midnight, so line C
  // opens the next day's file and CurrentFile follows.
  FClock.Advance(hours(16));
  log.Write("B", "127.0.0.1", "", "");
  EXPECT_EQ(log.CurrentFile(), FDir / "logs/orvane-20240306.log");
  FClock.Advance(hours(4));
  log.Write("C", "127.0.0.1", "", "");
  EXPECT_EQ(log.CurrentFile(), FDir / "logs/orvane-20240307.log");
  EXPECT_EQ(FDir.Read(kTodayLog),
            "2024-03-06 04:30:00.123\tA\t127.0.0.1\t\t\r\n2024-03-06 20:30:00.123\tB\t127.0.0.1\t\t\r\n");
  EXPECT_EQ(FDir.Read("logs/orvane-20240307.log"), "2024-03-07 00:30:00.123\tC\t127.0.0.1\t\t\r\n");
}

TEST_F(LogTest, WorkerCallbacksLogWithTheLoopbackPeer) {
  TGatewayLog log(FDir.Path());
  log.WorkerProc()("PRESENCE_ONLINE", "detail one");
  log.WorkerComputerProc()("NAME_FOUND", "SEAT-07", "detail two");
  EXPECT_EQ(FDir.Read(kTodayLog),
            "2024-03-06 04:30:00.123\tPRESENCE_ONLINE\t127.0.0.1\t\tdetail one\r\n"
            "2024-03-06 04:30:00.123\tNAME_FOUND\t127.0.0.1\tSEAT-07\tdetail two\r\n");
}

TEST_F(LogTest, GatewayLogNeverRaisesWhenTheFolderCannotBeCreated) {
  FDir.Write("logs", "a file where the folder should be");
  TGatewayLog log(FDir.Path());
  EXPECT_NO_THROW(log.Write("A", "127.0.0.1", "", ""));
}

TEST(VersionFilesTest, ReadsTrimmedTextsAndReportsMissingFiles) {
  TTempDir dir;
  // A missing file leaves its field empty. Present files are trimmed of blanks and line breaks at
  // both ends.
  EXPECT_FALSE(ReadVersionFiles(dir.Path()).Version);
  EXPECT_FALSE(ReadVersionFiles(dir.Path()).Code);
  dir.Write("Orvane.version", " 2.4.1\r\n");
  dir.Write("Orvane.version-code", "\n20401 ");
  const TVersionFiles files = ReadVersionFiles(dir.Path());
  EXPECT_EQ(files.Version, "2.4.1");
  EXPECT_EQ(files.Code, "20401");
}
