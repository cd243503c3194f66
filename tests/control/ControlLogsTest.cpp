// Log tails and the redaction of secrets and personal numbers.
#include <gtest/gtest.h>

#include <string>

#include "control/uControlLogs.h"
#include "tests/support/uTempDir.h"

// Each pattern is replaced on its own: a token needs 48 characters while 47 stay, a 40-character
// hex run is replaced, and a mobile number needs exactly 11 digits starting 13 to 19.
TEST(ControlLogsTest, RedactionReplacesEachKindInOrder) {
  const std::string hex64(64, 'a');
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Redacted;
  };
  const TCase cases[] = {
      {"bearer", "got bearer abc.DEF+/x== ok", "got Bearer [已隐藏] ok"},
      {"bearer alone", "sent Bearer  tok_123== ok", "sent Bearer [已隐藏] ok"},
      {"key word", R"({"password":"hunter2","user":"x"})", R"({"password":"[已隐藏],"user":"x"})"},
      {"key word equals", "AccessKey=abc;next", "AccessKey=[已隐藏];next"},
      {"speaker key", "SpeakerKey: 12345, ok", "SpeakerKey: [已隐藏], ok"},
      {"long token", "id " + std::string(48, 'Z') + " end", "id [已隐藏凭据] end"},
      {"47 characters stay", "id " + std::string(47, 'Z') + " end", "id " + std::string(47, 'Z') + " end"},
      {"hex run", "key " + hex64.substr(0, 40) + ".", "key [已隐藏凭据]."},
      {"identity card", "证件 11010519491231002X 已核验", "证件 [已隐藏卡号] 已核验"},
      {"mobile", "电话 13812345678。", "电话 [已隐藏手机号]。"},
      {"mobile needs 1[3-9]", "号 12812345678", "号 12812345678"},
      {"twelve digits are no mobile", "号 138123456789", "号 138123456789"},
      {"plain text", "服务已启动 port 58001", "服务已启动 port 58001"},
  };
  for (const TCase& c : cases) EXPECT_EQ(RedactText(c.Text), c.Redacted) << c.Name;
  // Invalid UTF-8 does not stop the redaction.
  EXPECT_EQ(RedactText("\xff password=x"), "\xEF\xBF\xBD password=[已隐藏]");
}

// The log grows past 300 KiB so only its tail is read; the tail stays within kLogTailBytes and, as
// every line is under 200 bytes, loses less than that to the line boundary.
TEST(ControlLogsTest, ALongLogShowsItsLastPartFromALineBoundary) {
  TTempDir dir;
  std::string log;
  const std::string key(64, 'b');
  for (int i = 0; log.size() < 300 * 1024; ++i)
    log += "2026-01-01 00:00:00\tEVENT\t127.0.0.1\tPC\tline " + std::to_string(i) + "\n";
  log += "2026-01-01 00:00:01\tKEY\t127.0.0.1\tPC\tgenerated " + key + "\n";
  dir.Write("logs/a.log", log);
  const std::string tail = ReadLogTail(dir / "logs/a.log");
  EXPECT_LE(tail.size(), kLogTailBytes);
  EXPECT_GT(tail.size(), kLogTailBytes - 200);
  EXPECT_EQ(tail.rfind("2026-01-01 00:00:00\tEVENT", 0), 0u) << tail.substr(0, 80);
  // The expected tail starts kLogTailBytes from the end, skips to just after the first newline
  // there, and is redacted like any text.
  const size_t start = log.size() - kLogTailBytes;
  EXPECT_EQ(tail, RedactText(log.substr(start + log.substr(start).find('\n') + 1)));
  EXPECT_NE(tail.find("generated [已隐藏凭据]\n"), std::string::npos);
  EXPECT_EQ(tail.find(key), std::string::npos);

  // A file shorter than the limit is returned whole; a missing one gives the placeholder text.
  dir.Write("logs/short.log", "one\ntwo 13912345678\n");
  EXPECT_EQ(ReadLogTail(dir / "logs/short.log"), "one\ntwo [已隐藏手机号]\n");  // short: from the start
  EXPECT_EQ(ReadLogTail(dir / "logs/none.log"), "暂无日志。服务启动后会自动记录运行事件。");
}
