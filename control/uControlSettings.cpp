/*
 * Reads the gateway's INI configuration for the control centre's form and writes the form's values
 * back. At load time, the constructor hashes the file's bytes. Save refuses fixed cloud-address
 * keys, validates numbers, and checks that the hash is unchanged. It then writes a complete copy
 * to an owner-only pending file beside the target and lets the gateway's own LoadConfig validate
 * that copy. After a second hash check it renames the copy over the original and reloads. The
 * pending file is removed on every exit path. ControlFields fixes which keys the form reads,
 * checks and writes.
 */
#include "control/uControlSettings.h"

#include <optional>

#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/host/uCloudRoot.h"
#include "gateway/host/uConfig.h"

namespace {

bool IsServerUrl(std::string_view section, std::string_view key) {
  // ServerUrl in either section is fixed; Value answers it from kBuiltInCloudRoot and Save refuses
  // it.
  return EqualsIgnoreCase(key, "ServerUrl") &&
         (EqualsIgnoreCase(section, "Orvane") || EqualsIgnoreCase(section, "Gateway"));
}

bool IsNumeric(const TControlField& field) {
  // Every Limits field counts as numeric, and so does any field in another section whose key is
  // listed here.
  if (field.Section == "Limits") return true;
  for (const char* key : {"MaxMB", "TimeoutMS", "IntervalMinutes", "WebPort", "SpeakerPort"})
    if (field.Key == key) return true;
  return false;
}

// The value named "Section.Key" (names compare without regard to case), nullopt when absent.
std::optional<std::string> FindValue(const std::vector<std::string>& values, const TControlField& field) {
  // Form lines are "Section.Key=value". The part before the first '=' is trimmed and compared
  // without regard to case, and the first match wins. For example, " cache.maxmb =4096" matches
  // Cache.MaxMB and gives "4096"; the value is returned untrimmed.
  const std::string name = field.Section + "." + field.Key;
  for (const std::string& line : values) {
    const size_t equals = line.find('=');
    const std::string_view lineName = std::string_view(line).substr(0, equals);
    if (EqualsIgnoreCase(Trim(lineName), name))
      return equals == std::string::npos ? std::string() : line.substr(equals + 1);
  }
  return std::nullopt;
}

struct TRangeRule {
  const char* Section;  // nullptr: any section
  const char* Key;
  int64_t Low;
  int64_t High;
  const char* Message;
};

// These rules are applied after the general range of 1 to 2147483647. The two MaxMB rules are told
// apart by section, while every other rule matches its key in any section.
const TRangeRule kRangeRules[] = {
    {nullptr, "MaxBodyKB", 2, 64, "请求体上限为 2 至 64 KB。"},
    {nullptr, "WebPort", 1, 65535, "网关端口须为 1 至 65535。"},
    {nullptr, "MaxConcurrent", 4, 1024, "总连接上限为 4 至 1024。"},
    {nullptr, "MaxConnectionsPerIP", 1, 1024, "每台连接上限不能超过 1024。"},
    {nullptr, "RequestsPerMinutePerClient", 5, 6000, "请求频率范围为 5 至 6000。"},
    {"Cache", "MaxMB", 64, 102400, "静态缓存容量为 64 至 102400 MB。"},
    {"Edge", "MaxMB", 16, 4096, "只读缓存容量为 16 至 4096 MB。"},
    {nullptr, "TimeoutMS", 1000, 10000, "读取超时为 1000 至 10000 毫秒。"},
    {nullptr, "IntervalMinutes", 5, 1440, "更新间隔为 5 至 1440 分钟。"},
};

// Deletes the pending file when the save ends, whatever happened.
class TPendingFile {
 public:
  TPendingFile(std::filesystem::path path, TFileSystem& files) : FPath(std::move(path)), FFiles(files) {}
  ~TPendingFile() {
    // Exceptions are swallowed, so the destructor never throws while a failed save is unwinding.
    try {
      FFiles.Remove(FPath);
    } catch (...) {
    }
  }
  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
  TFileSystem& FFiles;
};

void WriteWholeFile(const std::filesystem::path& path, std::string_view bytes, TFileSystem& files) {
  const std::optional<TFileSystem::TFile> file = files.OpenForWrite(path, TFileSystem::TOpenMode::Truncate, true);
  try {
    files.Write(*file, bytes);
    // The data is synced before the close, so the bytes are on disk before the later rename makes
    // them the live file.
    files.Sync(*file);
  } catch (...) {
    // The file is closed on the failure path too, before the error is rethrown.
    files.Close(*file);
    throw;
  }
  files.Close(*file);
}

}  // namespace

