// Loading Orvane.ini from real files in a temporary program directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "core/uCipher.h"
#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/host/uCloudRoot.h"
#include "gateway/host/uConfig.h"
#include "tests/support/uTempDir.h"

namespace fs = std::filesystem;

namespace {

// The UTF-8 byte order mark that a rewritten Orvane.ini starts with.
const std::string kBom = "\xEF\xBB\xBF";
const std::string kSecret = "9ffca606c914a89de2adc4465b0220a3";  // 32 characters

// Runs the action and returns the message of the EOrvane it throws, after checking that its class
// name is "Exception". Other exception types propagate, and no exception gives a text that no
// expected message will match.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EOrvane& e) {
    EXPECT_STREQ(e.ClassName(), "Exception") << e.what();
    return e.what();
  }
  return "(no exception)";
}

// Generated LAN keys are checked for shape only: 64 characters, all hex, none upper case.
bool IsLanKey(const std::string& key) { return key.size() == 64 && IsHexText(key) && LowerAscii(key) == key; }

class ConfigLoad : public ::testing::Test {
 protected:
  fs::path WriteIni(const std::string& content) { return FDir.Write("Orvane.ini", content); }
  std::string IniText() const { return FDir.Read("Orvane.ini"); }
  TIniFile StoredIni() const { return TIniFile(IniText()); }
  // LoadConfig can rewrite the file it loads, so tests check its effects through IniText and
  // StoredIni after loading.
  TOrvaneConfig Load() { return LoadConfig(FDir / "Orvane.ini"); }
  std::string LoadError() {
    return MessageOf([&] { Load(); });
  }
  // A file with only the two settings no load can invent, plus `extra` lines.
  fs::path WriteMinimal(const std::string& orvane = "", const std::string& sections = "") {
    return WriteIni("[Orvane]\nNetBarId=shop01\n" + orvane + "[Security]\nBackendClientSecret=" + kSecret + "\n" +
                    sections);
  }

  TTempDir FDir;
};

// A rewrite killed before its rename leaves a copy of every key beside the file; the next
// load removes exactly those copies.
TEST_F(ConfigLoad, LeftoversOfAnInterruptedRewriteAreRemovedAndNothingElse) {
  WriteMinimal();
  // Both leftovers match "Orvane.ini.tmp-" plus twelve lower-case hex characters; one has content
  // and one is empty, and both must go.
  FDir.Write("Orvane.ini.tmp-0123456789ab", "[Security]\nBackendClientSecret=" + kSecret + "\n");
  FDir.Write("Orvane.ini.tmp-a1b2c3d4e5f6", "");
  // Near misses that must survive: ten characters, upper-case hex, a .bak copy and another file's
  // leftover.
  const char* kept[] = {"Orvane.ini.tmp-0123456789", "Orvane.ini.tmp-0123456789AB", "Orvane.ini.bak",
                        "Orvanedesk.ini.tmp-0123456789ab"};
  for (const char* name : kept) FDir.Write(name, "x");
  Load();
  EXPECT_FALSE(fs::exists(FDir / "Orvane.ini.tmp-0123456789ab"));
  EXPECT_FALSE(fs::exists(FDir / "Orvane.ini.tmp-a1b2c3d4e5f6"));
  for (const char* name : kept) EXPECT_EQ(FDir.Read(name), "x") << name;
}

