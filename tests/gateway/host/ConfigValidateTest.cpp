// The checks of the configuration record, one row per rule, on records built in memory.
#include <gtest/gtest.h>

#include <functional>

#include "gateway/host/uConfig.h"

namespace {

// Each key is 64 characters, over the 32-character minimum, free of placeholder markers and
// different from the other three. ValidRecord therefore passes the length, placeholder and
// distinctness rules. Rows reuse these values to force a collision (rules 17 and 18) or to wrap
// one in a marker (rules 11, 13 and 15) while the length stays valid.
const std::string kGatewayKey = "1111111111111111111111111111111111111111111111111111111111111111";
const std::string kSecret = "2222222222222222222222222222222222222222222222222222222222222222";
const std::string kCashierKey = "3333333333333333333333333333333333333333333333333333333333333333";
const std::string kCashierGatewayKey = "4444444444444444444444444444444444444444444444444444444444444444";

// Builds a record that breaks no rule, as ValidRecordPasses confirms. RunRows starts every row
// from a fresh copy, so a non-empty expected message can only come from the fields that row
// changes. EdgeEnabled is true, so the edge rules 23 to 25 are checked by default.
TOrvaneConfig ValidRecord() {
  TOrvaneConfig c;
  c.ServerUrl = "https://cloud.orvane.net";
  c.NetBarId = "shop_01-A";
  c.ListenAddress = "0.0.0.0";
  c.WebPort = 58001;
  c.CashierGatewayKey = kCashierGatewayKey;
  c.CashierAccessKey = kCashierKey;
  c.GatewayAccessKey = kGatewayKey;
  c.BackendClientSecret = kSecret;
  c.SpeakerKey = "any";
  c.SpeakerPort = 58010;
  c.DistributionAddress = "192.168.1.2";
  c.TovrinUpdateDir = "/srv/tovrin";
  c.UpdateIntervalMinutes = 30;
  // Held in bytes although the message names MaxBodyKB 2-64. The rows show that 2047 and 65537
  // fail while 2048 and 65536 pass, so the KB bounds are taken times 1024.
  c.MaxBodyBytes = 65536;
  c.MaxConcurrent = 512;
  c.MaxConnectionsPerIP = 32;
  c.RequestsPerMinute = 1200;
  c.CacheEnabled = true;
  c.CacheMaxMB = 4096;
  c.CacheDir = "/srv/orvane/cache/web";
  c.EdgeEnabled = true;
  c.EdgeCacheDir = "/srv/orvane/cache/edge";
  c.EdgeCacheMaxMB = 256;
  c.EdgeTimeoutMS = 5000;
  return c;
}

// One case: Change edits the copied record in place, and Message must equal exactly what
// ValidationMessage returns.
struct TRow {
  const char* Name;
  std::function<void(TOrvaneConfig&)> Change;
  std::string Message;  // empty: the changed record is still valid
};

// Turns the throwing validator into a value: an empty string when ValidateConfig returns,
// otherwise the what() text of the EOrvane it threw. Any other exception type escapes, and gtest
// fails the test.
std::string ValidationMessage(const TOrvaneConfig& config) {
  try {
    ValidateConfig(config);
  } catch (const EOrvane& e) {
    // Every rule must raise an exception whose ClassName is "Exception"; the right text raised
    // under another class name still fails here.
    EXPECT_STREQ(e.ClassName(), "Exception");
    return e.what();
  }
  return "";
}

void RunRows(const std::vector<TRow>& rows) {
  for (const TRow& row : rows) {
    TOrvaneConfig config = ValidRecord();
    row.Change(config);
    EXPECT_EQ(ValidationMessage(config), row.Message) << row.Name;
  }
}

// Comparison is exact, so any change of wording in the validator has to be copied into these
// shared messages.
const std::string kShortCashierGatewayKey = "CashierGatewayKey 至少需要 32 位；门店未启用收银端保护时可留空。";
const std::string kShortCashierKey = "CashierAccessKey 至少需要 32 位；只允许同机收银时可留空。";
const std::string kShortGatewayKey = "GatewayAccessKey 至少需要 32 位，并须与本店 Tovrin 配置一致。";
const std::string kEdgeDir = "[Edge] Dir 必须是网关本机磁盘的完整路径。";
const std::string kUpdateDir = "[Tovrin] UpdateDir 必须是完整路径，如 R:\\Tools\\Tovrin 或 \\\\服务器\\共享\\Tovrin。";
const std::string kListen = "ListenAddress 格式不正确。通常填写 0.0.0.0。";
const std::string kDistribution = "DistributionAddress 只填写复制部署后可访问的 Orvane 局域网 IP 或主机名。";
const std::string kRootOnly = "ServerUrl 只填写云端 HTTPS 根地址，不要带账号、路径、参数或片段。";

TEST(ValidateConfig, ValidRecordPasses) { EXPECT_EQ(ValidationMessage(ValidRecord()), ""); }

// Row names begin with the rule number. Rule 1 messages end with the URL parser's own text after
// the colon; for example, a port of 70000, above 65535, gives "invalid port". The sample host is
// still caught when written in mixed case. The last row shows that an upper-case scheme, an IP
// host, an explicit port and a lone trailing slash still count as a root address.
TEST(ValidateConfig, ServerUrlRows) {
  RunRows({
      {"1 no scheme", [](auto& c) { c.ServerUrl = "cloud.orvane.net"; }, "ServerUrl 不是有效网址：missing \"://\""},
      {"1 bad port", [](auto& c) { c.ServerUrl = "https://cloud.orvane.net:70000"; },
       "ServerUrl 不是有效网址：invalid port"},
      {"2 http", [](auto& c) { c.ServerUrl = "http://cloud.orvane.net"; },
       "ServerUrl 必须是云端 Skyvane 的完整 HTTPS 地址。"},
      {"2 no host", [](auto& c) { c.ServerUrl = "https://:443"; }, "ServerUrl 必须是云端 Skyvane 的完整 HTTPS 地址。"},
      {"3 user", [](auto& c) { c.ServerUrl = "https://u@cloud.orvane.net"; }, kRootOnly},
      {"3 password", [](auto& c) { c.ServerUrl = "https://:p@cloud.orvane.net"; }, kRootOnly},
      {"3 path", [](auto& c) { c.ServerUrl = "https://cloud.orvane.net/api"; }, kRootOnly},
      {"3 query", [](auto& c) { c.ServerUrl = "https://cloud.orvane.net/?a=1"; }, kRootOnly},
      {"3 fragment", [](auto& c) { c.ServerUrl = "https://cloud.orvane.net#top"; }, kRootOnly},
      {"4 sample", [](auto& c) { c.ServerUrl = "HTTPS://Cloud.Example.com"; }, "请把 ServerUrl 改成正式云端地址。"},
      {"ok upper-case scheme, port, slash", [](auto& c) { c.ServerUrl = "HTTPS://127.0.0.1:58443/"; }, ""},
  });
}

// NetBarId fails at 33 characters and with a dot, while "shop_01-A" passes, so underscore, hyphen
// and upper case are allowed. ListenAddress rejects a scheme, backslash, blank, "@", "#" and "?"
// but accepts the IPv6 wildcard "::".
TEST(ValidateConfig, ListenerRows) {
  RunRows({
      {"5 empty", [](auto& c) { c.NetBarId = ""; }, "NetBarId 不能为空，且只能包含字母、数字、下划线和连字符。"},
      {"5 33 characters", [](auto& c) { c.NetBarId = std::string(33, 'a'); },
       "NetBarId 不能为空，且只能包含字母、数字、下划线和连字符。"},
      {"5 dot", [](auto& c) { c.NetBarId = "shop.1"; }, "NetBarId 不能为空，且只能包含字母、数字、下划线和连字符。"},
      {"6 empty", [](auto& c) { c.ListenAddress = ""; }, kListen},
      {"6 scheme", [](auto& c) { c.ListenAddress = "http://0.0.0.0"; }, kListen},
      {"6 backslash", [](auto& c) { c.ListenAddress = "a\\b"; }, kListen},
      {"6 blank", [](auto& c) { c.ListenAddress = "0.0.0.0 1"; }, kListen},
      {"6 at", [](auto& c) { c.ListenAddress = "u@0.0.0.0"; }, kListen},
      {"6 hash", [](auto& c) { c.ListenAddress = "0.0.0.0#"; }, kListen},
      {"6 question", [](auto& c) { c.ListenAddress = "0.0.0.0?"; }, kListen},
      {"7 port 0", [](auto& c) { c.WebPort = 0; }, "Orvane 监听端口无效。"},
      {"ok IPv6 listener", [](auto& c) { c.ListenAddress = "::"; }, ""},
  });
}

// The row "12 counts characters" uses characters of three UTF-8 bytes each, well over 32 bytes,
// and still gets the short-key message, so length is counted in characters. The ok rows show that
// exactly 32 characters passes, that both cashier keys may be empty together, and that SpeakerKey
// is not checked even with the marker "replace".
TEST(ValidateConfig, KeyRows) {
  // At 35 characters this clears rule 8, so only the placeholder rule 9 can fire. The row "8
  // before 9" uses the bare "changeme", which breaks both rules and gets the short-key message, so
  // length is checked first.
  const std::string placeholder = "changeme-0123456789abcdef0123456789";
  // Rule 17 keeps CashierGatewayKey apart from GatewayAccessKey and BackendClientSecret. Rule 18
  // keeps CashierAccessKey apart from those two and from CashierGatewayKey.
  RunRows({
      {"8 short", [](auto& c) { c.CashierGatewayKey = std::string(31, 'c'); }, kShortCashierGatewayKey},
      {"8 before 9", [](auto& c) { c.CashierGatewayKey = "changeme"; }, kShortCashierGatewayKey},
      {"9", [&](auto& c) { c.CashierGatewayKey = placeholder; },
       "CashierGatewayKey 仍是示例占位值，请填写门店后台生成的密钥或留空。"},
      {"10", [](auto& c) { c.CashierAccessKey = std::string(31, 'c'); }, kShortCashierKey},
      {"11", [&](auto& c) { c.CashierAccessKey = "REPLACE-" + kCashierKey; },
       "CashierAccessKey 仍是示例占位值，请生成新的本店随机密钥。"},
      {"12 empty", [](auto& c) { c.GatewayAccessKey = ""; }, kShortGatewayKey},
      {"12 counts characters",
       [](auto& c) { c.GatewayAccessKey = "密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密"; },
       kShortGatewayKey},
      {"13", [&](auto& c) { c.GatewayAccessKey = "请替换" + kGatewayKey; },
       "GatewayAccessKey 仍是示例占位值，请生成新的本店随机密钥。"},
      {"14", [](auto& c) { c.BackendClientSecret = std::string(31, 's'); },
       "BackendClientSecret 至少需要 32 位，并须与 Skyvane 的 pc_client_secret 一致。"},
      {"15", [&](auto& c) { c.BackendClientSecret = "change-me-" + kSecret; },
       "BackendClientSecret 仍是示例占位值，请填写云端随机密钥。"},
      {"16 case",
       [](auto& c) {
         // Both values are 32 characters and differ only in letter case, yet rule 16 rejects them,
         // so keys are compared without regard to case.
         c.BackendClientSecret = "ABCDEF0123456789abcdef0123456789";
         c.GatewayAccessKey = "abcdef0123456789ABCDEF0123456789";
       },
       "GatewayAccessKey 与 BackendClientSecret 必须使用不同的随机值。"},
      {"17 gateway key", [](auto& c) { c.CashierGatewayKey = kGatewayKey; },
       "CashierGatewayKey 必须与 GatewayAccessKey 和 BackendClientSecret 使用不同的随机值。"},
      {"17 secret", [](auto& c) { c.CashierGatewayKey = kSecret; },
       "CashierGatewayKey 必须与 GatewayAccessKey 和 BackendClientSecret 使用不同的随机值。"},
      {"18 gateway key", [](auto& c) { c.CashierAccessKey = kGatewayKey; },
       "CashierAccessKey 必须与其他三类密钥使用不同的随机值。"},
      {"18 secret", [](auto& c) { c.CashierAccessKey = kSecret; },
       "CashierAccessKey 必须与其他三类密钥使用不同的随机值。"},
      {"18 cashier gateway key", [](auto& c) { c.CashierAccessKey = kCashierGatewayKey; },
       "CashierAccessKey 必须与其他三类密钥使用不同的随机值。"},
      {"ok 32 characters", [](auto& c) { c.GatewayAccessKey = std::string(32, 'g'); }, ""},
      {"ok optional keys empty", [](auto& c) { c.CashierGatewayKey = c.CashierAccessKey = ""; }, ""},
      {"ok speaker key unchecked", [](auto& c) { c.SpeakerKey = "replace"; }, ""},
  });
}

// Each range is probed one step outside at both ends, and the two ok rows set every field to its
// exact bound at once, so all bounds are inclusive. With EdgeEnabled false, rules 23 to 25 are
// skipped even for zero sizes and a UNC folder. When enabled, the edge folder must be a local
// absolute path: UNC in either slash style, relative and empty all fail.
TEST(ValidateConfig, LimitAndCacheRows) {
  RunRows({
      {"19 low", [](auto& c) { c.MaxBodyBytes = 2047; }, "MaxBodyKB 允许范围为 2-64。"},
      {"19 high", [](auto& c) { c.MaxBodyBytes = 65537; }, "MaxBodyKB 允许范围为 2-64。"},
      {"20 low", [](auto& c) { c.MaxConcurrent = 3; }, "MaxConcurrent 允许范围为 4-1024。"},
      {"20 high", [](auto& c) { c.MaxConcurrent = 1025; }, "MaxConcurrent 允许范围为 4-1024。"},
      {"21 low", [](auto& c) { c.MaxConnectionsPerIP = 0; }, "MaxConnectionsPerIP 允许范围为 1-1024。"},
      {"21 high", [](auto& c) { c.MaxConnectionsPerIP = 1025; }, "MaxConnectionsPerIP 允许范围为 1-1024。"},
      {"22 low", [](auto& c) { c.CacheMaxMB = 63; }, "[Cache] MaxMB 允许范围为 64-102400。"},
      {"22 high", [](auto& c) { c.CacheMaxMB = 102401; }, "[Cache] MaxMB 允许范围为 64-102400。"},
      {"23 low", [](auto& c) { c.EdgeCacheMaxMB = 15; }, "[Edge] MaxMB 允许范围为 16-4096。"},
      {"23 high", [](auto& c) { c.EdgeCacheMaxMB = 4097; }, "[Edge] MaxMB 允许范围为 16-4096。"},
      {"24 low", [](auto& c) { c.EdgeTimeoutMS = 999; }, "[Edge] TimeoutMS 允许范围为 1000-10000。"},
      {"24 high", [](auto& c) { c.EdgeTimeoutMS = 10001; }, "[Edge] TimeoutMS 允许范围为 1000-10000。"},
      {"25 UNC", [](auto& c) { c.EdgeCacheDir = "//nas/edge"; }, kEdgeDir},
      {"25 Windows UNC", [](auto& c) { c.EdgeCacheDir = "\\\\nas\\edge"; }, kEdgeDir},
      {"25 relative", [](auto& c) { c.EdgeCacheDir = "cache/edge"; }, kEdgeDir},
      {"25 empty", [](auto& c) { c.EdgeCacheDir = ""; }, kEdgeDir},
      {"26 low", [](auto& c) { c.RequestsPerMinute = 4; }, "RequestsPerMinutePerClient 允许范围为 5-6000。"},
      {"26 high", [](auto& c) { c.RequestsPerMinute = 6001; }, "RequestsPerMinutePerClient 允许范围为 5-6000。"},
      {"ok lower bounds",
       [](auto& c) {
         c.MaxBodyBytes = 2048, c.MaxConcurrent = 4, c.MaxConnectionsPerIP = 1, c.CacheMaxMB = 64;
         c.EdgeCacheMaxMB = 16, c.EdgeTimeoutMS = 1000, c.RequestsPerMinute = 5;
       },
       ""},
      {"ok upper bounds",
       [](auto& c) {
         c.MaxBodyBytes = 65536, c.MaxConcurrent = 1024, c.MaxConnectionsPerIP = 1024, c.CacheMaxMB = 102400;
         c.EdgeCacheMaxMB = 4096, c.EdgeTimeoutMS = 10000, c.RequestsPerMinute = 6000;
       },
       ""},
      {"ok edge disabled skips 23-25",
       [](auto& c) { c.EdgeEnabled = false, c.EdgeCacheMaxMB = 0, c.EdgeTimeoutMS = 0, c.EdgeCacheDir = "//nas/edge"; },
       ""},
      {"19 before 20", [](auto& c) { c.MaxBodyBytes = 0, c.MaxConcurrent = 0; }, "MaxBodyKB 允许范围为 2-64。"},
  });
}

// TovrinUpdateDir may be empty, an absolute path as in ValidRecord, a drive letter of either case
// followed by colon and backslash, or a UNC path naming a server with no invalid character. A
// digit drive, a bare "R:" and a forward slash after the colon fail. DistributionAddress may be
// empty, an IP or a host name, but holds no scheme, path, blank or user part.
TEST(ValidateConfig, UpdateRows) {
  RunRows({
      {"27 relative", [](auto& c) { c.TovrinUpdateDir = "tools\\tovrin"; }, kUpdateDir},
      {"27 drive without backslash", [](auto& c) { c.TovrinUpdateDir = "R:"; }, kUpdateDir},
      {"27 drive with slash", [](auto& c) { c.TovrinUpdateDir = "R:/Tools"; }, kUpdateDir},
      {"27 digit drive", [](auto& c) { c.TovrinUpdateDir = "1:\\Tools"; }, kUpdateDir},
      {"27 UNC without server", [](auto& c) { c.TovrinUpdateDir = "\\\\\\share"; }, kUpdateDir},
      {"27 UNC with invalid character", [](auto& c) { c.TovrinUpdateDir = "//nas/sha|re"; }, kUpdateDir},
      {"27 bare UNC prefix", [](auto& c) { c.TovrinUpdateDir = "//"; }, kUpdateDir},
      {"28 low", [](auto& c) { c.UpdateIntervalMinutes = 4; }, "Updates/IntervalMinutes 允许范围为 5-1440。"},
      {"28 high", [](auto& c) { c.UpdateIntervalMinutes = 1441; }, "Updates/IntervalMinutes 允许范围为 5-1440。"},
      {"29 scheme", [](auto& c) { c.DistributionAddress = "http://gw"; }, kDistribution},
      {"29 path", [](auto& c) { c.DistributionAddress = "gw/x"; }, kDistribution},
      {"29 blank", [](auto& c) { c.DistributionAddress = "gw pc"; }, kDistribution},
      {"29 user", [](auto& c) { c.DistributionAddress = "u@gw"; }, kDistribution},
      {"ok UNC", [](auto& c) { c.TovrinUpdateDir = "//nas/share/Tovrin"; }, ""},
      {"ok Windows UNC", [](auto& c) { c.TovrinUpdateDir = "\\\\服务器\\共享\\Tovrin"; }, ""},
      {"ok Windows drive", [](auto& c) { c.TovrinUpdateDir = "r:\\"; }, ""},
      {"ok empty update dir and distribution address",
       [](auto& c) { c.TovrinUpdateDir = "", c.DistributionAddress = ""; }, ""},
      {"ok interval bounds", [](auto& c) { c.UpdateIntervalMinutes = 1440; }, ""},
      {"ok host name", [](auto& c) { c.DistributionAddress = "gateway-pc"; }, ""},
  });
}

// Markers match anywhere in the text and regardless of case ("xxREPLACExx", "Change-Me"), while
// "change me" and "chang-eme" do not match. Of the two Chinese texts only the longer one counts.
// Neither the empty text nor the real secret is a placeholder.
TEST(ConfigPredicates, PlaceholderValue) {
  for (const char* text : {"replace", "xxREPLACExx", "Change-Me", "changeme!", "请替换密钥"})
    EXPECT_TRUE(IsPlaceholderValue(text)) << text;
  for (const char* text : {"", "change me", "chang-eme", "替换", kSecret.c_str()})
    EXPECT_FALSE(IsPlaceholderValue(text)) << text;
}

}  // namespace
