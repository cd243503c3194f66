// The settings editor: the field table, reading with the older section, and saving only
// through a pending copy that the gateway's loader accepted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/uControlSettings.h"
#include "core/uIni.h"
#include "gateway/host/uCloudRoot.h"
#include "gateway/host/uConfig.h"
#include "platform/uFileSystem.h"
#include "tests/support/uTempDir.h"

namespace {

// At 40 characters, this secret passes the loader's 32-character minimum, which the "loader" case
// below breaks.
const std::string kSecret = "backend-secret-of-at-least-32-characters";

// The values the window passes for a complete, valid form (Section.Key=value), with
// `changes` applied ("Section.Key" → new value).
std::vector<std::string> FormValues(const std::vector<std::pair<std::string, std::string>>& changes = {}) {
  // Builds one entry per field, in table order. Each field gets its default value, except NetBarId
  // and the backend secret, which get values the loader accepts.
  std::vector<std::string> values;
  for (const TControlField& field : ControlFields()) {
    const std::string name = field.Section + "." + field.Key;
    std::string value = field.DefaultValue;
    if (name == "Orvane.NetBarId") value = "STORE_01";
    if (name == "Security.BackendClientSecret") value = kSecret;
    // Changes are applied in order, so a later entry for the same name wins. A name that is not in
    // the table is never emitted, which is why the server url case appends its own entry.
    for (const auto& [changed, newValue] : changes)
      if (changed == name) value = newValue;
    values.push_back(name + "=" + value);
  }
  return values;
}

std::string SaveRefusal(TControlSettings& settings, const std::vector<std::string>& values) {
  try {
    // Returns the refusal text, or "(saved)" when Save throws nothing.
    settings.Save(values);
  } catch (const EOrvane& e) {
    return e.what();
  }
  return "(saved)";
}

// Nothing but Orvane.ini (and no pending copy) in the folder.
std::vector<std::string> FolderNames(const TTempDir& dir) {
  std::vector<std::string> names;
  // directory_iterator gives no fixed order. The tests only compare against one name, so the order
  // does not matter here.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) names.push_back(entry.path().filename());
  return names;
}

}  // namespace

TEST(ControlSettingsTest, TheFieldTableHasItsTwentySevenRowsInOrder) {
  const std::vector<TControlField>& fields = ControlFields();
  // The table has 27 rows, starting with NetBarId and ending with RequestsPerMinutePerClient.
  ASSERT_EQ(fields.size(), 27u);
  EXPECT_EQ(fields.front().Key, "NetBarId");
  EXPECT_EQ(fields.back().Key, "RequestsPerMinutePerClient");
  int secrets = 0, toggles = 0;
  // The bool flags add up as 0 or 1 each, so these are counts: 5 secret fields and 5 toggle
  // fields.
  for (const TControlField& field : fields) secrets += field.Secret, toggles += field.Toggle;
  EXPECT_EQ(secrets, 5);
  EXPECT_EQ(toggles, 5);
  EXPECT_EQ(fields[16].Hint, "留空用 cache\\\\web");  // two backslashes, as shown
  EXPECT_EQ(fields[19].Hint, "留空用 cache\\\\edge；须为本地绝对路径");
  EXPECT_EQ(fields[12].Key, "SpeakerKey");
  // Row 12 is SpeakerKey, and its group is 1.
  EXPECT_EQ(fields[12].Group, 1);
}