TEST_F(ConfigLoad, MinimalFileGetsGeneratedKeysAndEveryMissingKeyInOwnerOnlyCrLfFile) {
  WriteIni(
      "; shipped by the installer\n"
      "[Orvane]\n"
      "WebPort=58001\n"
      "NetBarId=shop01\n"
      "\n"
      "[Security]\n"
      "; from the back office\n"
      "BackendClientSecret=" +
      kSecret + "\n");
  // The file starts group- and world-readable, so the final check proves the rewrite narrows it.
  fs::permissions(FDir / "Orvane.ini", fs::perms(0644));

  const TOrvaneConfig config = Load();

  EXPECT_TRUE(config.GeneratedCashierAccessKey && config.GeneratedGatewayAccessKey && config.GeneratedSpeakerKey);
  EXPECT_TRUE(IsLanKey(config.CashierAccessKey)) << config.CashierAccessKey;
  EXPECT_TRUE(IsLanKey(config.GatewayAccessKey)) << config.GatewayAccessKey;
  EXPECT_TRUE(IsLanKey(config.SpeakerKey)) << config.SpeakerKey;
  EXPECT_NE(config.CashierAccessKey, config.GatewayAccessKey);
  // The rewrite drops the ';' comment lines, switches to CRLF with a leading BOM, and appends each
  // missing key to its section. MaxConnectionsPerIP and [Cache] Dir are not among the keys
  // written.
  EXPECT_EQ(IniText(), kBom +
                           "[Orvane]\r\nWebPort=58001\r\nNetBarId=shop01\r\n\r\n"
                           "[Security]\r\nBackendClientSecret=" +
                           kSecret +
                           "\r\nCashierGatewayKey=\r\n"
                           "CashierAccessKey=" +
                           config.CashierAccessKey +
                           "\r\n"
                           "GatewayAccessKey=" +
                           config.GatewayAccessKey +
                           "\r\n"
                           "SpeakerKey=" +
                           config.SpeakerKey +
                           "\r\n\r\n"
                           "[Speaker]\r\nSpeakerAddress=\r\nSpeakerPort=58010\r\n\r\n"
                           "[Tovrin]\r\nUpdateDir=\r\n\r\n"
                           "[Limits]\r\nMaxBodyKB=64\r\nMaxConcurrent=512\r\nRequestsPerMinutePerClient=1200\r\n\r\n"
                           "[Cache]\r\nMaxMB=4096\r\n\r\n"
                           "[Edge]\r\nEnabled=1\r\nMaxMB=256\r\nTimeoutMS=5000\r\nCloudFallback=1\r\n"
                           "BackgroundSync=1\r\nDir=\r\n");
  EXPECT_EQ(fs::status(FDir / "Orvane.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigLoad, MinimalFileLoadsWithDefaults) {
  WriteMinimal();
  const TOrvaneConfig config = Load();
  EXPECT_EQ(config.ServerUrl, kBuiltInCloudRoot);
  EXPECT_EQ(config.NetBarId, "shop01");
  EXPECT_EQ(config.ListenAddress, "0.0.0.0");
  EXPECT_EQ(config.WebPort, 58001);
  EXPECT_EQ(config.BackendClientSecret, kSecret);
  EXPECT_EQ(config.CashierGatewayKey, "");
  EXPECT_EQ(config.SpeakerAddress, "");
  EXPECT_EQ(config.SpeakerPort, 58010);
  EXPECT_EQ(config.DistributionAddress, "");
  EXPECT_EQ(config.TovrinUpdateDir, "");
  EXPECT_EQ(config.UpdateIntervalMinutes, 30);
  EXPECT_EQ(config.MaxBodyBytes, 65536);
  EXPECT_EQ(config.MaxConcurrent, 512);
  EXPECT_EQ(config.MaxConnectionsPerIP, 32);
  EXPECT_EQ(config.RequestsPerMinute, 1200);
  EXPECT_TRUE(config.CacheEnabled && config.CachePrefetch);
  EXPECT_EQ(config.CacheMaxMB, 4096);
  EXPECT_EQ(config.CacheDir, (FDir.Path() / "cache" / "web").string());
  EXPECT_TRUE(config.EdgeEnabled && config.EdgeCloudFallback && config.EdgeBackgroundSync);
  EXPECT_EQ(config.EdgeCacheMaxMB, 256);
  EXPECT_EQ(config.EdgeTimeoutMS, 5000);
  EXPECT_EQ(config.EdgeCacheDir, (FDir.Path() / "cache" / "edge").string());
}

TEST_F(ConfigLoad, SecondLoadKeepsThePersistedKeysAndGeneratesNothing) {
  WriteMinimal();
  const TOrvaneConfig first = Load();
  const TOrvaneConfig second = Load();
  EXPECT_FALSE(second.GeneratedCashierAccessKey || second.GeneratedGatewayAccessKey || second.GeneratedSpeakerKey);
  EXPECT_EQ(second.CashierAccessKey, first.CashierAccessKey);
  EXPECT_EQ(second.GatewayAccessKey, first.GatewayAccessKey);
  EXPECT_EQ(second.SpeakerKey, first.SpeakerKey);
}

TEST_F(ConfigLoad, PlaceholderKeysAreRegeneratedAndRealKeysKept) {
  // A value that is neither a placeholder nor LAN-key shaped is kept as it is; only placeholders
  // are replaced.
  const std::string ownKey = "ABCDEF0123456789abcdef0123456789-own";
  WriteMinimal("",
               "CashierAccessKey=please-REPLACE-this-with-a-random-key\nGatewayAccessKey=请替换为本店随机密钥\n"
               "SpeakerKey=" +
                   ownKey + "\n");
  const TOrvaneConfig config = Load();
  EXPECT_TRUE(config.GeneratedCashierAccessKey);
  EXPECT_TRUE(config.GeneratedGatewayAccessKey);
  EXPECT_FALSE(config.GeneratedSpeakerKey);
  EXPECT_TRUE(IsLanKey(config.CashierAccessKey));
  EXPECT_EQ(config.SpeakerKey, ownKey);
  EXPECT_EQ(StoredIni().ReadString("Security", "CashierAccessKey", ""), config.CashierAccessKey);
  EXPECT_EQ(StoredIni().ReadString("Security", "GatewayAccessKey", ""), config.GatewayAccessKey);
}

// CashierGatewayKey is never generated, so a placeholder there stops the load instead of being
// replaced.
TEST_F(ConfigLoad, PlaceholderInKeysThatAreNeverGeneratedFails) {
  struct TCase {
    std::string Line;
    std::string Message;
  };
  const TCase cases[] = {
      {"CashierGatewayKey=changeme", "CashierGatewayKey 至少需要 32 位；门店未启用收银端保护时可留空。"},
      {"CashierGatewayKey=changeme-0123456789abcdef0123456789",
       "CashierGatewayKey 仍是示例占位值，请填写门店后台生成的密钥或留空。"},
  };
  for (const TCase& c : cases) {
    WriteMinimal("", c.Line + "\n");
    EXPECT_EQ(LoadError(), c.Message) << c.Line;
    // substr(18) strips the 18 characters of "CashierGatewayKey=", leaving the value the failed
    // load must not have touched.
    EXPECT_EQ(StoredIni().ReadString("Security", "CashierGatewayKey", ""), c.Line.substr(18)) << "never replaced";
  }
  WriteIni("[Orvane]\nNetBarId=shop01\n[Security]\nBackendClientSecret=Change-Me-0123456789abcdef0123456789\n");
  EXPECT_EQ(LoadError(), "BackendClientSecret 仍是示例占位值，请填写云端随机密钥。");
}

// ServerUrl is deleted from both sections and the built-in cloud root is used. [Gateway] supplies
// values [Orvane] lacks and stays in the file.
TEST_F(ConfigLoad, RetiredServerUrlIsRemovedAndGatewaySectionIsTheFallback) {
  WriteIni(
      "[Gateway]\nServerUrl=https://old.cloud\nNetBarId=gw01\nListenAddress=192.168.1.10\n"
      "[Orvane]\nServerUrl=https://older.cloud\n"
      "[Security]\nBackendClientSecret=" +
      kSecret + "\n");
  const TOrvaneConfig config = Load();
  EXPECT_EQ(config.ServerUrl, kBuiltInCloudRoot);
  EXPECT_EQ(config.NetBarId, "gw01");
  EXPECT_EQ(config.ListenAddress, "192.168.1.10");
  EXPECT_EQ(IniText().find("ServerUrl"), std::string::npos);
  EXPECT_EQ(StoredIni().ReadString("Gateway", "NetBarId", ""), "gw01");
}

TEST_F(ConfigLoad, OrvaneSectionWinsOverGatewaySection) {
  WriteIni(
      "[Gateway]\nNetBarId=gw01\nListenAddress=192.168.1.10\n"
      "[Orvane]\nNetBarId=shop01\nListenAddress=10.0.0.2\n"
      "[Security]\nBackendClientSecret=" +
      kSecret + "\n");
  const TOrvaneConfig config = Load();
  EXPECT_EQ(config.NetBarId, "shop01");
  EXPECT_EQ(config.ListenAddress, "10.0.0.2");
}

// Removing ServerUrl happens before NetBarId is validated, so the removal is saved even though the
// load throws.
TEST_F(ConfigLoad, RetiredServerUrlIsRemovedEvenWhenTheLoadFailsLater) {
  WriteIni("[Orvane]\nServerUrl=https://old.cloud\nNetBarId=bad.id\n");
  EXPECT_EQ(LoadError(), "NetBarId 不能为空，且只能包含字母、数字、下划线和连字符。");
  EXPECT_EQ(IniText().find("ServerUrl"), std::string::npos);
}

TEST_F(ConfigLoad, WebPortOutsideRangeFailsBeforeAnythingIsWritten) {
  // "0x10000" is 65536 read as hex. Each case must leave the file byte for byte as written: no BOM
  // and no CRLF.
  for (const char* port : {"0", "65536", "-1", "0x10000"}) {
    const std::string original = std::string("[Orvane]\nNetBarId=shop01\nWebPort=") + port + "\n";
    WriteIni(original);
    EXPECT_EQ(LoadError(), "WebPort 必须是 1-65535 的有效端口。") << port;
    EXPECT_EQ(IniText(), original);
  }
  // "$FFFF" is read as hex 65535. A value that does not parse falls back to 58001 rather than
  // failing.
  WriteMinimal("WebPort=$FFFF\n");
  EXPECT_EQ(Load().WebPort, 65535);
  WriteMinimal("WebPort=not-a-port\n");
  EXPECT_EQ(Load().WebPort, 58001);
}

TEST_F(ConfigLoad, MissingFileIsNamed) { EXPECT_EQ(LoadError(), "缺少配置文件：" + (FDir / "Orvane.ini").string()); }

TEST_F(ConfigLoad, ListenAddressPresentButEmptyFailsWhileAbsentMeansAllAddresses) {
  WriteMinimal("ListenAddress=\n");
  EXPECT_EQ(LoadError(), "ListenAddress 格式不正确。通常填写 0.0.0.0。");
  WriteMinimal();
  EXPECT_EQ(Load().ListenAddress, "0.0.0.0");
}

// The limit is 32 characters of letters, digits, '_' and '-': 33 fails, 32 passes, and '.' or
// non-ASCII characters fail.
TEST_F(ConfigLoad, NetBarIdRules) {
  for (const std::string& id : {std::string(33, 'a'), std::string("shop.01"), std::string("店01")}) {
    WriteIni("[Orvane]\nNetBarId=" + id + "\n[Security]\nBackendClientSecret=" + kSecret + "\n");
    EXPECT_EQ(LoadError(), "NetBarId 不能为空，且只能包含字母、数字、下划线和连字符。") << id;
  }
  WriteIni("[Orvane]\nNetBarId=" + std::string(32, 'a') + "\n[Security]\nBackendClientSecret=" + kSecret + "\n");
  EXPECT_EQ(Load().NetBarId, std::string(32, 'a'));
}

// The check ignores case: kSecret is lower-case hex, so its upper-cased copy differs only in case
// and is still refused.
TEST_F(ConfigLoad, SameRandomValueForGatewayKeyAndCloudSecretInOtherCaseFails) {
  std::string upper = kSecret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  WriteMinimal("", "GatewayAccessKey=" + upper + "\n");
  EXPECT_EQ(LoadError(), "GatewayAccessKey 与 BackendClientSecret 必须使用不同的随机值。");
}

// The old defaults 8, 32 and 30 become 64, 512 and 1200, and the new values are saved. "0x10" is
// read as 16 but its text is left as written.
TEST_F(ConfigLoad, OldDefaultLimitsAreMigratedAndLimitsWrittenBackOnEveryLoad) {
  WriteMinimal("",
               "[Limits]\nMaxBodyKB=8\nMaxConcurrent=32\nMaxConnectionsPerIP=0x10\nRequestsPerMinutePerClient=30\n");
  TOrvaneConfig config = Load();
  EXPECT_EQ(config.MaxBodyBytes, 64 * 1024);
  EXPECT_EQ(config.MaxConcurrent, 512);
  EXPECT_EQ(config.MaxConnectionsPerIP, 16);
  EXPECT_EQ(config.RequestsPerMinute, 1200);
  const TIniFile stored = StoredIni();
  EXPECT_EQ(stored.ReadString("Limits", "MaxBodyKB", ""), "64");
  EXPECT_EQ(stored.ReadString("Limits", "MaxConcurrent", ""), "512");
  EXPECT_EQ(stored.ReadString("Limits", "RequestsPerMinutePerClient", ""), "1200");
  EXPECT_EQ(stored.ReadString("Limits", "MaxConnectionsPerIP", ""), "0x10") << "never written back";

  // Non-default values are kept but saved in decimal: "$20" becomes 32, "0x40" becomes 64 and
  // "060" becomes 60 (not octal).
  WriteMinimal("", "[Limits]\nMaxBodyKB=$20\nMaxConcurrent=0x40\nRequestsPerMinutePerClient=060\n");
  config = Load();
  EXPECT_EQ(config.MaxBodyBytes, 32 * 1024);
  EXPECT_EQ(StoredIni().ReadString("Limits", "MaxBodyKB", ""), "32");
  EXPECT_EQ(StoredIni().ReadString("Limits", "MaxConcurrent", ""), "64");
  EXPECT_EQ(StoredIni().ReadString("Limits", "RequestsPerMinutePerClient", ""), "60");
}

TEST_F(ConfigLoad, BodyLimitOutsideRangeFailsAndIsStillWrittenBack) {
  // 4194306 KiB would wrap to exactly 2048 bytes in 32 bits.
  for (const char* kib : {"1", "65", "4194306", "-4194302"}) {
    WriteMinimal("", std::string("[Limits]\nMaxBodyKB=") + kib + "\n");
    EXPECT_EQ(LoadError(), "MaxBodyKB 允许范围为 2-64。") << kib;
    EXPECT_EQ(StoredIni().ReadString("Limits", "MaxBodyKB", ""), kib);
  }
}

// Port 0 means the default. When SpeakerAddress is missing, the section is written back with the
// address key and the resolved port; when the address is present, nothing is written and "0"
// stays.
TEST_F(ConfigLoad, SpeakerPortZeroMeansDefaultAndIsWrittenWithTheMissingAddress) {
  WriteMinimal("", "[Speaker]\nSpeakerPort=0\n");
  EXPECT_EQ(Load().SpeakerPort, 58010);
  EXPECT_EQ(StoredIni().ReadString("Speaker", "SpeakerPort", ""), "58010");
  EXPECT_TRUE(StoredIni().ValueExists("Speaker", "SpeakerAddress"));

  WriteMinimal("", "[Speaker]\nSpeakerAddress=10.0.0.9\nSpeakerPort=0\n");
  const TOrvaneConfig config = Load();
  EXPECT_EQ(config.SpeakerAddress, "10.0.0.9");
  EXPECT_EQ(config.SpeakerPort, 58010);
  EXPECT_EQ(StoredIni().ReadString("Speaker", "SpeakerPort", ""), "0") << "present address: nothing added";
}

TEST_F(ConfigLoad, UpdateDirLosesItsTrailingDelimiterAndMustBeAFullPath) {
  struct TCase {
    const char* Stored;
    const char* Loaded;
  };
  // Unix, UNC in both slash styles and drive-letter paths all lose one trailing separator.
  const TCase cases[] = {{"/srv/tovrin/", "/srv/tovrin"},
                         {"\\\\nas\\share\\Tovrin\\", "\\\\nas\\share\\Tovrin"},
                         {"//nas/share/Tovrin", "//nas/share/Tovrin"},
                         {"R:\\Tools\\Tovrin\\", "R:\\Tools\\Tovrin"},
                         {"/", "/"}};  // a root stays a root rather than becoming "no directory"
  for (const TCase& c : cases) {
    WriteMinimal("", std::string("[Tovrin]\nUpdateDir=") + c.Stored + "\n");
    EXPECT_EQ(Load().TovrinUpdateDir, c.Loaded);
  }
  // A relative path is refused.
  WriteMinimal("", "[Tovrin]\nUpdateDir=tools/tovrin/\n");
  EXPECT_EQ(LoadError(), "[Tovrin] UpdateDir 必须是完整路径，如 R:\\Tools\\Tovrin 或 \\\\服务器\\共享\\Tovrin。");
}

// With Enabled=0, Dir, MaxMB and TimeoutMS go unchecked. A missing Enabled counts as enabled, so a
// share path or a relative Dir fails in both later cases.
TEST_F(ConfigLoad, EdgeChecksApplyOnlyWhenEnabled) {
  WriteMinimal("", "[Edge]\nEnabled=0\nDir=//nas/share/edge\nMaxMB=1\nTimeoutMS=1\n");
  const TOrvaneConfig config = Load();
  EXPECT_FALSE(config.EdgeEnabled);
  EXPECT_EQ(config.EdgeCacheDir, "//nas/share/edge");

  WriteMinimal("", "[Edge]\nEnabled=1\nDir=//nas/share/edge\n");
  EXPECT_EQ(LoadError(), "[Edge] Dir 必须是网关本机磁盘的完整路径。");
  WriteMinimal("", "[Edge]\nDir=cache/edge\n");
  EXPECT_EQ(LoadError(), "[Edge] Dir 必须是网关本机磁盘的完整路径。");
  WriteMinimal("", "[Edge]\nDir=/var/lib/orvane/edge\n");
  EXPECT_EQ(Load().EdgeCacheDir, "/var/lib/orvane/edge");
}

TEST_F(ConfigLoad, EdgeKeysAreAddedWithValuesInUseAndDirEmpty) {
  WriteMinimal("", "[Edge]\nEnabled=0\nTimeoutMS=2500\n");
  Load();
  const TIniFile stored = StoredIni();
  EXPECT_EQ(stored.ReadString("Edge", "Enabled", ""), "0");
  EXPECT_EQ(stored.ReadString("Edge", "TimeoutMS", ""), "2500");
  EXPECT_EQ(stored.ReadString("Edge", "MaxMB", ""), "256");
  EXPECT_EQ(stored.ReadString("Edge", "CloudFallback", ""), "1");
  EXPECT_EQ(stored.ReadString("Edge", "BackgroundSync", ""), "1");
  EXPECT_TRUE(stored.ValueExists("Edge", "Dir"));
  // The default "x" tells an empty value apart from a missing key.
  EXPECT_EQ(stored.ReadString("Edge", "Dir", "x"), "");
}

TEST_F(ConfigLoad, BillingSectionIsReadOnlyAndItsValuesAreChecked) {
  WriteMinimal();
  const TOrvaneConfig empty = Load();
  EXPECT_EQ(empty.BillingApiRoot, "");
  EXPECT_EQ(empty.BillingVendorPrivateKey, "");
  EXPECT_FALSE(StoredIni().ValueExists("Billing", "ApiRoot"));

  const TRsaKey key = TRsaKey::Generate(1024);
  // A PEM without line breaks is accepted as it stands.
  const std::string pem = "-----BEGIN PUBLIC KEY-----" + key.PublicBase64() + "-----END PUBLIC KEY-----";
  WriteMinimal("", "[Billing]\nApiRoot=https://billing.test:8443/api/Game\nVendorPublicKey=" + pem +
                       "\nVendorPrivateKey=" + key.PrivateBase64() + "\n");
  const TOrvaneConfig set = Load();
  EXPECT_EQ(set.BillingApiRoot, "https://billing.test:8443/api/Game");
  EXPECT_EQ(set.BillingVendorPublicKey, pem);
  EXPECT_EQ(set.BillingVendorPrivateKey, key.PrivateBase64());

  const std::string rootError = "[Billing] ApiRoot 必须是计费系统商户接口的 HTTPS 地址，路径以 /Game 结尾。";
  struct TCase {
    const char* Label;
    std::string Lines;
    std::string Error;
  } cases[] = {
      {"plain http", "ApiRoot=http://billing.test/Game", rootError},
      {"path not ending in /Game", "ApiRoot=https://billing.test/Game/v2", rootError},
      {"query", "ApiRoot=https://billing.test/Game?x=1", rootError},
      {"account in address", "ApiRoot=https://u:p@billing.test/Game", rootError},
      {"public key garbage", "VendorPublicKey=bm90IGEga2V5",
       "[Billing] VendorPublicKey 不是有效的 RSA 公钥（Base64 DER 或 PEM）。"},
      {"public key where private belongs", "VendorPrivateKey=" + key.PublicBase64(),
       "[Billing] VendorPrivateKey 不是有效的 RSA 私钥（Base64 DER 或 PEM）。"},
  };
  for (const auto& c : cases) {
    WriteMinimal("", "[Billing]\n" + c.Lines + "\n");
    EXPECT_EQ(LoadError(), c.Error) << c.Label;
  }
}

TEST_F(ConfigLoad, CacheMaxMBIsAddedButTheDefaultDirIsNotWritten) {
  WriteMinimal("", "[Cache]\nEnabled=0\nPrefetch=0\n");
  const TOrvaneConfig config = Load();
  EXPECT_FALSE(config.CacheEnabled);
  EXPECT_FALSE(config.CachePrefetch);
  EXPECT_EQ(StoredIni().ReadString("Cache", "MaxMB", ""), "4096");
  EXPECT_FALSE(StoredIni().ValueExists("Cache", "Dir"));

  // 63 is below the range of 64-102400 and fails even though Dir is valid.
  WriteMinimal("", "[Cache]\nMaxMB=63\nDir=/srv/web-cache\n");
  EXPECT_EQ(LoadError(), "[Cache] MaxMB 允许范围为 64-102400。");
  WriteMinimal("", "[Cache]\nDir=/srv/web-cache\n");
  EXPECT_EQ(Load().CacheDir, "/srv/web-cache");
}

// The temporary file beside the target gets a longer name than the file system allows,
// so publishing fails for real while reading the file works.
TEST_F(ConfigLoad, GeneratedKeyThatCannotBeSavedStopsTheLoad) {
  // The name is 245 + 4 = 249 characters. The rewrite's ".tmp-" plus twelve characters adds 17,
  // which makes 266 and is over the 255-byte name limit of common Linux file systems.
  const std::string name = std::string(245, 'o') + ".ini";
  // CashierAccessKey is missing, so the load must generate it and save it, which is the step that
  // fails.
  const std::string original = "[Orvane]\nNetBarId=shop01\n[Security]\nBackendClientSecret=" + kSecret +
                               "\nCashierGatewayKey=\nGatewayAccessKey=0123456789abcdef0123456789abcdef\n"
                               "SpeakerKey=own\n[Speaker]\nSpeakerAddress=\n[Tovrin]\nUpdateDir=\n";
  const fs::path file = FDir.Write(name, original);
  const std::string message = MessageOf([&] { LoadConfig(file); });
  const std::string prefix = "无法把自动生成的局域网密钥写回配置文件 " + file.string() + "：";
  const std::string suffix = "。请确认目录和 INI 可由 Orvane 服务账户写入。";
  ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
  EXPECT_TRUE(message.ends_with(suffix)) << message;
  // The message carries the system's error text for the failed rename.
  EXPECT_NE(message.find("File name too long"), std::string::npos) << message;
  // The failed save leaves the original file untouched.
  EXPECT_EQ(FDir.Read(name), original);
}

// A process other than the loader holding the configuration lock, as the control centre
// does while it saves. The child keeps the lock until the test closes the release pipe
// (or dies), and is bounded by an alarm in any case.
class TLockHolderProcess {
 public:
  // The child writes one byte to `ready`: '1' if it took the lock, '0' otherwise. It then waits on
  // `release` until the parent closes its end.
  TLockHolderProcess(const std::string& lockName, bool exitWhileHolding) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    FPid = ::fork();
    if (FPid == 0) {
      ::close(ready[0]);
      ::close(release[1]);  // else the child would never see the end of the release pipe
      RunChild(lockName, exitWhileHolding, ready[1], release[0]);
    }
    ::close(ready[1]);
    ::close(release[0]);
    FRelease = release[1];
    char answer = 0;
    // The parent blocks until the child answers. If the child dies before writing, read returns 0
    // and Acquired() stays false.
    FAcquired = ::read(ready[0], &answer, 1) == 1 && answer == '1';
    ::close(ready[0]);
  }
  // Closing the write end lets the child's read return, so the wait below cannot hang on a child
  // that is still holding the lock.
  ~TLockHolderProcess() {
    ::close(FRelease);
    WaitForExit();
  }
  bool Acquired() const { return FAcquired; }
  // Resetting FPid makes a second call, e.g. from the destructor after a test called it, do
  // nothing.
  void WaitForExit() {
    if (FPid > 0) ::waitpid(FPid, nullptr, 0);
    FPid = -1;
  }

 private:
  [[noreturn]] static void RunChild(const std::string& lockName, bool exitWhileHolding, int ready, int release) {
    ::alarm(60);
    char answer = '0';
    try {
      TNamedLock lock(lockName);
      // Acquire(0) takes the lock only if it is free right now. Any exception still sends an
      // answer, so the parent never blocks.
      if (lock.Acquire(0)) answer = '1';
      (void)!::write(ready, &answer, 1);
      char ignored;
      // With exitWhileHolding the child skips the wait and exits while still holding the lock.
      if (!exitWhileHolding) (void)!::read(release, &ignored, 1);
    } catch (...) {
      (void)!::write(ready, &answer, 1);
    }
    ::_exit(0);  // skips the destructor on purpose: the kernel frees an abandoned lock
  }

  pid_t FPid = -1;
  int FRelease = -1;
  bool FAcquired = false;
};

TEST_F(ConfigLoad, LockHeldByAnotherProcessBeyondFiveSecondsFailsWithRetryMessage) {
  WriteMinimal();
  const std::string original = IniText();
  TLockHolderProcess holder(ConfigMutexName(FDir / "Orvane.ini"), /*exitWhileHolding=*/false);
  ASSERT_TRUE(holder.Acquired());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LoadError(), "配置正在由网关处理，请稍后重试。");
  // A floor of 4900 ms rather than 5000 ms leaves room for clock granularity; the file must stay
  // unchanged.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_EQ(IniText(), original);
}