const std::vector<TControlField>& ControlFields() {
  // The list's order is the order in which CheckNumbers reports errors and Save writes keys.
  static const std::vector<TControlField> fields = {
      {"Orvane", "NetBarId", "门店编号", "与后台门店编号一致", "", false, false, 0},
      {"Orvane", "ListenAddress", "监听地址", "", "0.0.0.0", false, false, 0},
      {"Orvane", "WebPort", "网关端口", "修改后各终端需同步", "58001", false, false, 0},
      {"Security", "BackendClientSecret", "后台通讯密钥", "来自门店后台，至少 32 位", "", true, false, 0},
      {"Security", "CashierGatewayKey", "收银访问保护密钥", "后台开启收银访问保护时才填", "", true, false, 0},
      {"Security", "CashierAccessKey", "收银本地密钥", "留空自动生成；更换后同步收银端", "", true, false, 0},
      {"Security", "GatewayAccessKey", "点购本地密钥", "留空自动生成；更换后同步点购端", "", true, false, 0},
      {"Tovrin", "UpdateDir", "无盘点购目录", "本地绝对路径或 UNC 路径，可留空", "", false, false, 1},
      {"Updates", "DistributionAddress", "分发地址", "终端访问网关的局域网地址，可留空", "", false, false, 1},
      {"Updates", "IntervalMinutes", "更新检查间隔（分钟）", "", "30", false, false, 1},
      {"Speaker", "SpeakerAddress", "播报端地址", "留空用收银电脑本机播报", "", false, false, 1},
      {"Speaker", "SpeakerPort", "播报端端口", "", "58010", false, false, 1},
      {"Security", "SpeakerKey", "播报签名密钥", "留空自动生成；收银端与播报端一致", "", true, false, 1},
      {"Cache", "Enabled", "启用静态缓存", "", "1", false, true, 2},
      {"Cache", "MaxMB", "静态缓存容量（MB）", "64 至 102400，默认 4096", "4096", false, false, 2},
      {"Cache", "Prefetch", "启用缓存预热", "", "1", false, true, 2},
      {"Cache", "Dir", "静态缓存目录", "留空用 cache\\\\web", "", false, false, 2},
      {"Edge", "Enabled", "启用本地只读投影", "只缓存云端已确认的数据", "1", false, true, 2},
      {"Edge", "MaxMB", "只读缓存容量（MB）", "16 至 4096，默认 256", "256", false, false, 2},
      {"Edge", "Dir", "只读缓存目录", "留空用 cache\\\\edge；须为本地绝对路径", "", false, false, 2},
      {"Edge", "TimeoutMS", "云端读取超时（毫秒）", "1000 至 10000", "5000", false, false, 2},
      {"Edge", "CloudFallback", "云端回源", "", "1", false, true, 2},
      {"Edge", "BackgroundSync", "后台同步", "", "1", false, true, 2},
      {"Limits", "MaxBodyKB", "请求体上限（KB）", "2 至 64，默认 64", "64", false, false, 3},
      {"Limits", "MaxConcurrent", "总连接上限", "4 至 1024，默认 512", "512", false, false, 3},
      {"Limits", "MaxConnectionsPerIP", "每台电脑连接上限", "1 至 1024，默认 32", "32", false, false, 3},
      {"Limits", "RequestsPerMinutePerClient", "每台电脑每分钟请求数", "5 至 6000，默认 1200", "1200", false, false, 3},
  };
  return fields;
}

std::string FileRevision(const std::filesystem::path& fileName, TFileSystem& files) {
  const std::optional<std::string> bytes = files.ReadFile(fileName);
  // "missing" lets an absent file at load and an absent file at save compare equal as the same
  // revision.
  return bytes ? Sha256Hex(*bytes) : "missing";
}

void CreateRestrictedFile(const std::filesystem::path& fileName, TFileSystem& files) {
  const std::optional<TFileSystem::TFile> file =
      files.OpenForWrite(fileName, TFileSystem::TOpenMode::Exclusive, /*ownerOnly=*/true);
  if (!file) throw EOSError("File exists: " + fileName.string());
  files.Close(*file);
}

TControlSettings::TControlSettings(const std::filesystem::path& fileName, TFileSystem& files)
    : FPath(std::filesystem::absolute(fileName)), FFiles(files) {
  const std::optional<std::string> bytes = FFiles.ReadFile(FPath);
  // This hash is the revision that Save compares against, twice, before it replaces the file.
  FRevision = bytes ? Sha256Hex(*bytes) : "missing";
  if (bytes) FIni.LoadFromText(*bytes);
}

std::string TControlSettings::Value(std::string_view section, std::string_view key,
                                    std::string_view defaultValue) const {
  if (IsServerUrl(section, key)) return kBuiltInCloudRoot;
  // For the Orvane section, a key missing there is read from Gateway. For example, a file with
  // only [Gateway] WebPort=58002 gives 58002 for Orvane.WebPort.
  if (section == "Orvane" && !FIni.ValueExists("Orvane", key)) return FIni.ReadString("Gateway", key, defaultValue);
  return FIni.ReadString(section, key, defaultValue);
}

