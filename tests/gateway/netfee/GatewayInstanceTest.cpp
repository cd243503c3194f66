// The gateway instance: its sealed identity file, the hello against the TLS mock cloud, the
// state rules, the identity headers on every cloud call and the status file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/cloud/uStoreProfile.h"
#include "gateway/netfee/uGatewayInstance.h"
#include "gateway/netfee/uInstanceFile.h"
#include "platform/uFiles.h"
#include "tests/support/uMockCloud.h"
#include "tests/support/uTempDir.h"

namespace fs = std::filesystem;

namespace {

using TLines = std::vector<std::pair<std::string, std::string>>;

const std::string kBackendSecret = "backend-secret-0123456789abcdef-0123456789";
const std::string kMachineId = "3d1219c7c4c5404aaa1f6d2a48adfda4";
const std::string kHelloPath = "/gateway/instance/hello";
constexpr int64_t kNow = 1700000000;

// Each test gets its own temporary folder, mock TLS cloud and manual clock, and three fake
// machines. Machine "a" is this machine, "b" has its own key folder and the same machine id, and
// "c" shares a's key folder but has a different machine id.
class GatewayInstanceTest : public testing::Test {
 protected:
  GatewayInstanceTest() {
    // The hello body carries this time as "ts", so it must be fixed before any instance is built.
    Clock.SetUnix(kNow);
    // The current COMPUTERNAME is saved so the destructor can put it back. The status file's
    // computer line, the computer fallback in the hello, and the hash behind netfee_gateway_id all
    // read "GW-PC-ENV" from here.
    const char* previous = std::getenv("COMPUTERNAME");
    if (previous) FSavedComputerName = previous;
    setenv("COMPUTERNAME", "GW-PC-ENV", 1);
    // Machines a and b get the same id on purpose. Only the key folder differs between them, so
    // b's failure can only come from unsealing.
    Dir.Write("machine-a/machine-id", kMachineId + "\n");
    Dir.Write("machine-b/machine-id", kMachineId + "\n");
    Dir.Write("machine-c/machine-id", "ffffffffffffffffffffffffffffffff\n");
  }
  // Restores COMPUTERNAME, or removes it if it was unset before, so later tests do not inherit
  // "GW-PC-ENV".
  ~GatewayInstanceTest() override {
    if (FSavedComputerName)
      setenv("COMPUTERNAME", FSavedComputerName->c_str(), 1);
    else
      unsetenv("COMPUTERNAME");
  }

  // The same config builds both the client and the instance. NetBarId "store-7" shows up in the
  // hello body, the status file and the netfee_gateway_id hash.
  TOrvaneConfig Config(const std::string& backendSecret = kBackendSecret) const {
    TOrvaneConfig config;
    config.ServerUrl = Cloud.Url() + "/";
    config.NetBarId = "store-7";
    config.BackendClientSecret = backendSecret;
    return config;
  }

  // Machine "a" is this machine; "b" has another key and the same id, "c" the same key
  // folder as "a" and another machine id.
  TMachineProtectPaths Machine(const std::string& name = "a") const {
    // Machine "c" reuses a's key folder, so it can still unseal a's file. The stored fingerprint
    // no longer matches its id, which gives the "本机标识不一致" reason instead of an unseal failure.
    const std::string keys = name == "c" ? "a" : name;
    return {Dir / ("machine-" + keys) / "keys", Dir / ("machine-" + name) / "machine-id"};
  }

  // MachineIdentity supplies the computer, IP and MAC sent in the hello. The hello's "computer" is
  // therefore "GW-PC", not the COMPUTERNAME value. Store profiles accepted from hello answers land
  // in Profile, which tests then check.
  TGatewayInstanceOptions Options(const std::string& machine = "a") {
    TGatewayInstanceOptions options;
    options.ProgramDir = ProgramDir();
    options.Machine = Machine(machine);
    options.OnStoreProfile = [this](const std::string& json) { Profile.Set(json); };
    options.MachineIdentity = [] { return TMachineIdentity{"GW-PC", "192.168.1.10", "AA:BB:CC:DD:EE:FF"}; };
    return options;
  }

  // A cloud client wired to an instance the way the gateway wires it: once the instance
  // exists, every call carries its identity headers.
  struct TWiredClient {
    // The header callback reads Instance each time a call is made, not once at construction. A
    // client built before its instance sends no identity headers until Instance is set.
    explicit TWiredClient(const TOrvaneConfig& config)
        : Client(config, TMockCloud::CaFile(), [this](const std::string& body, TCloudHeaders& headers) {
            if (Instance) Instance->AppendHeaders(body, headers);
          }) {}
    // A non-owning pointer. The test's unique_ptr owns the instance, so every call through Client
    // has to happen while that instance is alive.
    const TGatewayInstance* Instance = nullptr;
    TCloudClient Client;
  };

  // A client for `config` that lives as long as the test.
  TWiredClient& WiredClient(const TOrvaneConfig& config) {
    // A TGatewayInstance keeps a reference to the client it was given. Clients therefore live in
    // FClients for the whole test, as unique_ptrs, so growing the vector never moves a client.
    FClients.push_back(std::make_unique<TWiredClient>(config));
    return *FClients.back();
  }