TEST_F(ConfigLoad, LockAbandonedByADeadProcessIsTaken) {
  WriteMinimal();
  TLockHolderProcess holder(ConfigMutexName(FDir / "Orvane.ini"), /*exitWhileHolding=*/true);
  ASSERT_TRUE(holder.Acquired());
  holder.WaitForExit();
  EXPECT_EQ(Load().NetBarId, "shop01");
}

TEST(ConfigMutex, NameHashesTheLowerCasedFullPath) {
  const fs::path relative = "some/Dir/../Orvane.INI";
  const std::string full = LowerAscii((fs::current_path() / "some/Orvane.INI").string());
  // "some/Dir/../Orvane.INI" is made absolute and normalised to "some/Orvane.INI", then
  // lower-cased and hashed with SHA-256.
  EXPECT_EQ(ConfigMutexName(relative), "Global\\VXNA.Orvane.Config." + Sha256Hex(full));
  // Paths that differ only in letter case map to the same lock name.
  EXPECT_EQ(ConfigMutexName("/srv/orvane/Orvane.ini"), ConfigMutexName("/SRV/Orvane/orvane.ini"));
}

TEST(ConfigMutex, ReleaseLetsTheNextHolderIn) {
  TTempDir dir;
  TConfigMutexHandle first = AcquireConfigMutex(dir / "Orvane.ini");
  ReleaseConfigMutex(first);
  // Release also nulls the caller's handle.
  EXPECT_EQ(first, nullptr);
  TConfigMutexHandle second = AcquireConfigMutex(dir / "Orvane.ini");
  EXPECT_TRUE(second->Held());
}

TEST(ConfigHelpers, LocalStartUrl) { EXPECT_EQ(LocalStartUrl(58001), "http://127.0.0.1:58001/__orvane/start"); }

}  // namespace