std::string TControlSettings::Read(const TControlField& field) const {
  return Value(field.Section, field.Key, field.DefaultValue);
}

void TControlSettings::CheckNumbers(const std::vector<std::string>& values) const {
  for (const TControlField& field : ControlFields()) {
    if (!IsNumeric(field)) continue;
    // A numeric field missing from `values` becomes "" and fails as "not an integer", so the form
    // must supply every numeric field.
    const std::optional<int64_t> number = ParseInt64(Trim(FindValue(values, field).value_or("")));
    if (!number) throw EOrvane(field.Title + " 必须填写整数。");
    // For example, MaxBodyKB 128 passes this check but fails its rule below (2 to 64).
    if (*number < 1 || *number > 2147483647) throw EOrvane(field.Title + " 数值超出范围。");
    for (const TRangeRule& rule : kRangeRules) {
      // Cache.MaxMB 50 fails only the Cache rule; the Edge rule's section does not match, so it is
      // skipped.
      if (field.Key != rule.Key || (rule.Section != nullptr && field.Section != rule.Section)) continue;
      if (*number < rule.Low || *number > rule.High) throw EOrvane(rule.Message);
    }
  }
}

void TControlSettings::Save(const std::vector<std::string>& values) {
  // Taken before any check, so the validation, the revision checks and the rename all run under
  // the configuration mutex.
  TConfigMutexHandle mutex = AcquireConfigMutex(FPath);
  for (const std::string& line : values) {
    // Only the name before the first '=' is considered, so "gateway.serverurl=x" is refused as
    // well.
    const std::string name = Trim(std::string_view(line).substr(0, line.find('=')));
    if (EqualsIgnoreCase(name, "Orvane.ServerUrl") || EqualsIgnoreCase(name, "Gateway.ServerUrl"))
      throw EOrvane("云端地址由程序固定，不能修改。");
  }
  CheckNumbers(values);
  // A file that another program changed since the load (or the last save) is never overwritten.
  if (FileRevision(FPath, FFiles) != FRevision) throw EOrvane("配置已被其他程序更新，请重新载入后再保存。");

  FFiles.CreateFolder(FPath.parent_path(), /*ownerOnly=*/false);
  // The new GUID keeps the name unique, and keeping the file in the same folder as the target lets
  // the rename below replace it in one step.
  TPendingFile pending(FPath.string() + ".pending-{" + NewGuid() + "}", FFiles);
  // Created exclusively as owner-only; if the name already exists, this raises.
  CreateRestrictedFile(pending.Path(), FFiles);
  // Copying the loaded INI keeps keys the form does not show; removing ServerUrl leaves the
  // built-in cloud root in charge.
  TIniFile ini = FIni;
  ini.DeleteKey("Orvane", "ServerUrl");
  ini.DeleteKey("Gateway", "ServerUrl");
  for (const TControlField& field : ControlFields())
    ini.WriteString(field.Section, field.Key, Trim(FindValue(values, field).value_or("")));
  WriteWholeFile(pending.Path(), ini.Render(), FFiles);

  TControlField speakerPortField;
  speakerPortField.Section = "Speaker";
  speakerPortField.Key = "SpeakerPort";
  const std::optional<int64_t> speakerPort = ParseInt64(Trim(FindValue(values, speakerPortField).value_or("")));
  // SpeakerPort has no range rule, so it is checked here; 70000 passes the general check but fails
  // this one. A throw here leaves the live file untouched, and the pending copy is removed.
  if (speakerPort.value_or(0) < 1 || speakerPort.value_or(0) > 65535) throw EOrvane("播报端端口须为 1 至 65535。");

  // Any rejection by the gateway's loader propagates, and the live file stays as it was.
  LoadConfig(pending.Path());  // the gateway's own load and validation, keys generated into the copy
  // Checked again just before the rename, since the validation above takes time.
  if (FileRevision(FPath, FFiles) != FRevision) throw EOrvane("保存前发现配置变化，请重新载入。");

  FFiles.Rename(pending.Path(), FPath);
  // Syncing the folder makes the rename itself durable.
  FFiles.SyncFolder(FPath.parent_path());
  const std::optional<std::string> bytes = FFiles.ReadFile(FPath);
  // Reloading from disk makes FIni and FRevision match what was actually saved, including any keys
  // LoadConfig generated into the copy.
  FIni = TIniFile(bytes.value_or(""));
  FRevision = bytes ? Sha256Hex(*bytes) : "missing";
}
