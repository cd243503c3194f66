// Every state file the gateway publishes, failed at each step of its publication through
// the file-system seam: before the rename the previous file stays whole (after it, the new
// one is complete), no temporary copy is left beside it, and the failure is raised or
// logged as its owner promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/uClock.h"
#include "core/uIni.h"
#include "core/uJson.h"
#include "gateway/host/uConfig.h"
#include "gateway/netfee/uInstanceFile.h"
#include "gateway/netfee/uInstanceStatusFile.h"
#include "gateway/notices/uSeatBrand.h"
#include "gateway/notices/uShownReceipts.h"
#include "gateway/presence/uWolSender.h"
#include "platform/uFiles.h"
#include "platform/uMachineProtect.h"
#include "tests/support/uFaultFileSystem.h"
#include "tests/support/uTempDir.h"

namespace fs = std::filesystem;

namespace {

// What one owner does with the file: `Write` publishes generation 1 (the previous file)
// or 2 through `files` and tells whether it raised; `Marker` is a text only that
// generation's file holds. An owner without a previous file (the instance file is only
// ever created) writes generation 2 alone.
struct TOwner {
  const char* Name;
  fs::path File;  // relative to the program folder
  bool Raises;    // a failed publication raises (else it is swallowed, or logged)
  bool HasPrevious;
  std::function<bool(const fs::path& programDir, int generation, TFileSystem& files, std::vector<std::string>& log)>
      Write;
  std::function<std::string(int generation)> Marker;
};

bool Raised(const std::function<void()>& action) {
  try {
    action();
    return false;
  } catch (const EOSError&) {
    return true;
  }
}

TMachineProtectPaths Machine(const fs::path& programDir) {
  return {programDir.parent_path() / "machine-keys", programDir.parent_path() / "machine-id"};
}

std::vector<TOwner> Owners() {
  const int64_t later = UnixNow() + 3600;
  return {
      {"shown receipts", "state/receipt-shown.json", false, true,
       [later](const fs::path& dir, int generation, TFileSystem& files, std::vector<std::string>&) {
         TShownReceipts shown{{"nf" + std::to_string(generation), later}};
         return Raised([&] { SaveShownReceipts(dir / "state/receipt-shown.json", shown, files); });
       },
       [](int generation) { return "\"nf" + std::to_string(generation) + "\""; }},
      {"seat brand", "state/seat-brand.json", false, true,
       [](const fs::path& dir, int generation, TFileSystem& files, std::vector<std::string>&) {
         const std::string brand = "{\"product\":\"brand" + std::to_string(generation) + "\"}";
         return Raised([&] { SaveSeatBrandFile(dir / "state/seat-brand.json", brand, files); });
       },
       [](int generation) { return "brand" + std::to_string(generation); }},
      {"wake-on-LAN ids", "state/wol-sent.json", false, true,
       [](const fs::path& dir, int generation, TFileSystem& files, std::vector<std::string>& log) {
         TWolSender sender(
             dir / "state/wol-sent.json",
             [&log](const std::string& event, const std::string&, const std::string&) { log.push_back(event); }, files);
         sender.SetSendFunc([](const std::string&, const std::string&) { return true; });
         // An invalid address is remembered and written like any command, and nothing is sent.
         sender.Handle(ParseJson("[{\"id\":" + std::to_string(700 + generation) + ",\"mac\":\"not a mac\"}]"));
         return false;
       },
       [](int generation) { return "\"" + std::to_string(700 + generation) + "\""; }},
      {"Orvane.ini", "Orvane.ini", true, true,
       [](const fs::path& dir, int generation, TFileSystem& files, std::vector<std::string>&) {
         TIniFile ini;
         ini.WriteString("Orvane", "NetBarId", "store" + std::to_string(generation));
         return Raised([&] { SaveIniFile(dir / "Orvane.ini", ini, files); });
       },
       [](int generation) { return "store" + std::to_string(generation); }},
      {"instance status", kInstanceStatusFileName, false, true,
       [](const fs::path& dir, int generation, TFileSystem& files, std::vector<std::string>&) {
         const TInstanceStatusView view{"STORE" + std::to_string(generation), "GW-PC", "", "", "", ""};
         return Raised([&] { WriteInstanceStatusFile(dir, view, files); });
       },
       [](int generation) { return "STORE" + std::to_string(generation); }},
      {"instance file", std::string("state/") + kInstanceFileName, true, false,
       [](const fs::path& dir, int, TFileSystem& files, std::vector<std::string>&) {
         const TMachineProtect protect(Machine(dir));
         return Raised([&] { LoadOrCreateInstanceIdentity(dir / "state", protect, files); });
       },
       nullptr},
  };
}

// The file and whatever lies beside it under a name that starts with the file's.
int CopiesOf(const fs::path& file) {
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    copies += entry.path().filename().string().starts_with(file.filename().string());
  return copies;
}

TEST(StateFileFaults, EachStepOfEachPublicationFailsCleanly) {
  struct TStep {
    TFileCall Call;
    bool Published;  // the rename happened before the failure
  };
  const TStep steps[] = {{TFileCall::Open, false},  {TFileCall::Write, false},  {TFileCall::Sync, false},
                         {TFileCall::Close, false}, {TFileCall::Rename, false}, {TFileCall::SyncFolder, true}};
  for (const TOwner& owner : Owners()) {
    for (const TStep& step : steps) {
      SCOPED_TRACE(std::string(owner.Name) + ", failed " + FileCallName(step.Call));
      TTempDir root;
      const fs::path dir = root / "program";
      fs::create_directories(dir / "state");
      root.Write("machine-id", "0123456789abcdef0123456789abcdef\n");
      const fs::path file = dir / owner.File;
      std::vector<std::string> log;
      std::string previous;
      if (owner.HasPrevious) {
        ASSERT_FALSE(owner.Write(dir, 1, DefaultFileSystem(), log));
        previous = ReadWholeFile(file).value_or("");
        ASSERT_NE(previous.find(owner.Marker(1)), std::string::npos) << previous;
      }

      TFaultFileSystem failing;
      failing.FailAt(step.Call);
      log.clear();
      const bool raised = owner.Write(dir, 2, failing, log);
      EXPECT_EQ(raised, owner.Raises);
      if (owner.File == "state/wol-sent.json") {
        EXPECT_NE(std::find(log.begin(), log.end(), "WOL_STATE_FAILED"), log.end());
      }

      const std::optional<std::string> now = ReadWholeFile(file);
      if (step.Published) {
        ASSERT_TRUE(now.has_value());
        if (owner.Marker) {
          EXPECT_NE(now->find(owner.Marker(2)), std::string::npos) << *now;
        }
      } else if (owner.HasPrevious) {
        EXPECT_EQ(now, previous);
      } else {
        EXPECT_FALSE(now.has_value());
      }
      EXPECT_EQ(CopiesOf(file), now ? 1 : 0) << "a temporary copy was left behind";

      // The next publication through the real file system succeeds.
      EXPECT_FALSE(owner.Write(dir, 2, DefaultFileSystem(), log));
      ASSERT_TRUE(ReadWholeFile(file).has_value());
      if (owner.Marker) {
        EXPECT_NE(ReadWholeFile(file)->find(owner.Marker(2)), std::string::npos);
      }
    }
  }
}

}  // namespace