TEST(ControlSettingsTest, ValuesComeFromTheFileTheOlderSectionOrTheDefault) {
  TTempDir dir;
  // [Gateway] is the older section. [Orvane] has no NetBarId, so the value is taken from
  // [Gateway]. The file's ServerUrl is never used.
  dir.Write("Orvane.ini", "[Gateway]\nNetBarId=OLD_ID\nServerUrl=https://evil.example\n[Orvane]\nWebPort=58002\n");
  const TControlSettings settings(dir / "Orvane.ini");
  // NetBarId falls back to the older section.
  EXPECT_EQ(settings.Value("Orvane", "NetBarId", ""), "OLD_ID");
  // A key present in [Orvane] wins.
  EXPECT_EQ(settings.Value("Orvane", "WebPort", "58001"), "58002");
  // A key missing from both sections gives the caller's default.
  EXPECT_EQ(settings.Value("Orvane", "ListenAddress", "0.0.0.0"), "0.0.0.0");
  // Section and key are matched without regard to case. ServerUrl always returns the built-in
  // cloud root, whatever the file says.
  EXPECT_EQ(settings.Value("gateway", "serverurl", ""), kBuiltInCloudRoot);
  EXPECT_EQ(settings.Read(ControlFields()[13]), "1");  // Cache.Enabled default
  // The revision is a 64-character string taken when the file is loaded. Save compares it against
  // FileRevision of the file on disk.
  EXPECT_EQ(settings.Revision().size(), 64u);
}

// Each case must be refused with its own message. The file must stay byte for byte the same, and
// no pending copy may be left in the folder.
TEST(ControlSettingsTest, RefusalsComeInOrderAndLeaveTheFileAsItWas) {
  TTempDir dir;
  const std::string original = "[Orvane]\nNetBarId=STORE_01\n[Security]\nBackendClientSecret=" + kSecret + "\n";
  dir.Write("Orvane.ini", original);
  TControlSettings settings(dir / "Orvane.ini");
  struct TCase {
    const char* Name;
    std::vector<std::string> Values;
    std::string Message;
  };
  std::vector<std::string> withServerUrl = FormValues();
  // The key has blanks around it and is in lower case, yet it is still recognised and refused.
  withServerUrl.push_back(" orvane.serverurl =https://elsewhere.example");
  // Integer and range checks on the form come first. The last two messages come from the gateway's
  // loader, run on the pending copy. Port 0 and port 70000 get different messages, so the generic
  // range check and the port check are separate.
  const TCase cases[] = {
      {"server url", withServerUrl, "云端地址由程序固定，不能修改。"},
      {"port with a letter", FormValues({{"Orvane.WebPort", "5800a"}}), "网关端口 必须填写整数。"},
      {"port 0", FormValues({{"Orvane.WebPort", "0"}}), "网关端口 数值超出范围。"},
      {"port 70000", FormValues({{"Orvane.WebPort", "70000"}}), "网关端口须为 1 至 65535。"},
      {"missing limit", FormValues({{"Limits.MaxBodyKB", ""}}), "请求体上限（KB） 必须填写整数。"},
      {"body limit", FormValues({{"Limits.MaxBodyKB", "65"}}), "请求体上限为 2 至 64 KB。"},
      {"cache 63", FormValues({{"Cache.MaxMB", "63"}}), "静态缓存容量为 64 至 102400 MB。"},
      {"edge 4097", FormValues({{"Edge.MaxMB", "4097"}}), "只读缓存容量为 16 至 4096 MB。"},
      {"per ip", FormValues({{"Limits.MaxConnectionsPerIP", "1025"}}), "每台连接上限不能超过 1024。"},
      {"interval", FormValues({{"Updates.IntervalMinutes", "4"}}), "更新间隔为 5 至 1440 分钟。"},
      {"speaker port", FormValues({{"Speaker.SpeakerPort", "65536"}}), "播报端端口须为 1 至 65535。"},
      {"loader", FormValues({{"Security.BackendClientSecret", "short"}}),
       "BackendClientSecret 至少需要 32 位，并须与 Skyvane 的 pc_client_secret 一致。"},
      {"loader names the key", FormValues({{"Orvane.NetBarId", "a.b"}}),
       "NetBarId 不能为空，且只能包含字母、数字、下划线和连字符。"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(SaveRefusal(settings, c.Values), c.Message) << c.Name;
    EXPECT_EQ(dir.Read("Orvane.ini"), original) << c.Name;
    EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"Orvane.ini"}) << c.Name;
  }
}

