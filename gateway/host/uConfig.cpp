/*
 * Loads Orvane.ini into TOrvaneConfig. LoadConfig takes the cross-process named lock, removes
 * leftovers of interrupted rewrites and runs TConfigLoader, whose steps work in a fixed order on
 * one parsed copy of the file. The steps fill in absent keys, migrate old default limits and
 * generate missing LAN keys, each publishing the whole file atomically with owner-only
 * permissions. ValidateConfig checks the finished record last. The other functions name and take
 * the lock and read or write the INI file for any caller.
 */
#include "gateway/host/uConfig.h"

#include <limits>
#include <system_error>

#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/host/uCloudRoot.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kConfigMutexWaitMs = 5000;
constexpr uint16_t kDefaultSpeakerPort = 58010;

// KiB to bytes without wrapping: a huge KiB value must stay out of range, not wrap into it.
int32_t KiBToBytes(int32_t kib) {
  // Computed in 64 bits: 2097152 KiB is 2147483648 bytes, one past the int32 maximum, so it clamps
  // to 2147483647 instead of wrapping negative.
  const int64_t bytes = static_cast<int64_t>(kib) * 1024;
  if (bytes > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (bytes < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(bytes);
}

// One trailing "\" or "/" goes; a lone root delimiter stays, since removing it would turn a
// path into "no directory".
std::string WithoutTrailingDelimiter(std::string path) {
  if (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// A value equal to the old shipped default counts as never changed. MaxBodyKB 8 becomes 64 while
// 16 stays 16, and a deliberately set 8 also becomes 64.
int32_t MigratedDefault(int32_t value, int32_t shippedBefore, int32_t current) {
  return value == shippedBefore ? current : value;
}

// The load steps, in their fixed order, over one parsed copy of the file.
class TConfigLoader {
 public:
  // The program folder is the parent of the absolute, normalized file path; the default cache
  // folders are built under it.
  explicit TConfigLoader(const fs::path& fileName)
      : FFileName(fileName), FProgramDir(fs::absolute(fileName).lexically_normal().parent_path()) {}

  // Every Save made by an earlier step stays on disk even when a later step or ValidateConfig
  // raises. ReadLimits saves on every load.
  TOrvaneConfig Load() {
    OpenFile();
    RemoveRetiredServerUrl();
    ReadListener();
    ReadKeysAndUpdates();
    AddMissingKeys();
    GenerateMissingKeys();
    ReadLimits();
    ReadCache();
    ReadEdge();
    ReadBilling();
    ValidateConfig(FConfig);
    return FConfig;
  }

 private:
  // Writes all of FIni, so each save also carries the edits of the earlier steps.
  void Save() const { SaveIniFile(FFileName, FIni); }

  void OpenFile() {
    std::error_code ec;
    // With the error_code overload, a failed check also counts as a missing file.
    if (!fs::exists(FFileName, ec)) throw EOrvane("缺少配置文件：" + FFileName.string());
    FIni = ReadIniFile(FFileName);
    // The cloud root is always the built-in one; the file cannot override it.
    FConfig.ServerUrl = kBuiltInCloudRoot;
  }

  void RemoveRetiredServerUrl() {
    if (!FIni.ValueExists("Orvane", "ServerUrl") && !FIni.ValueExists("Gateway", "ServerUrl")) return;
    FIni.DeleteKey("Orvane", "ServerUrl");
    FIni.DeleteKey("Gateway", "ServerUrl");
    // Saved only when one of the keys existed, so a file without them is not rewritten here.
    Save();
  }

  void ReadListener() {
    FConfig.NetBarId = FIni.ReadString("Orvane", "NetBarId", FIni.ReadString("Gateway", "NetBarId", ""));
    FConfig.ListenAddress =
        FIni.ReadString("Orvane", "ListenAddress", FIni.ReadString("Gateway", "ListenAddress", "0.0.0.0"));
    const int32_t port = FIni.ReadInteger("Orvane", "WebPort", 58001);
    // Checked as int32 before narrowing, so 70000 is refused instead of wrapping to 4464.
    if (port < 1 || port > 65535) throw EOrvane("WebPort 必须是 1-65535 的有效端口。");
    FConfig.WebPort = static_cast<uint16_t>(port);
  }

  void ReadKeysAndUpdates() {
    FConfig.CashierGatewayKey = FIni.ReadString("Security", "CashierGatewayKey", "");
    FConfig.CashierAccessKey = FIni.ReadString("Security", "CashierAccessKey", "");
    FConfig.GatewayAccessKey = FIni.ReadString("Security", "GatewayAccessKey", "");
    FConfig.BackendClientSecret = FIni.ReadString("Security", "BackendClientSecret", "");
    FConfig.SpeakerKey = FIni.ReadString("Security", "SpeakerKey", "");
    FConfig.DistributionAddress = FIni.ReadString("Updates", "DistributionAddress", "");
    FConfig.TovrinUpdateDir = WithoutTrailingDelimiter(FIni.ReadString("Tovrin", "UpdateDir", ""));
    FConfig.SpeakerAddress = FIni.ReadString("Speaker", "SpeakerAddress", "");
    // The port is kept as a 16-bit value; 0 (also after truncation) means the default.
    FConfig.SpeakerPort = static_cast<uint16_t>(FIni.ReadInteger("Speaker", "SpeakerPort", kDefaultSpeakerPort));
    // For example, 65536 truncates to 0 and becomes 58010, while 65537 becomes 1.
    if (FConfig.SpeakerPort == 0) FConfig.SpeakerPort = kDefaultSpeakerPort;
    FConfig.UpdateIntervalMinutes = FIni.ReadInteger("Updates", "IntervalMinutes", 30);
  }

  void AddMissingKeys() {
    if (!FIni.ValueExists("Speaker", "SpeakerAddress")) {
      FIni.WriteString("Speaker", "SpeakerAddress", "");
      // The resolved port, possibly the default, is written only alongside a newly added address
      // key.
      FIni.WriteInteger("Speaker", "SpeakerPort", FConfig.SpeakerPort);
      Save();
    }
    if (!FIni.ValueExists("Tovrin", "UpdateDir")) {
      FIni.WriteString("Tovrin", "UpdateDir", "");
      Save();
    }
    if (!FIni.ValueExists("Security", "CashierGatewayKey")) {
      FIni.WriteString("Security", "CashierGatewayKey", "");
      Save();
    }
  }

  // Generates the key when it is empty or a placeholder; true when it did.
  bool GenerateWhenMissing(const char* key, std::string& value, bool& generatedFlag) {
    // value refers to the FConfig field, so the new key replaces it there as well as in FIni.
    if (!value.empty() && !IsPlaceholderValue(value)) return false;
    value = GenerateLanKey();
    generatedFlag = true;
    FIni.WriteString("Security", key, value);
    return true;
  }

  void GenerateMissingKeys() {
    bool generated =
        GenerateWhenMissing("CashierAccessKey", FConfig.CashierAccessKey, FConfig.GeneratedCashierAccessKey);
    // Uses |= instead of || so all three keys are examined; short-circuiting would skip the later
    // keys once one was generated.
    generated |= GenerateWhenMissing("GatewayAccessKey", FConfig.GatewayAccessKey, FConfig.GeneratedGatewayAccessKey);
    generated |= GenerateWhenMissing("SpeakerKey", FConfig.SpeakerKey, FConfig.GeneratedSpeakerKey);
    if (!generated) return;
    try {
      Save();
    } catch (const std::exception& e) {
      throw EOrvane("无法把自动生成的局域网密钥写回配置文件 " + FFileName.string() + "：" + e.what() +
                    "。请确认目录和 INI 可由 Orvane 服务账户写入。");
    }
    // The file is read back after the save; the comparison ignores case.
    VerifyKeysPersisted();
  }

  // The other programs learn the keys from the file, so a key the file does not hold must
  // never be used. The speaker key is not read back.
  void VerifyKeysPersisted() const {
    const TIniFile stored = ReadIniFile(FFileName);
    if (!EqualsIgnoreCase(stored.ReadString("Security", "CashierAccessKey", ""), FConfig.CashierAccessKey) ||
        !EqualsIgnoreCase(stored.ReadString("Security", "GatewayAccessKey", ""), FConfig.GatewayAccessKey))
      throw EOrvane("自动生成的局域网密钥未能完整写回 Orvane.ini，服务已停止以避免使用未持久化密钥。");
  }

  // Earlier releases shipped 8 KiB, 32 connections and 30 requests per minute as defaults.
  void ReadLimits() {
    // MaxBodyKB, MaxConcurrent and RequestsPerMinutePerClient are written back and saved on every
    // load so migrated values persist. MaxConnectionsPerIP is only read.
    const int32_t maxBodyKB = MigratedDefault(FIni.ReadInteger("Limits", "MaxBodyKB", 64), 8, 64);
    FConfig.MaxConcurrent = MigratedDefault(FIni.ReadInteger("Limits", "MaxConcurrent", 512), 32, 512);
    FConfig.MaxConnectionsPerIP = FIni.ReadInteger("Limits", "MaxConnectionsPerIP", 32);
    FConfig.RequestsPerMinute =
        MigratedDefault(FIni.ReadInteger("Limits", "RequestsPerMinutePerClient", 1200), 30, 1200);
    FConfig.MaxBodyBytes = KiBToBytes(maxBodyKB);
    FIni.WriteInteger("Limits", "MaxBodyKB", maxBodyKB);
    FIni.WriteInteger("Limits", "MaxConcurrent", FConfig.MaxConcurrent);
    FIni.WriteInteger("Limits", "RequestsPerMinutePerClient", FConfig.RequestsPerMinute);
    Save();
  }

  void ReadCache() {
    FConfig.CacheEnabled = FIni.ReadBool("Cache", "Enabled", true);
    FConfig.CacheMaxMB = FIni.ReadInteger("Cache", "MaxMB", 4096);
    // Only MaxMB is added when absent; Enabled, Prefetch and Dir are read with defaults but never
    // written.
    if (!FIni.ValueExists("Cache", "MaxMB")) {
      FIni.WriteInteger("Cache", "MaxMB", FConfig.CacheMaxMB);
      Save();
    }
    FConfig.CachePrefetch = FIni.ReadBool("Cache", "Prefetch", true);
    FConfig.CacheDir = FIni.ReadString("Cache", "Dir", "");
    if (FConfig.CacheDir.empty()) FConfig.CacheDir = (FProgramDir / "cache" / "web").string();
  }

  void ReadEdge() {
    FConfig.EdgeEnabled = FIni.ReadBool("Edge", "Enabled", true);
    FConfig.EdgeCacheMaxMB = FIni.ReadInteger("Edge", "MaxMB", 256);
    FConfig.EdgeTimeoutMS = FIni.ReadInteger("Edge", "TimeoutMS", 5000);
    FConfig.EdgeCloudFallback = FIni.ReadBool("Edge", "CloudFallback", true);
    FConfig.EdgeBackgroundSync = FIni.ReadBool("Edge", "BackgroundSync", true);
    FConfig.EdgeCacheDir = FIni.ReadString("Edge", "Dir", "");
    // Absent keys get the values just resolved, so a file lacking TimeoutMS gains TimeoutMS=5000
    // and booleans appear as 1 or 0. One Save covers them all.
    bool added = AddIfAbsent("Enabled", FConfig.EdgeEnabled ? "1" : "0");
    added |= AddIfAbsent("MaxMB", std::to_string(FConfig.EdgeCacheMaxMB));
    added |= AddIfAbsent("TimeoutMS", std::to_string(FConfig.EdgeTimeoutMS));
    added |= AddIfAbsent("CloudFallback", FConfig.EdgeCloudFallback ? "1" : "0");
    added |= AddIfAbsent("BackgroundSync", FConfig.EdgeBackgroundSync ? "1" : "0");
    added |= AddIfAbsent("Dir", "");
    if (added) Save();
    // Dir is stored empty, so the default edge folder is computed on each load and follows the
    // program folder.
    if (FConfig.EdgeCacheDir.empty()) FConfig.EdgeCacheDir = (FProgramDir / "cache" / "edge").string();
  }

  // Read only: the section is absent until the café's billing vendor is set up.
  void ReadBilling() {
    FConfig.BillingApiRoot = FIni.ReadString("Billing", "ApiRoot", "");
    FConfig.BillingVendorPublicKey = FIni.ReadString("Billing", "VendorPublicKey", "");
    FConfig.BillingVendorPrivateKey = FIni.ReadString("Billing", "VendorPrivateKey", "");
  }

  bool AddIfAbsent(const char* key, const std::string& value) {
    if (FIni.ValueExists("Edge", key)) return false;
    FIni.WriteString("Edge", key, value);
    return true;
  }

  const fs::path FFileName;
  const fs::path FProgramDir;
  TIniFile FIni;
  TOrvaneConfig FConfig;
};

}  // namespace

TOrvaneConfig LoadConfig(const fs::path& fileName) {
  // The handle holds the lock until LoadConfig returns or raises, so the cleanup and every save
  // inside the load run under it.
  const TConfigMutexHandle mutex = AcquireConfigMutex(fileName);
  // A rewrite cut short by a kill leaves a full copy of every key beside the file. Every
  // writer holds the mutex, so none of these can be in use now.
  RemovePublicationLeftovers(fileName);
  return TConfigLoader(fileName).Load();
}

std::string ConfigMutexName(const fs::path& fileName) {
  const std::string fullPath = fs::absolute(fileName).lexically_normal().string();
  return "Global\\VXNA.Orvane.Config." + Sha256Hex(LowerAscii(fullPath));
}

TConfigMutexHandle AcquireConfigMutex(const fs::path& fileName) {
  auto lock = std::make_unique<TNamedLock>(ConfigMutexName(fileName));
  // On time-out, the unique_ptr destroys the lock object as the exception leaves.
  if (!lock->Acquire(kConfigMutexWaitMs)) throw EOrvane("配置正在由网关处理，请稍后重试。");
  return lock;
}

// Resetting destroys the TNamedLock, releasing the lock before the handle goes out of scope.
void ReleaseConfigMutex(TConfigMutexHandle& handle) { handle.reset(); }

TIniFile ReadIniFile(const fs::path& fileName) {
  const std::optional<std::string> bytes = ReadWholeFile(fileName);
  // A missing file gives an empty TIniFile, so OpenFile's existence check is what refuses a
  // missing configuration.
  return bytes ? TIniFile(*bytes) : TIniFile();
}

void SaveIniFile(const fs::path& fileName, const TIniFile& ini, TFileSystem& files) {
  PublishFileAtomic(fileName, ini.Render(), /*ownerOnly=*/true, files);
}

std::string LocalStartUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/__orvane/start"; }
