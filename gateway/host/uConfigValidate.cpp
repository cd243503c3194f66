// The checks of a loaded configuration record, in their fixed order, and the text
// predicates they share with the control centre.
#include <initializer_list>

#include "core/uCipher.h"
#include "core/uText.h"
#include "core/uUrl.h"
#include "gateway/host/uConfig.h"

namespace {

// Thirty characters; the messages below state this same minimum as "32 位", so the value and those
// texts go together.
constexpr size_t kMinKeyChars = 32;

// Throws EOrvane carrying the operator-facing message, so the first failed check ends
// ValidateConfig. Being noreturn lets callers skip else branches.
[[noreturn]] void Fail(const std::string& message) { throw EOrvane(message); }

// Both bounds are inclusive: with 4..1024, the values 4 and 1024 pass and 3 fails.
bool OutOfRange(int64_t value, int64_t low, int64_t high) { return value < low || value > high; }

// Length is counted with CharCount rather than size(). An empty key counts as short.
bool IsShortKey(std::string_view key) { return CharCount(key) < kMinKeyChars; }

// Text that must be a bare host or address: no scheme, path, blank, query, fragment or user.
bool HasUrlPunctuation(std::string_view text) { return text.find_first_of("/\\ ?#@") != std::string_view::npos; }

bool IsPathDelimiter(char c) { return c == '/' || c == '\\'; }

// Characters that no Windows path may hold; the check of UNC paths keeps to them so that
// the forms café staff copy from Windows shares are judged alike.
bool IsValidPathChar(char c) {
  // The byte is widened unsigned first, so UTF-8 bytes (0x80 and above) pass as path characters.
  // Only control bytes below 0x20 and the six listed characters are refused.
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && std::string_view("\"<>|*?").find(c) == std::string_view::npos;
}

bool IsUncPath(std::string_view path) {
  // Both leading delimiters must be of one kind: "\\\\srv" and "//srv" qualify, but a mixed
  // "/\\srv" does not.
  const bool slashes = path.starts_with("//") || path.starts_with("\\\\");
  // A third delimiter is refused, so "///x" fails. So does a bare "//", which is too short.
  if (!slashes || path.size() < 3 || IsPathDelimiter(path[2])) return false;
  for (char c : path)
    if (!IsValidPathChar(c)) return false;
  return true;
}

// A rooted local path of this machine: "/…" but not the "//host" form.
bool IsRootedLocalPath(std::string_view path) { return path.starts_with("/") && !path.starts_with("//"); }

// "R:\…" as copied from a Windows machine.
bool IsWindowsDrivePath(std::string_view path) {
  // "R:" alone, or "R:/Tools" with a forward slash, is not a drive path. It needs the letter, a
  // colon and a backslash.
  if (path.size() < 3) return false;
  const char letter = path[0];
  const bool isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  return isLetter && path[1] == ':' && path[2] == '\\';
}

// An empty path fails every form. Callers that allow an empty directory test for it before calling
// this.
bool IsFullUpdateDir(std::string_view path) {
  return IsUncPath(path) || IsRootedLocalPath(path) || IsWindowsDrivePath(path);
}

void ValidateServerUrl(const std::string& serverUrl) {
  TUrl url;
  try {
    url = ParseUrl(serverUrl);
  } catch (const EUrlError& e) {
    Fail(std::string("ServerUrl 不是有效网址：") + e.what());
  }
  // The scheme is compared ignoring case. A host made only of blanks counts as missing.
  if (!EqualsIgnoreCase(url.Scheme, "https") || Trim(url.Host).empty())
    Fail("ServerUrl 必须是云端 Skyvane 的完整 HTTPS 地址。");
  if (!url.User.empty() || !url.Password.empty() || !url.Query.empty() || !url.Fragment.empty() ||
      (url.Path != "" && url.Path != "/"))
    Fail("ServerUrl 只填写云端 HTTPS 根地址，不要带账号、路径、参数或片段。");
  // The whole raw text is compared with the sample root, ignoring case. This runs only once the
  // URL's shape has passed.
  if (EqualsIgnoreCase(serverUrl, kSampleCloudRoot)) Fail("请把 ServerUrl 改成正式云端地址。");
}

void ValidateListener(const TOrvaneConfig& c) {
  // The id rules live in IsValidNetBarId, which the control centre shares.
  if (!IsValidNetBarId(c.NetBarId)) Fail("NetBarId 不能为空，且只能包含字母、数字、下划线和连字符。");
  if (c.ListenAddress.empty() || HasUrlPunctuation(c.ListenAddress))
    Fail("ListenAddress 格式不正确。通常填写 0.0.0.0。");
  if (c.WebPort == 0) Fail("Orvane 监听端口无效。");
}

// The two cashier keys are optional: empty skips their checks. The gateway key and the client
// secret are required, and an empty one fails as short. Length is tested before the placeholder
// markers, so a short placeholder reports its length.
void ValidateKeyShapes(const TOrvaneConfig& c) {
  const std::string& cgk = c.CashierGatewayKey;
  const std::string& cak = c.CashierAccessKey;
  if (!cgk.empty() && IsShortKey(cgk)) Fail("CashierGatewayKey 至少需要 32 位；门店未启用收银端保护时可留空。");
  if (!cgk.empty() && IsPlaceholderValue(cgk))
    Fail("CashierGatewayKey 仍是示例占位值，请填写门店后台生成的密钥或留空。");
  if (!cak.empty() && IsShortKey(cak)) Fail("CashierAccessKey 至少需要 32 位；只允许同机收银时可留空。");
  if (!cak.empty() && IsPlaceholderValue(cak)) Fail("CashierAccessKey 仍是示例占位值，请生成新的本店随机密钥。");
  if (IsShortKey(c.GatewayAccessKey)) Fail("GatewayAccessKey 至少需要 32 位，并须与本店 Tovrin 配置一致。");
  if (IsPlaceholderValue(c.GatewayAccessKey)) Fail("GatewayAccessKey 仍是示例占位值，请生成新的本店随机密钥。");
  if (IsShortKey(c.BackendClientSecret))
    Fail("BackendClientSecret 至少需要 32 位，并须与 Skyvane 的 pc_client_secret 一致。");
  if (IsPlaceholderValue(c.BackendClientSecret)) Fail("BackendClientSecret 仍是示例占位值，请填写云端随机密钥。");
}

// This runs after ValidateKeyShapes, so the two required keys are already non-empty here. Two
// empty keys therefore never report a clash before their length. Comparison ignores case, so keys
// that differ only in letter case count as equal.
void ValidateKeysDistinct(const TOrvaneConfig& c) {
  const std::string& cgk = c.CashierGatewayKey;
  const std::string& cak = c.CashierAccessKey;
  const std::string& gak = c.GatewayAccessKey;
  const std::string& secret = c.BackendClientSecret;
  if (EqualsIgnoreCase(gak, secret)) Fail("GatewayAccessKey 与 BackendClientSecret 必须使用不同的随机值。");
  if (!cgk.empty() && (EqualsIgnoreCase(cgk, gak) || EqualsIgnoreCase(cgk, secret)))
    Fail("CashierGatewayKey 必须与 GatewayAccessKey 和 BackendClientSecret 使用不同的随机值。");
  // An empty cashier gateway key is not compared, so an empty one beside a set access key raises
  // no clash.
  if (!cak.empty() &&
      (EqualsIgnoreCase(cak, gak) || EqualsIgnoreCase(cak, secret) || (!cgk.empty() && EqualsIgnoreCase(cak, cgk))))
    Fail("CashierAccessKey 必须与其他三类密钥使用不同的随机值。");
}

void ValidateLimitsAndCaches(const TOrvaneConfig& c) {
  // The record holds bytes but the message speaks in KB: 2 KB is 2048 and 64 KB is 65536.
  if (OutOfRange(c.MaxBodyBytes, 2048, 65536)) Fail("MaxBodyKB 允许范围为 2-64。");
  if (OutOfRange(c.MaxConcurrent, 4, 1024)) Fail("MaxConcurrent 允许范围为 4-1024。");
  if (OutOfRange(c.MaxConnectionsPerIP, 1, 1024)) Fail("MaxConnectionsPerIP 允许范围为 1-1024。");
  if (OutOfRange(c.CacheMaxMB, 64, 102400)) Fail("[Cache] MaxMB 允许范围为 64-102400。");
  // The edge settings are checked only while the edge is enabled, so a disabled edge may keep
  // out-of-range values.
  if (c.EdgeEnabled) {
    if (OutOfRange(c.EdgeCacheMaxMB, 16, 4096)) Fail("[Edge] MaxMB 允许范围为 16-4096。");
    if (OutOfRange(c.EdgeTimeoutMS, 1000, 10000)) Fail("[Edge] TimeoutMS 允许范围为 1000-10000。");
    // Only a rooted path of this machine is taken here. A UNC path or a Windows drive path is
    // refused for the edge cache.
    if (!IsRootedLocalPath(c.EdgeCacheDir)) Fail("[Edge] Dir 必须是网关本机磁盘的完整路径。");
  }
  if (OutOfRange(c.RequestsPerMinute, 5, 6000)) Fail("RequestsPerMinutePerClient 允许范围为 5-6000。");
}

// The update folder and the distribution address are optional; empty skips them. The interval is
// always checked.
void ValidateUpdates(const TOrvaneConfig& c) {
  if (!c.TovrinUpdateDir.empty() && !IsFullUpdateDir(c.TovrinUpdateDir))
    Fail("[Tovrin] UpdateDir 必须是完整路径，如 R:\\Tools\\Tovrin 或 \\\\服务器\\共享\\Tovrin。");
  if (OutOfRange(c.UpdateIntervalMinutes, 5, 1440)) Fail("Updates/IntervalMinutes 允许范围为 5-1440。");
  if (!c.DistributionAddress.empty() && HasUrlPunctuation(c.DistributionAddress))
    Fail("DistributionAddress 只填写复制部署后可访问的 Orvane 局域网 IP 或主机名。");
}

bool IsBillingApiRoot(const std::string& text) {
  try {
    const TUrl url = ParseUrl(text);
    return EqualsIgnoreCase(url.Scheme, "https") && !Trim(url.Host).empty() && url.User.empty() &&
           url.Password.empty() && url.Query.empty() && url.Fragment.empty() && url.Path.ends_with("/Game");
  } catch (const EUrlError&) {
    return false;
  }
}

// The parsed key is thrown away; only whether parsing raised ECryptoError decides. Any other
// exception escapes to the caller of ValidateConfig.
template <typename TParse>
bool IsKeyText(const std::string& text, TParse parse) {
  try {
    parse(text);
    return true;
  } catch (const ECryptoError&) {
    return false;
  }
}

// All three billing settings are optional. Each is checked only when set.
void ValidateBilling(const TOrvaneConfig& c) {
  if (!c.BillingApiRoot.empty() && !IsBillingApiRoot(c.BillingApiRoot))
    Fail("[Billing] ApiRoot 必须是计费系统商户接口的 HTTPS 地址，路径以 /Game 结尾。");
  if (!c.BillingVendorPublicKey.empty() && !IsKeyText(c.BillingVendorPublicKey, &TRsaKey::ParsePublic))
    Fail("[Billing] VendorPublicKey 不是有效的 RSA 公钥（Base64 DER 或 PEM）。");
  if (!c.BillingVendorPrivateKey.empty() && !IsKeyText(c.BillingVendorPrivateKey, &TRsaKey::ParsePrivate))
    Fail("[Billing] VendorPrivateKey 不是有效的 RSA 私钥（Base64 DER 或 PEM）。");
}

}  // namespace

// Each step throws on its first failure, so later steps do not run. The order decides which single
// message the operator sees.
void ValidateConfig(const TOrvaneConfig& config) {
  ValidateServerUrl(config.ServerUrl);
  ValidateListener(config);
  ValidateKeyShapes(config);
  ValidateKeysDistinct(config);
  ValidateLimitsAndCaches(config);
  ValidateUpdates(config);
  ValidateBilling(config);
}

// The markers are searched as substrings ignoring case, so "MyKey-REPLACE-1" or "CHANGEME"
// anywhere counts as a placeholder.
bool IsPlaceholderValue(std::string_view text) {
  for (std::string_view marker : {"replace", "change-me", "changeme", "请替换"})
    if (ContainsIgnoreCase(text, marker)) return true;
  return false;
}

bool IsValidNetBarId(std::string_view text) {
  // The size is in bytes, 1 to 32. Every byte outside ASCII letters, digits, '_' and '-' is
  // refused, which excludes non-ASCII text too.
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}