TEST(ControlSettingsTest, ASaveGoesThroughTheLoaderAndReplacesTheFile) {
  TTempDir dir;
  // Both sections carry a stale ServerUrl, and the save must remove both.
  dir.Write("Orvane.ini", "[Orvane]\nNetBarId=STORE_01\nServerUrl=https://old.example\n[Gateway]\nServerUrl=x\n");
  TControlSettings settings(dir / "Orvane.ini");
  // Edge MaxMB 63 is inside its range; an empty CashierAccessKey is generated by the loader.
  settings.Save(FormValues({{"Edge.MaxMB", "63"}, {"Security.CashierAccessKey", ""}}));
  const TIniFile saved(dir.Read("Orvane.ini"));
  // The value 63 is kept for the read-only cache size.
  EXPECT_EQ(saved.ReadString("Edge", "MaxMB", ""), "63");
  // The empty CashierAccessKey was replaced with a 64-character key, and row 5 now reads that same
  // key back.
  EXPECT_EQ(saved.ReadString("Security", "CashierAccessKey", "").size(), 64u);
  EXPECT_EQ(saved.ReadString("Security", "BackendClientSecret", ""), kSecret);
  EXPECT_FALSE(saved.ValueExists("Orvane", "ServerUrl"));
  EXPECT_FALSE(saved.ValueExists("Gateway", "ServerUrl"));
  EXPECT_EQ(settings.Read(ControlFields()[5]), saved.ReadString("Security", "CashierAccessKey", ""));
  // After the save, the editor's revision matches the new file, so a second save will not be
  // refused as changed.
  EXPECT_EQ(settings.Revision(), FileRevision(dir / "Orvane.ini"));
  // The replaced file is readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(dir / "Orvane.ini").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NO_THROW(LoadConfig(dir / "Orvane.ini"));
  // No pending copy is left behind.
  EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"Orvane.ini"});
}

TEST(ControlSettingsTest, AFileChangedAfterLoadingIsNotOverwritten) {
  TTempDir dir;
  dir.Write("Orvane.ini", "[Orvane]\nNetBarId=STORE_01\n");
  TControlSettings settings(dir / "Orvane.ini");
  // The file is changed after loading, so its revision no longer matches the loaded one.
  dir.Write("Orvane.ini", "[Orvane]\nNetBarId=OTHER\n");
  EXPECT_EQ(SaveRefusal(settings, FormValues()), "配置已被其他程序更新，请重新载入后再保存。");
  // The other writer's content stays in place.
  EXPECT_EQ(dir.Read("Orvane.ini"), "[Orvane]\nNetBarId=OTHER\n");
}

TEST(ControlSettingsTest, AChangeWhileTheLoaderRunsIsCaughtBeforeTheReplace) {
  // A writer that ignores the configuration lock changes the file while the pending copy
  // is being loaded (the first time the pending copy is published by the loader).
  class TRacingFileSystem : public TFileSystemWrapper {
   public:
    TRacingFileSystem(const std::filesystem::path& file) : TFileSystemWrapper(DefaultFileSystem()), FFile(file) {}
    std::optional<std::string> ReadFile(const std::filesystem::path& path) override {
      if (path == FFile && ++FReads == 3) {
        // CreateRestrictedFile refuses a path that already exists, so the file is removed first.
        // It is then recreated empty and owner-only, which gives it a different revision.
        DefaultFileSystem().Remove(FFile);
        CreateRestrictedFile(FFile);
      }
      return TFileSystemWrapper::ReadFile(path);
    }

   private:
    std::filesystem::path FFile;
    int FReads = 0;
  };
  TTempDir dir;
  dir.Write("Orvane.ini", "[Orvane]\nNetBarId=STORE_01\n");
  TRacingFileSystem racing(dir / "Orvane.ini");
  TControlSettings settings(dir / "Orvane.ini", racing);  // read 1; revision check 2; after the loader 3
  // The third read shows the change, and the save is refused before the pending copy replaces the
  // file.
  EXPECT_EQ(SaveRefusal(settings, FormValues()), "保存前发现配置变化，请重新载入。");
  // The file is left as the racing writer made it, and the pending copy is removed.
  EXPECT_EQ(dir.Read("Orvane.ini"), "");
  EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"Orvane.ini"});
}