  std::unique_ptr<TGatewayInstance> NewInstance(const std::string& machine = "a",
                                                const std::string& backendSecret = kBackendSecret) {
    // The client is built first because the instance's constructor takes it. Its Instance pointer
    // is only filled in after construction.
    TWiredClient& wired = WiredClient(Config(backendSecret));
    auto instance = std::make_unique<TGatewayInstance>(
        Config(backendSecret),
        [this](const std::string& event, const std::string& text) {
          // Events can arrive from the hello work started by Start() while the test reads Lines(),
          // so every access to FLines takes this lock.
          std::lock_guard lock(FLinesLock);
          FLines.emplace_back(event, text);
        },
        wired.Client, Options(machine));
    wired.Instance = instance.get();
    return instance;
  }

  // Returns a copy taken under the lock, so callers can compare it without racing later events.
  TLines Lines() {
    std::lock_guard lock(FLinesLock);
    return FLines;
  }
  void ClearLines() {
    std::lock_guard lock(FLinesLock);
    FLines.clear();
  }

  fs::path ProgramDir() const { return Dir / "prog"; }
  // FirstStart checks the permissions of this file and its folder: 0600 for the file and 0700 for
  // the state folder.
  fs::path InstanceFile() const { return ProgramDir() / "state" / "instance.dat"; }
  std::string StatusFile() const { return Dir.Read("prog/instance-status.txt"); }

  // The "guid" stored in a sealed file is this SHA-256 of the prefix plus the machine id. Passing
  // another id, as the strict check does with "0", gives a fingerprint that no longer matches.
  std::string Fingerprint(const std::string& machineId = kMachineId) const {
    return Sha256Hex(std::string(kFingerprintPrefix) + machineId);
  }
  TJsonValue ReadInstanceFile(const std::string& machine = "a") const {
    // A missing file reads as an empty string, and Unprotect is then given that empty input.
    const std::string sealed = ReadWholeFile(InstanceFile()).value_or("");
    // Unseals with the given machine's keys. A file sealed for machine "a" can only be read back
    // with machine "a" or "c", which share the key folder.
    return ParseJson(TMachineProtect(Machine(machine)).Unprotect(sealed, kInstanceEntropyLabel));
  }
  void WriteSealedInstanceFile(const std::string& plain) const {
    fs::create_directories(InstanceFile().parent_path());
    // Seals arbitrary plaintext with machine a's keys. The strict-content test uses this so the
    // seal is valid and only the JSON inside decides the outcome.
    PublishFileAtomic(InstanceFile(), TMachineProtect(Machine("a")).Protect(plain, kInstanceEntropyLabel));
  }
  std::vector<fs::path> SetAsideFiles() const {
    std::vector<fs::path> found;
    // rfind with position 0 is a prefix test, so only names that start with "instance.dat.bad-"
    // count as set-aside copies.
    for (const auto& entry : fs::directory_iterator(InstanceFile().parent_path()))
      if (entry.path().filename().string().rfind("instance.dat.bad-", 0) == 0) found.push_back(entry.path());
    return found;
  }

  // A signed 200 hello answer echoing the request's nonce, plus `extra` members.
  TMockHandler SignedAnswer(const std::string& state, const std::string& message, const std::string& extra = "",
                            const std::string& protocol = "gateway-instance-v1") const {
    // The nonce is read from each request body and echoed as request_nonce, so the answer matches
    // the hello it replies to. `extra` is spliced in before the closing brace and must begin with
    // a comma.
    return [=](const TMockRequest& request) {
      const std::string nonce = ParseJson(request.Body).GetString("nonce").value_or("");
      const std::string body = "{\"protocol\":\"" + protocol + "\",\"request_nonce\":\"" + nonce + "\",\"state\":\"" +
                               state + "\",\"message\":" + JsonQuote(message) + extra + "}";
      // The signature covers these exact body bytes under the backend secret. Any change to the
      // body after signing would make the instance reject it.
      return TMockAnswer{.Status = 200, .Body = body, .Headers = {{"X-PC-Signature", SignHex(body, kBackendSecret)}}};
    };
  }

  // A manual clock: time moves only through SetUnix and Advance, which the throttling and status
  // timestamp tests rely on.
  TManualClock Clock{5000000, std::chrono::system_clock::time_point{}};
  TTempDir Dir;
  TMockCloud Cloud;
  TStoreProfile Profile;
  std::vector<std::unique_ptr<TWiredClient>> FClients;

