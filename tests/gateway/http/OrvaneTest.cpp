// The first gateway server object: its bindings, its answer and its log lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/uClock.h"
#include "core/uText.h"
#include "gateway/host/uCloudRoot.h"
#include "gateway/notices/uNoticeRelay.h"
#include "gateway/notices/uSeatBrand.h"
#include "gateway/notices/uShownReceipts.h"
#include "gateway/presence/uWolSender.h"
#include "gateway/uOrvane.h"
#include "tests/support/uFreePort.h"
#include "tests/support/uLanClient.h"
#include "tests/support/uTempDir.h"

namespace {

// A minimal configuration with only a listen address, a port and a 64-character secret. ServerUrl
// carries port 58443, which the start log line leaves out.
TOrvaneConfig TestConfig(const std::string& listenAddress, uint16_t port) {
  TOrvaneConfig config;
  config.ServerUrl = "https://127.0.0.1:58443";
  config.NetBarId = "STORE_01";
  config.ListenAddress = listenAddress;
  config.WebPort = port;
  config.BackendClientSecret = std::string(64, 'b');
  config.MaxBodyBytes = 65536;
  config.MaxConcurrent = 64;
  config.MaxConnectionsPerIP = 32;
  config.RequestsPerMinute = 1200;
  return config;
}

}  // namespace

TEST(OrvaneTest, AnswersEveryRequestWithTheNotFoundBodyOnBothBindings) {
  TTempDir dir;
  const uint16_t port = FreeLoopbackPort();
  // Not the loopback address itself, so 127.0.0.1 is bound in addition.
  TOrvane server(TestConfig("127.0.0.2", port), dir.Path());
  server.Start();
  for (const char* ip : {"127.0.0.2", "127.0.0.1"}) {
    const std::string answer = TLanClient(port, ip).Get("/no-such-route?x=1").Raw;
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 404")) << ip << "\n" << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"ok\":false,\"error\":\"接口不存在\"}")) << answer;
    EXPECT_TRUE(ContainsIgnoreCase(answer, "\r\nX-Orvane-Protocol: 2\r\n")) << answer;
    EXPECT_TRUE(ContainsIgnoreCase(answer, "\r\nContent-Type: application/json; charset=utf-8\r\n")) << answer;
  }
  server.Stop();
  // After Stop nothing answers on the port, so the raw reply is empty.
  EXPECT_EQ(TLanClient(port, "127.0.0.1").Get("/").Raw, "");
}

TEST(OrvaneTest, ABusyPortRaisesTheBindErrorAndBothEventsAreLogged) {
  TTempDir dir;
  const uint16_t port = FreeLoopbackPort();
  TOrvane first(TestConfig("127.0.0.1", port), dir.Path());
  first.Start();
  {
    // The second server lives in an inner scope, so it is destroyed before the first is checked
    // again. Its failed bind must leave the first server answering.
    TOrvane second(TestConfig("127.0.0.1", port), dir.Path());
    try {
      second.Start();
      FAIL() << "the second server bound a busy port";
    } catch (const EHttpServerError& e) {
      EXPECT_TRUE(ContainsIgnoreCase(e.what(), "bind")) << e.what();
    }
  }
  EXPECT_TRUE(TLanClient(port, "127.0.0.1").Get("/no-such-route").Raw.starts_with("HTTP/1.1 404"));
  first.Stop();

  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "logs"))
    log += dir.Read("logs/" + entry.path().filename().string());
  // Log fields are separated by tabs: event, peer, an empty field, then details. With no version
  // file the version reads "? (?)", and the logged cloud leaves out ServerUrl's port.
  EXPECT_NE(
      log.find(
          "\tGATEWAY_STARTED\t127.0.0.1\t\tversion=? (?) store=STORE_01 cloud=https://127.0.0.1 listen=127.0.0.1:" +
          std::to_string(port) + " "),
      std::string::npos)
      << log;
  // Nothing was relayed or shown, so both counts are 0.
  EXPECT_NE(log.find("\tGATEWAY_STOPPING\t127.0.0.1\t\tnotices=0 receipts=0 "), std::string::npos) << log;
}

TEST(OrvaneTest, ConnectionsPerAddressOfZeroMeansTheDefaultAndOutOfRangeIsRefused) {
  TTempDir dir;
  TOrvaneConfig config = TestConfig("127.0.0.1", FreeLoopbackPort());
  config.MaxConnectionsPerIP = 0;
  // A value of 0 is accepted and means the default.
  EXPECT_NO_THROW(TOrvane(config, dir.Path()));
  config.MaxConnectionsPerIP = 1025;
  try {
    TOrvane server(config, dir.Path());
    FAIL() << "accepted 1025 connections per address";
  } catch (const EOrvane& e) {
    // 1025 is refused already at construction, with a message naming the range 1-1024.
    EXPECT_STREQ(e.what(), "MaxConnectionsPerIP 允许范围为 1-1024。");
  }
}

