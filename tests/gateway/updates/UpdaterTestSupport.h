/*
 * Gives distribution-updater tests a TDistributionUpdater wired to a temporary program directory,
 * a temporary work folder and a TLS mock cloud that answers update calls through TMockUpdateCloud.
 * OfferPackage builds a package zip in the Packages folder and registers it with that cloud under
 * its component, version and code. The gateway's own updater is never launched: the
 * StartGatewayUpdater option records each TGatewayUpdate in GatewayUpdates and reports
 * GatewayUpdaterStarts, and Wait returns true at once. TLogLines collects the updater's log lines
 * under one mutex so tests can search them from any thread.
 */
#pragma once
// A distribution updater on a temporary program directory whose cloud is the TLS mock
// cloud with its update calls, and the packages it offers, built and signed in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/host/uConfig.h"
#include "gateway/updates/uDistributionUpdater.h"
#include "tests/support/uMockCloud.h"
#include "tests/support/uMockUpdateCloud.h"
#include "tests/support/uTempDir.h"
#include "tests/support/uUpdatePackage.h"

// Collects log lines from any thread.
class TLogLines {
 public:
  // The callback captures this, so this TLogLines must outlive every updater that holds the
  // callback.
  TUpdateLogProc Proc() {
    return [this](const std::string& line) {
      std::lock_guard lock(FLock);
      FLines.push_back(line);
    };
  }
  // Returns a copy taken under the lock, so callers can go through it without holding the lock.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(FLock);
    return FLines;
  }
  bool Has(const std::string& line) const {
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool HasPrefix(const std::string& prefix) const {
    for (const auto& line : Lines())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::string Text() const {
    std::string text;
    for (const auto& line : Lines()) text += line + "\n";
    return text;
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FLines;
};

class UpdaterTest : public testing::Test {
 protected:
  // UpdateCloud is built on Cloud, which is declared earlier and so is constructed first.
  UpdaterTest() : UpdateCloud(Cloud) {
    Config.ServerUrl = Cloud.Url();
    Config.NetBarId = "STORE_01";
    Config.WebPort = 58001;
    Config.CashierAccessKey = std::string(64, 'c');
    Config.GatewayAccessKey = std::string(64, 'a');
    Config.SpeakerKey = std::string(64, 'e');
    Config.SpeakerAddress = "192.168.1.20";
    Config.SpeakerPort = 58002;
    Config.DistributionAddress = "192.168.1.2";
    Config.BackendClientSecret = "backend-secret-of-at-least-32-characters";
    Config.UpdateIntervalMinutes = 30;
  }

  TUpdaterOptions Options() {
    TUpdaterOptions options;
    options.ProgramDir = Program.Path();
    options.ExtraCaFile = TMockCloud::CaFile();
    options.TempDir = Temp.Path();
    // Records the update without starting anything and answers with GatewayUpdaterStarts, so tests
    // can check what would have been started.
    options.StartGatewayUpdater = [this](const TGatewayUpdate& update) {
      GatewayUpdates.push_back(update);
      return GatewayUpdaterStarts;
    };
    // Returns true at once for any duration, so the updater never sleeps in tests.
    options.Wait = [](uint32_t) { return true; };
    return options;
  }

  std::unique_ptr<TDistributionUpdater> MakeUpdater() {
    return std::make_unique<TDistributionUpdater>(Config, Log.Proc(), Options());
  }

  // Builds, signs and offers a package of `component` with its main program.
  std::filesystem::path OfferPackage(const std::string& component, const std::string& version, int64_t code,
                                     std::function<void(TTestPackage&)> edit = {}) {
    TTestPackage package(component, version, code);
    // The component name decides the default files: Sonvire gets Sonvirex.exe, Orvane gets the
    // gateway and desk programs with the version in their contents, and any other component gets
    // its own .exe plus data/readme.txt.
    if (component == "Sonvire")
      package.Add("Sonvirex.exe", "voice program");
    else if (component == "Orvane")
      package.Add("Orvane", "gateway " + version).Add("Orvanedesk", "desk " + version);
    else
      package.Add(component + ".exe", component + " " + version).Add("data/readme.txt", "read me");
    // edit runs after the default files are added and before the zip is written, so it can add or
    // change files in the package.
    if (edit) edit(package);
    // The zip is named from the component and code, for example Orvane-20400.zip, so offering the
    // same pair twice writes over the earlier file.
    const std::filesystem::path zip = Packages / (component + "-" + std::to_string(code) + ".zip");
    package.Write(zip);
    UpdateCloud.Offer(component, zip, version, code);
    return zip;
  }

  // Counts the requests the mock cloud has received on the download path.
  size_t Downloads() const { return Cloud.RequestsTo("/pc-update/download").size(); }

  TTempDir Program;
  TTempDir Temp;
  TTempDir Packages;
  TMockCloud Cloud;
  TMockUpdateCloud UpdateCloud;
  TOrvaneConfig Config;
  TLogLines Log;
  std::vector<TGatewayUpdate> GatewayUpdates;
  // Set to false to make the fake starter report that the gateway updater did not start.
  bool GatewayUpdaterStarts = true;
};