TEST(ControlSettingsTest, AFailedReplaceLosesNothingAndLeavesNoPendingFile) {
  class TFailingRename : public TFileSystemWrapper {
   public:
    TFailingRename() : TFileSystemWrapper(DefaultFileSystem()) {}
    void Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
      // Records the pending copy's permissions at the moment of the replace, then fails the way a
      // full disk would.
      PendingPermissions = std::filesystem::status(from).permissions() & std::filesystem::perms::all;
      (void)to;
      throw EOSError("rename: No space left on device");
    }
    std::filesystem::perms PendingPermissions = std::filesystem::perms::none;
  };
  TTempDir dir;
  const std::string original = "[Orvane]\nNetBarId=STORE_01\n";
  dir.Write("Orvane.ini", original);
  TFailingRename failing;
  TControlSettings settings(dir / "Orvane.ini", failing);
  EXPECT_EQ(SaveRefusal(settings, FormValues()), "rename: No space left on device");
  // The pending copy was already owner-only before the replace was attempted.
  EXPECT_EQ(failing.PendingPermissions, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The file keeps its old content, no pending copy remains, and the editor's loaded values are
  // unchanged.
  EXPECT_EQ(dir.Read("Orvane.ini"), original);
  EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"Orvane.ini"});
  EXPECT_EQ(settings.Value("Orvane", "NetBarId", ""), "STORE_01");
}

TEST(ControlSettingsTest, WhileTheGatewayHoldsTheConfigurationLockNothingIsSaved) {
  TTempDir dir;
  const std::string original = "[Orvane]\nNetBarId=STORE_01\n";
  dir.Write("Orvane.ini", original);
  TControlSettings settings(dir / "Orvane.ini");
  // The test takes the configuration lock the way the gateway does.
  TConfigMutexHandle gateway = AcquireConfigMutex(dir / "Orvane.ini");
  EXPECT_EQ(SaveRefusal(settings, FormValues()), "配置正在由网关处理，请稍后重试。");  // after 5 s
  EXPECT_EQ(dir.Read("Orvane.ini"), original);
  // Once the lock is released, the same save goes through and changes the file.
  ReleaseConfigMutex(gateway);
  settings.Save(FormValues());
  EXPECT_NE(dir.Read("Orvane.ini"), original);
}

TEST(ControlSettingsTest, AMissingFileIsCreatedByTheFirstSave) {
  TTempDir dir;
  TControlSettings settings(dir / "Orvane.ini");
  // A missing file has the revision "missing".
  EXPECT_EQ(settings.Revision(), "missing");
  // Reads of a missing file give the defaults; row 2 has the default 58001.
  EXPECT_EQ(settings.Read(ControlFields()[2]), "58001");
  settings.Save(FormValues());
  EXPECT_NE(settings.Revision(), "missing");
  EXPECT_EQ(TIniFile(dir.Read("Orvane.ini")).ReadString("Orvane", "NetBarId", ""), "STORE_01");
}

TEST(ControlSettingsTest, RestrictedFilesAreNewAndOwnerOnly) {
  TTempDir dir;
  // CreateRestrictedFile makes a new file that only its owner can read and write.
  CreateRestrictedFile(dir / "a");
  EXPECT_EQ(std::filesystem::status(dir / "a").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second create on the same path throws EOSError instead of reusing the file.
  EXPECT_THROW(CreateRestrictedFile(dir / "a"), EOSError);
}