// A kill during a publication leaves a temporary copy beside the published file (the
// instance file's holds its secret): the next start removes exactly those, nothing else.
TEST(OrvaneTest, CreationRemovesPublicationLeftoversAndNothingElse) {
  TTempDir dir;
  // Only the known state files, followed by ".tmp-" and exactly 12 lower-case hex digits, count as
  // leftovers. The instance status file counts only at the top of the folder, the others only
  // under state/.
  const char* leftovers[] = {"state/receipt-shown.json.tmp-0123456789ab", "state/seat-brand.json.tmp-0123456789ab",
                             "state/wol-sent.json.tmp-ffffffffffff", "state/instance.dat.tmp-a1b2c3d4e5f6",
                             "instance-status.txt.tmp-000000000000"};
  // Each kept name misses the pattern in one respect: 10 or 13 digits, upper-case hex, a different
  // suffix, an unknown file, or a known file in the wrong folder.
  const char* kept[] = {"state/receipt-shown.json.tmp-0123456789",
                        "state/seat-brand.json.tmp-0123456789AB",
                        "state/wol-sent.json.bak",
                        "state/other.json.tmp-0123456789ab",
                        "instance-status.txt.tmp-0123456789abc",
                        "receipt-shown.json.tmp-0123456789ab"};
  for (const char* name : leftovers) dir.Write(name, "x");
  for (const char* name : kept) dir.Write(name, "x");
  TOrvane server(TestConfig("127.0.0.1", FreeLoopbackPort()), dir.Path());
  for (const char* name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const char* name : kept) EXPECT_EQ(dir.Read(name), "x") << name;
}

// State files far larger than their stores can grow are set aside unread, each with its
// log line: a planted 64 MB file must not cost the start memory and seconds.
TEST(OrvaneTest, OversizedStateFilesAreSetAsideUnreadWithTheirLogLine) {
  TTempDir dir;
  // An hour ahead, so the stored times lie in the future and the entries still count when the file
  // is read.
  const int64_t later = UnixNow() + 3600;
  const std::string bom = "\xEF\xBB\xBF";
  // Builds a file of exactly over + 1 bytes. The head, plus over + 1 - head.size() - 2 pad bytes,
  // plus the 2 closing bytes gives over + 1. The bom prefix shows such files are still parsed.
  const auto padded = [&](const std::string& members, uint64_t over) {
    const std::string head = bom + "{" + members + ",\"pad\":\"";
    return head + std::string(over + 1 - head.size() - 2, 'p') + "\"}";
  };
  dir.Write("state/receipt-shown.json", padded("\"nf123\":" + std::to_string(later), kMaxShownReceiptsFileBytes));
  dir.Write("state/wol-sent.json", padded("\"77\":" + std::to_string(later), kWolMaxStateFileBytes));
  dir.Write("state/seat-brand.json", padded("\"product\":\"Big\"", kMaxSeatBrandFileBytes));
  // At their bound the files are still read.
  TTempDir fits;
  // Passing limit - 1 gives a file of exactly limit bytes, which must still be read.
  fits.Write("state/receipt-shown.json", padded("\"nf123\":" + std::to_string(later), kMaxShownReceiptsFileBytes - 1));
  fits.Write("state/wol-sent.json", padded("\"77\":" + std::to_string(later), kWolMaxStateFileBytes - 1));
  {
    // Scoped, so this server is gone before the one on dir is created.
    TOrvane server(TestConfig("127.0.0.1", FreeLoopbackPort()), fits.Path());
    EXPECT_TRUE(server.NoticeRelay().ReceiptShown("nf123"));
    EXPECT_TRUE(server.WolSender().WasSent(77));
  }

  TOrvane server(TestConfig("127.0.0.1", FreeLoopbackPort()), dir.Path());
  EXPECT_FALSE(server.NoticeRelay().ReceiptShown("nf123"));
  EXPECT_FALSE(server.WolSender().WasSent(77));
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "logs"))
    log += dir.Read("logs/" + entry.path().filename().string());
  // Each oversized file leaves its place, and its size stays limit + 1, which shows it was moved
  // unread rather than rewritten.
  for (const auto& [name, limit] : {std::pair<std::string, uint64_t>{"receipt-shown.json", kMaxShownReceiptsFileBytes},
                                    {"wol-sent.json", kWolMaxStateFileBytes},
                                    {"seat-brand.json", kMaxSeatBrandFileBytes}}) {
    EXPECT_FALSE(std::filesystem::exists(dir / "state" / name)) << name;
    std::string asideName;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "state"))
      if (entry.path().filename().string().starts_with(name + ".bad-")) asideName = entry.path().filename().string();
    // The set-aside name is the file name, ".bad-" (5 characters), and a 14-character suffix.
    ASSERT_EQ(asideName.size(), name.size() + 5 + 14) << name;
    EXPECT_EQ(std::filesystem::file_size(dir / "state" / asideName), limit + 1) << name;
    const std::string line = "\tSTATE_FILE_SET_ASIDE\t127.0.0.1\t\t" + name + " bytes=" + std::to_string(limit + 1) +
                             " limit=" + std::to_string(limit) + " set_aside=" + asideName + "\r\n";
    EXPECT_NE(log.find(line), std::string::npos) << name << "\n" << log;
  }
}

// The test build must never wake a real machine: whatever the target, the packet reaches
// the loopback port built into it.
TEST(OrvaneTest, WakeOnLanPacketsOfTheTestBuildStayOnLoopback) {
  ASSERT_NE(kBuiltInWolLoopbackPort, 0);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The 5 s receive timeout stops recv from hanging if the packet never comes.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kBuiltInWolLoopbackPort);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  TTempDir dir;
  TOrvane server(TestConfig("127.0.0.1", FreeLoopbackPort()), dir.Path());
  // Even a broadcast target must land on the built-in loopback port.
  ASSERT_TRUE(server.WolSender().SendFunc()("255.255.255.255", "magic"));
  char buffer[64];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  // On a timeout got is -1, so the length is clamped to 0 and the check fails instead of building
  // a string of negative length.
  EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "magic");
}