 private:
  // Guards FLines, which the event sink fills from whatever thread the instance logs on.
  std::mutex FLinesLock;
  TLines FLines;
  std::optional<std::string> FSavedComputerName;
};

TCloudCall Call(const std::string& path, const std::string& body) {
  TCloudCall call;
  call.Path = path;
  call.Body = body;
  return call;
}

// Requires the exact length and only lowercase hex digits. For example, a 32-character id
// containing "A" fails.
bool IsLowerHex(const std::string& text, size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool IsPairCode(const std::string& code) {
  const std::string alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
  if (code.size() != 9 || code[4] != '-') return false;
  return (code.substr(0, 4) + code.substr(5)).find_first_not_of(alphabet) == std::string::npos;
}

// The exact line expected with an INSTANCE_REGENERATED event. It embeds the reason and only the
// first 8 characters of the new id.
std::string Regenerated(const std::string& reason, const std::string& id) {
  return "检测到网关目录来自其他电脑或系统已重装（" + reason + "），已生成新网关实例 " + id.substr(0, 8) +
         "：本店若已有在用网关，这台会显示“未启用”，换网关电脑请在商户后台“门店机器 → 门店网关”解绑原网关"
         "（双击 status.bat 查看状态）";
}

// Returns only the permission bits. If stat fails the test fails here, and the zero-initialised
// struct yields mode 0.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

}  // namespace

TEST(InstancePairCode, KnownSecrets) {
  // The pair code depends only on the secret. These two fixed secrets pin the mapping, so any
  // change to the derivation shows up here.
  EXPECT_EQ(InstancePairCode(std::string(64, '0')), "LZY3-JCVC");
  EXPECT_EQ(InstancePairCode("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), "GNX5-R7XA");
}

TEST_F(GatewayInstanceTest, FirstStartCreatesASealedIdentityThatLaterStartsKeep) {
  auto first = NewInstance();
  const std::string id = first->Id();
  EXPECT_TRUE(IsLowerHex(id, 32)) << id;
  EXPECT_TRUE(IsLowerHex(first->Epoch(), 32)) << first->Epoch();
  EXPECT_TRUE(IsPairCode(first->PairCode())) << first->PairCode();
  EXPECT_EQ(Lines(), (TLines{{"INSTANCE_CREATED", "首次生成网关实例 " + id.substr(0, 8)}}));
  // The state folder is private to the owner (0700) and the sealed file is owner read/write only
  // (0600).
  EXPECT_EQ(ModeOf(InstanceFile().parent_path()), 0700u);
  EXPECT_EQ(ModeOf(InstanceFile()), 0600u);
  // The raw file bytes must not contain the id in plain text, which shows the file is stored
  // sealed rather than as readable JSON.
  EXPECT_EQ(ReadWholeFile(InstanceFile())->find(id), std::string::npos) << "the file is sealed";

  const TJsonValue stored = ReadInstanceFile();
  // Exactly five members, with the version field "v" first.
  ASSERT_EQ(stored.Members().size(), 5u);
  EXPECT_EQ(stored.Members()[0].Name, "v");
  EXPECT_EQ(stored.GetInt64("v"), 1);
  EXPECT_EQ(stored.GetString("id"), id);
  const std::string secret = stored.GetString("secret").value_or("");
  EXPECT_TRUE(IsLowerHex(secret, 64));
  EXPECT_EQ(stored.GetString("guid"), Fingerprint());
  EXPECT_EQ(stored.GetString("created_at"), FormatLocalDateTime(LocalNow(), false));
  EXPECT_EQ(first->PairCode(), InstancePairCode(secret));
  const std::string epoch = first->Epoch();
  // The first instance is destroyed before the second starts, so the second has to load the
  // identity from disk.
  first.reset();

  ClearLines();
  auto second = NewInstance();
  EXPECT_EQ(second->Id(), id);
  EXPECT_EQ(second->PairCode(), InstancePairCode(secret));
  // The id and pair code survive a restart, but the epoch is newly drawn for each instance.
  EXPECT_NE(second->Epoch(), epoch) << "a new epoch for every process";
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(SetAsideFiles().empty());
}

TEST_F(GatewayInstanceTest, FileFromAnotherMachineIsSetAsideAndReplaced) {
  const struct {
    const char* Machine;
    const char* Reason;
  } cases[] = {{"b", "实例文件不能在本机解开"}, {"c", "本机标识不一致"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Machine);
    // Each case starts from an empty program folder so set-aside files from the previous case are
    // not counted.
    fs::remove_all(ProgramDir());
    std::string oldId, oldPair;
    {
      auto original = NewInstance("a");
      oldId = original->Id();
      oldPair = original->PairCode();
    }
    const std::string oldFile = ReadWholeFile(InstanceFile()).value_or("");
    ClearLines();

    auto moved = NewInstance(c.Machine);
    EXPECT_EQ(moved->Id().size(), 32u);
    EXPECT_NE(moved->Id(), oldId);
    EXPECT_NE(moved->PairCode(), oldPair);
    EXPECT_EQ(Lines(), (TLines{{"INSTANCE_REGENERATED", Regenerated(c.Reason, moved->Id())}}));
    const std::vector<fs::path> aside = SetAsideFiles();
    ASSERT_EQ(aside.size(), 1u);
    const std::string name = aside[0].filename().string();
    const std::string stamp = name.substr(std::string("instance.dat.bad-").size());
    // The set-aside name ends in a 14-digit stamp after "instance.dat.bad-".
    EXPECT_TRUE(stamp.size() == 14 && stamp.find_first_not_of("0123456789") == std::string::npos) << name;
    // The rejected file is kept byte for byte, and the new identity is written to a fresh
    // instance.dat.
    EXPECT_EQ(ReadWholeFile(aside[0]), oldFile);
    // The replacement is sealed for the machine that created it, so it unseals with that machine's
    // keys.
    EXPECT_EQ(ReadInstanceFile(c.Machine).GetString("id"), moved->Id());
  }
}

TEST_F(GatewayInstanceTest, InstanceFileContentIsCheckedStrictly) {
  const std::string id(32, 'a');
  const std::string secret(64, 'b');
  const auto file = [&](const std::string& v, const std::string& fileId, const std::string& fileSecret,
                        const std::string& guid) {
    // Builds the plaintext with members in the same order the instance writes them, varying only
    // v, id, secret and guid.
    return "{\"v\":" + v + ",\"id\":\"" + fileId + "\",\"secret\":\"" + fileSecret + "\",\"guid\":\"" + guid +
           "\",\"created_at\":\"2024-01-01 00:00:00\"}";
  };
  const struct {
    std::string Plain;
    std::string Reason;  // "" = accepted
  } cases[] = {
      {file("1", id, secret, Fingerprint()), ""},
      {file("1", id, secret, UpperAscii(Fingerprint())), ""},
      {file("1", std::string(31, 'a'), secret, Fingerprint()), "本机标识不一致"},
      {file("1", "A" + std::string(31, 'a'), secret, Fingerprint()), "本机标识不一致"},
      {file("1", id, std::string(63, 'b'), Fingerprint()), "本机标识不一致"},
      {file("1", id, std::string(63, 'b') + "g", Fingerprint()), "本机标识不一致"},
      {file("2", id, secret, Fingerprint()), "本机标识不一致"},
      {file("1.0", id, secret, Fingerprint()), "本机标识不一致"},
      {file("\"1\"", id, secret, Fingerprint()), "本机标识不一致"},
      {file("1", id, secret, Fingerprint("0")), "本机标识不一致"},
      {"[1,2]", "实例文件损坏"},
      {"not json", "实例文件损坏"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Plain);
    fs::remove_all(ProgramDir());
    WriteSealedInstanceFile(c.Plain);
    ClearLines();
    auto instance = NewInstance();
    if (c.Reason.empty()) {
      EXPECT_EQ(instance->Id(), id);
      EXPECT_EQ(instance->PairCode(), InstancePairCode(secret));
      EXPECT_TRUE(Lines().empty());
    } else {
      EXPECT_NE(instance->Id(), id);
      EXPECT_EQ(Lines(), (TLines{{"INSTANCE_REGENERATED", Regenerated(c.Reason, instance->Id())}}));
      EXPECT_EQ(SetAsideFiles().size(), 1u);
    }
  }
}

TEST_F(GatewayInstanceTest, UnwritableStateFolderLeavesAGatewayWithoutInstance) {
  // Puts a plain file where the state folder must go, so creating the folder fails and the
  // instance starts without an identity.
  Dir.Write("prog/state", "a file where the folder should be");
  auto instance = NewInstance();
  EXPECT_EQ(instance->Id(), "");
  EXPECT_EQ(instance->PairCode(), "");
  const TLines lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "INSTANCE_UNAVAILABLE");
  // The event text starts with the exception class name, then a colon and a space.
  EXPECT_EQ(lines[0].second.rfind("EOSError: ", 0), 0u) << lines[0].second;
  // With no identity, Headers returns nothing and the status JSON keeps every field empty with
  // state "unknown".
  EXPECT_TRUE(instance->Headers("{}").empty());
  EXPECT_EQ(instance->StatusJson(), "{\"state\":\"unknown\",\"message\":\"\",\"instance\":\"\",\"pair_code\":\"\"}");

  // HelloOnce sends nothing without an identity; the request count stays at zero.
  instance->HelloOnce();
  EXPECT_EQ(Cloud.RequestCount(), 0u);
  // A client with no header callback, to show a cloud call still goes through and carries no
  // instance header.
  TCloudClient(Config(), TMockCloud::CaFile()).Call(Call("/pc-presence", "{}"));
  ASSERT_EQ(Cloud.RequestCount(), 1u);
  EXPECT_FALSE(Cloud.Requests()[0].Headers.Has("X-Gateway-Instance"));

  const std::string at = FormatLocalDateTime(LocalNow(), false);
  // The status file still lists the store and the computer, and explains that no instance could be
  // written.
  EXPECT_EQ(StatusFile(), "门店网关实例状态（更新于 " + at +
                              "）\r\n\r\n门店编号：store-7\r\n本机电脑：GW-PC-ENV\r\n"
                              "状态：没有网关实例（state 目录无法写入，按旧版网关处理），请查看 logs 目录下的日志\r\n");
}

TEST_F(GatewayInstanceTest, StatusFileFollowsTheState) {
  auto instance = NewInstance();
  // The shared head of every status file: timestamp, store, COMPUTERNAME and the first 8
  // characters of the id, each line ending in CRLF.
  const std::string head = "门店网关实例状态（更新于 " + FormatLocalDateTime(LocalNow(), false) +
                           "）\r\n\r\n门店编号：store-7\r\n本机电脑：GW-PC-ENV\r\n实例编号：" +
                           instance->Id().substr(0, 8) + "\r\n";
  const std::string pair =
      "识别码：" + instance->PairCode() + "（商户后台“门店机器 → 门店网关”里这台电脑旁显示同一个识别码）\r\n";
  const std::string switchHint =
      "下一步：如要改用这台电脑，在商户后台“门店机器 → 门店网关”解绑原网关，或点这台的“改用这台”；约 30 "
      "秒内生效。\r\n";
  // Before any cloud answer the state is unknown, shown as the registering text with the pair code
  // and the switch hint.
  EXPECT_EQ(StatusFile(), head + "状态：正在向云端登记\r\n" + pair + "\r\n" + switchHint);

  // Moving the clock 61 seconds gives the rewritten file a different "updated at" time. Each
  // status change rewrites the file with the current time.
  Clock.Advance(std::chrono::seconds(61));
  const std::string later = FormatLocalDateTime(LocalNow(), false);
  instance->ApplyCloudState("pending", "本店网关在 PC-02");
  // The substring from the closing bracket keeps everything after the old timestamp, so only the
  // timestamp is replaced.
  EXPECT_EQ(StatusFile(), "门店网关实例状态（更新于 " + later + head.substr(head.find("）")) +
                              "状态：未启用（本店网关已绑定在另一台电脑）\r\n" + pair +
                              "说明：本店网关在 PC-02\r\n\r\n" + switchHint);

  instance->ApplyCloudState("active", "");
  // Once active, the message line and the switch hint are gone and the next step says no action is
  // needed.
  EXPECT_EQ(StatusFile(), "门店网关实例状态（更新于 " + later + head.substr(head.find("）")) + "状态：在用\r\n" + pair +
                              "\r\n下一步：无需操作。\r\n");
  EXPECT_EQ(instance->StatusJson(), "{\"state\":\"active\",\"message\":\"\",\"instance\":\"" +
                                        instance->Id().substr(0, 8) + "\",\"pair_code\":\"" + instance->PairCode() +
                                        "\"}");
}

// Drives ApplyCloudState through one sequence and checks both the resulting state and whether an
// INSTANCE_STATE line was logged.
TEST_F(GatewayInstanceTest, CloudStateFromOtherRepliesFollowsTheRules) {
  auto instance = NewInstance();
  const std::string pair = instance->PairCode();
  ClearLines();
  const struct {
    const char* State;
    const char* Message;
    const char* Expected;
    bool Logged;
  } steps[] = {
      {"unknown", "x", "unknown", false},  {"pending", "m1", "pending", true}, {"pending", "m2", "pending", false},
      {"conflict", "c", "pending", false}, {"denied", "d", "pending", false},  {"bogus", "b", "pending", false},
      {"active", "ok", "active", true},    {"replaced", "", "replaced", true}, {"revoked", "r", "revoked", true},
  };
  // Counts the logged steps so each logged step must add exactly one line, formatted as state,
  // pair code, message.
  size_t logged = 0;
  for (const auto& step : steps) {
    instance->ApplyCloudState(step.State, step.Message);
    EXPECT_EQ(instance->State(), step.Expected) << step.State;
    if (step.Logged) {
      ++logged;
      ASSERT_EQ(Lines().size(), logged) << step.State;
      EXPECT_EQ(Lines().back(),
                (std::pair<std::string, std::string>{
                    "INSTANCE_STATE", std::string(step.State) + " 识别码 " + pair + " " + step.Message}));
    }
  }
  EXPECT_EQ(Lines().size(), logged);
}

TEST_F(GatewayInstanceTest, HelloRequestsAreThrottledAndStateChangesAskForOne) {
  // A 404 hello answer leaves the state unchanged, so only the throttling decides when requests
  // are sent.
  Cloud.SetAnswer(kHelloPath, {.Status = 404});
  auto instance = NewInstance();
  instance->Start();
  // Start sends a first hello on its own, which the test waits for before asking for more.
  ASSERT_TRUE(Cloud.WaitForRequests(1, std::chrono::seconds(10), kHelloPath));

  instance->RequestHello();
  instance->RequestHello();
  // A change to pending also asks for a hello. Like the two explicit requests, it is held back
  // because 20 seconds have not passed since the last one.
  instance->ApplyCloudState("pending", "");  // asks too, within the same 20 s
  EXPECT_FALSE(Cloud.WaitForRequests(2, std::chrono::milliseconds(500), kHelloPath));

  // After 20 seconds the next request goes out.
  Clock.Advance(std::chrono::seconds(20));
  instance->RequestHello();
  ASSERT_TRUE(Cloud.WaitForRequests(2, std::chrono::seconds(10), kHelloPath));

  Clock.Advance(std::chrono::seconds(20));
  // Becoming active does not ask for a hello. Replaced does, and is sent because 20 seconds have
  // passed.
  instance->ApplyCloudState("active", "");  // no hello for becoming active
  EXPECT_FALSE(Cloud.WaitForRequests(3, std::chrono::milliseconds(500), kHelloPath));
  instance->ApplyCloudState("replaced", "");
  ASSERT_TRUE(Cloud.WaitForRequests(3, std::chrono::seconds(10), kHelloPath));

  Clock.Advance(std::chrono::seconds(20));
  // Unknown does not replace "replaced", but it still asks for a hello, which goes out.
  instance->ApplyCloudState("unknown", "");
  ASSERT_TRUE(Cloud.WaitForRequests(4, std::chrono::seconds(10), kHelloPath));
  EXPECT_EQ(instance->State(), "replaced");
  // The wait between regular hellos is 600000 ms (10 minutes) when active and 30000 ms for every
  // other listed state.
  EXPECT_EQ(TGatewayInstance::HelloWaitMs("active"), 600000u);
  for (const char* state : {"unknown", "pending", "replaced", "revoked", "conflict", "denied"})
    EXPECT_EQ(TGatewayInstance::HelloWaitMs(state), 30000u) << state;
}

TEST_F(GatewayInstanceTest, ShortBackendSecretNeverSaysHello) {
  // A 31-character backend secret stops the instance from saying hello at all, both from Start and
  // from HelloOnce.
  auto instance = NewInstance("a", std::string(31, 's'));
  instance->Start();
  instance->HelloOnce();
  EXPECT_FALSE(Cloud.WaitForRequests(1, std::chrono::milliseconds(500), kHelloPath));
  EXPECT_EQ(instance->State(), "unknown");
  EXPECT_NE(StatusFile().find("状态：正在向云端登记\r\n"), std::string::npos);
}

TEST_F(GatewayInstanceTest, HelloCarriesTheIdentityAndTakesTheSignedState) {
  // The version file has surrounding whitespace and CRLF. The hello's "version" is the trimmed
  // value cut to the form in the expected body.
  Dir.Write("prog/Orvane.version", "  2024.06.01-build-778899\r\n");
  Cloud.SetHandler(kHelloPath, SignedAnswer("active", "已启用"));
  auto instance = NewInstance();
  // The instance secret is read from the sealed file, because the hello body and the instance
  // signature both depend on it.
  const std::string secret = ReadInstanceFile().GetString("secret").value_or("");
  ClearLines();
  instance->HelloOnce();

  ASSERT_EQ(Cloud.RequestsTo(kHelloPath).size(), 1u);
  const TMockRequest request = Cloud.RequestsTo(kHelloPath)[0];
  const TJsonValue body = ParseJson(request.Body);
  const std::string nonce = body.GetString("nonce").value_or("");
  EXPECT_TRUE(IsLowerHex(nonce, 32));
  // The exact body, member order included. netfee_gateway_id hashes store, COMPUTERNAME and the
  // backend secret, so it uses GW-PC-ENV while "computer" carries the MachineIdentity name.
  const std::string expected = "{\"store\":\"store-7\",\"ts\":" + std::to_string(kNow) + ",\"nonce\":\"" + nonce +
                               "\",\"instance_id\":\"" + instance->Id() + "\",\"instance_secret\":\"" + secret +
                               "\",\"epoch\":\"" + instance->Epoch() +
                               "\",\"computer\":\"GW-PC\",\"lan_ip\":\"192.168.1.10\",\"version\":\"2024.06.01-build\","
                               "\"netfee_gateway_id\":\"" +
                               Sha256Hex("store-7|GW-PC-ENV|" + kBackendSecret) + "\"}";
  EXPECT_EQ(request.Body, expected);
  EXPECT_EQ(request.Target, kHelloPath);
  EXPECT_EQ(request.Headers.Value("User-Agent"), "Orvane/1.0");
  EXPECT_EQ(request.Headers.Value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(request.Headers.Value("Accept"), "application/json");
  // Two signatures: X-PC-Signature signs the body with the backend secret, and the instance
  // signature signs epoch, newline and body with the instance secret.
  EXPECT_EQ(request.Headers.Value("X-PC-Signature"), SignHex(expected, kBackendSecret));
  EXPECT_EQ(request.Headers.Value("X-Gateway-Instance"), instance->Id());
  EXPECT_EQ(request.Headers.Value("X-Gateway-Epoch"), instance->Epoch());
  EXPECT_EQ(request.Headers.Value("X-Gateway-Instance-Signature"),
            SignHex(instance->Epoch() + "\n" + expected, secret));

  // A signed answer with the matching nonce and protocol sets both state and message and logs one
  // INSTANCE_STATE line.
  EXPECT_EQ(instance->State(), "active");
  EXPECT_EQ(instance->Message(), "已启用");
  EXPECT_EQ(Lines(), (TLines{{"INSTANCE_STATE", "active 识别码 " + instance->PairCode() + " 已启用"}}));
}

TEST_F(GatewayInstanceTest, HelloWithoutMachineNameFallsBackToTheComputerName) {
  auto options = Options();
  // An empty machine identity makes "computer" fall back to COMPUTERNAME and leaves lan_ip empty.
  options.MachineIdentity = [] { return TMachineIdentity{}; };
  // A separate program folder, which has no version file, so "version" is empty and a new identity
  // is created there.
  options.ProgramDir = Dir / "other";
  TGatewayInstance instance(Config(), {}, WiredClient(Config()).Client, options);
  instance.HelloOnce();
  ASSERT_EQ(Cloud.RequestsTo(kHelloPath).size(), 1u);
  const TJsonValue body = ParseJson(Cloud.RequestsTo(kHelloPath)[0].Body);
  EXPECT_EQ(body.GetString("computer"), "GW-PC-ENV");
  EXPECT_EQ(body.GetString("lan_ip"), "");
  EXPECT_EQ(body.GetString("version"), "");
}

TEST_F(GatewayInstanceTest, HelloAnswersThatDoNotCount) {
  // One byte more than 8192.
  const std::string big(8193, 'x');
  const struct {
    const char* Name;
    TMockHandler Handler;
    const char* Failure;  // "" = nothing logged
  } cases[] = {
      {"unsigned", [](const TMockRequest&) { return TMockAnswer{.Status = 200, .Body = "{\"state\":\"active\"}"}; },
       "云端回复签名不对"},
      {"wrongly signed",
       [](const TMockRequest&) {
         return TMockAnswer{.Status = 200,
                            .Body = "{\"state\":\"active\"}",
                            .Headers = {{"X-PC-Signature", SignHex("{\"state\":\"active\"}", "another-key")}}};
       },
       "云端回复签名不对"},
      {"wrong nonce",
       [](const TMockRequest&) {
         const std::string body =
             "{\"protocol\":\"gateway-instance-v1\",\"request_nonce\":\"0123\",\"state\":\"active\"}";
         return TMockAnswer{
             .Status = 200, .Body = body, .Headers = {{"X-PC-Signature", SignHex(body, kBackendSecret)}}};
       },
       ""},
      {"wrong protocol", SignedAnswer("active", "", "", "gateway-instance-v2"), ""},
      {"too large",
       [big](const TMockRequest&) {
         return TMockAnswer{.Status = 200, .Body = big, .Headers = {{"X-PC-Signature", SignHex(big, kBackendSecret)}}};
       },
       "云端回复过大"},
      {"not found", [](const TMockRequest&) { return TMockAnswer{.Status = 404, .Body = "{}"}; }, ""},
      {"server error", [](const TMockRequest&) { return TMockAnswer{.Status = 500, .Body = "{}"}; }, "HTTP 500"},
      {"forbidden without JSON", [](const TMockRequest&) { return TMockAnswer{.Status = 403, .Body = "no"}; }, ""},
  };
  // One instance is reused for every case, so each case must also leave the state at unknown for
  // the next one.
  auto instance = NewInstance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Cloud.SetHandler(kHelloPath, c.Handler);
    ClearLines();
    instance->HelloOnce();
    EXPECT_EQ(instance->State(), "unknown");
    // A non-empty Failure text means exactly one INSTANCE_HELLO_FAILED line with that text.
    if (*c.Failure)
      EXPECT_EQ(Lines(), (TLines{{"INSTANCE_HELLO_FAILED", c.Failure}}));
    else
      EXPECT_TRUE(Lines().empty());
  }
  // None of these answers may set a store profile.
  EXPECT_EQ(Profile.Get(), "");
}

TEST_F(GatewayInstanceTest, ForbiddenHelloDeniesOrReportsConflict) {
  auto instance = NewInstance();
  // A 403 with JSON is accepted without a signature. Its "revoked" state is recorded as denied,
  // and its message is kept.
  Cloud.SetAnswer(kHelloPath, {.Status = 403, .Body = "{\"state\":\"revoked\",\"message\":\"已解绑\"}"});
  instance->HelloOnce();
  EXPECT_EQ(instance->State(), "denied");
  EXPECT_EQ(instance->Message(), "已解绑");

  const std::string longMessage(310, 'm');
  // A 403 can also report conflict. A 310-character message is cut to 300 characters, and the
  // status file shows the conflict text.
  Cloud.SetAnswer(kHelloPath, {.Status = 403, .Body = "{\"state\":\"conflict\",\"message\":\"" + longMessage + "\"}"});
  instance->HelloOnce();
  EXPECT_EQ(instance->State(), "conflict");
  EXPECT_EQ(instance->Message(), std::string(300, 'm'));
  EXPECT_NE(StatusFile().find("状态：实例冲突\r\n"), std::string::npos);
}

TEST_F(GatewayInstanceTest, UnreachableCloudIsLoggedWithTheFailureClass) {
  // With the mock cloud stopped the call fails at transport level. The logged text starts with the
  // exception class name.
  Cloud.Stop();
  auto instance = NewInstance();
  ClearLines();
  instance->HelloOnce();
  const TLines lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "INSTANCE_HELLO_FAILED");
  EXPECT_EQ(lines[0].second.rfind("ECloudTransportError: ", 0), 0u) << lines[0].second;
  EXPECT_EQ(instance->State(), "unknown");
}

TEST_F(GatewayInstanceTest, SignedHelloAnswerReplacesTheStoreProfile) {
  auto instance = NewInstance();
  Cloud.SetHandler(kHelloPath, SignedAnswer("pending", "",
                                            ",\"store_profile\":{\"web_origin\":\"https://shop.example\",\"store\":"
                                            "\"store-7\",\"confirmed\":true,\"extra\":1}"));
  instance->HelloOnce();
  // Only confirmed, store and web_origin are kept and written in name order; "extra" is dropped.
  EXPECT_EQ(Profile.Get(), "{\"confirmed\":true,\"store\":\"store-7\",\"web_origin\":\"https://shop.example\"}");
  EXPECT_EQ(instance->State(), "pending");

  // Each of these is refused and the earlier profile stays: confirmed given as a string,
  // web_origin missing, or the profile not being an object.
  for (const char* malformed :
       {",\"store_profile\":{\"confirmed\":\"yes\",\"store\":\"s\",\"web_origin\":\"o\"}",
        ",\"store_profile\":{\"confirmed\":false,\"store\":\"s\"}", ",\"store_profile\":\"{}\""}) {
    Cloud.SetHandler(kHelloPath, SignedAnswer("pending", "", malformed));
    instance->HelloOnce();
    EXPECT_EQ(Profile.Get(), "{\"confirmed\":true,\"store\":\"store-7\",\"web_origin\":\"https://shop.example\"}")
        << malformed;
  }

  Cloud.SetHandler(kHelloPath, SignedAnswer("active", "",
                                            ",\"store_profile\":{\"confirmed\":false,\"store\":\"store-7\","
                                            "\"web_origin\":\"\"}"));
  instance->HelloOnce();
  // A well-formed profile with confirmed false and an empty web_origin still replaces the stored
  // one.
  EXPECT_EQ(Profile.Get(), "{\"confirmed\":false,\"store\":\"store-7\",\"web_origin\":\"\"}");
}

TEST_F(GatewayInstanceTest, HeadersSignTheEpochAndTheBody) {
  auto instance = NewInstance();
  const std::string secret = ReadInstanceFile().GetString("secret").value_or("");
  // The three headers come in this order. With an empty body the signature covers just the epoch
  // and a newline.
  const TCloudHeaders expected = {{"X-Gateway-Instance", instance->Id()},
                                  {"X-Gateway-Epoch", instance->Epoch()},
                                  {"X-Gateway-Instance-Signature", SignHex(instance->Epoch() + "\n", secret)}};
  EXPECT_EQ(instance->Headers(""), expected);
  EXPECT_EQ(instance->Headers("{\"a\":1}")[2].second, SignHex(instance->Epoch() + "\n{\"a\":1}", secret));
}

TEST_F(GatewayInstanceTest, EveryCallOfTheWiredClientCarriesItsInstanceHeaders) {
  const std::string body = "{\"store\":\"store-7\",\"ts\":1,\"nonce\":\"n\"}";
  Cloud.SetAnswer("/pc-presence", {.Status = 200, .Body = "{}"});
  // Clears earlier requests so the single request checked is the one this call made.
  const auto callAndCheck = [&](const TCloudClient& client, const TGatewayInstance* expected,
                                const std::string& secret) {
    Cloud.ClearRequests();
    client.Call(Call("/pc-presence", body));
    ASSERT_EQ(Cloud.RequestCount(), 1u);
    const THttpHeaders headers = Cloud.Requests()[0].Headers;
    if (!expected) {
      EXPECT_FALSE(headers.Has("X-Gateway-Instance"));
      EXPECT_FALSE(headers.Has("X-Gateway-Epoch"));
      EXPECT_FALSE(headers.Has("X-Gateway-Instance-Signature"));
      return;
    }
    EXPECT_EQ(headers.Value("X-Gateway-Instance"), expected->Id());
    EXPECT_EQ(headers.Value("X-Gateway-Epoch"), expected->Epoch());
    EXPECT_EQ(headers.Value("X-Gateway-Instance-Signature"), SignHex(expected->Epoch() + "\n" + body, secret));
  };

  // A client whose Instance is never set sends none of the three headers.
  callAndCheck(WiredClient(Config()).Client, nullptr, "");  // no instance yet: no headers
  auto first = NewInstance();
  const std::string secret = ReadInstanceFile().GetString("secret").value_or("");
  // FClients.back() is the client NewInstance just wired to `first`.
  callAndCheck(FClients.back()->Client, first.get(), secret);

  // A second instance in the same folder loads the same id and secret but draws its own epoch, and
  // its client signs with that epoch.
  auto second = NewInstance();  // same program folder: same identity, its own epoch
  callAndCheck(FClients.back()->Client, second.get(), secret);
  EXPECT_NE(first->Epoch(), second->Epoch());
}
