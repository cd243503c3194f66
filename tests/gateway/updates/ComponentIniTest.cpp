// The connection settings written into each component's INI file.
#include <gtest/gtest.h>

#include "core/uIni.h"
#include "gateway/host/uConfig.h"
#include "gateway/updates/uComponentIni.h"
#include "tests/support/uTempDir.h"

namespace {

TOrvaneConfig IniConfig() {
  TOrvaneConfig config;
  config.WebPort = 58001;
  config.CashierAccessKey = "cashier-key";
  config.GatewayAccessKey = "seat-key";
  config.SpeakerKey = "speaker-key";
  config.SpeakerAddress = "192.168.1.20";
  config.SpeakerPort = 58002;
  return config;
}

// The address chosen for the INI files comes from a fixed order: the configured address, then the
// LAN lookup, then loopback.
TEST(ComponentIni, DistributionAddressFallsBackToTheLanAddressThenLoopback) {
  TOrvaneConfig config = IniConfig();
  config.DistributionAddress = "  10.0.0.5 ";
  EXPECT_EQ(UpdateDistributionAddress(config, [] { return "192.168.1.2"; }), "10.0.0.5");
  config.DistributionAddress = "";
  EXPECT_EQ(UpdateDistributionAddress(config, [] { return "192.168.1.2"; }), "192.168.1.2");
  // A lookup that returns an empty string, or no lookup at all ({}), falls through to loopback.
  EXPECT_EQ(UpdateDistributionAddress(config, [] { return ""; }), "127.0.0.1");
  EXPECT_EQ(UpdateDistributionAddress(config, {}), "127.0.0.1");
}

// Each row starts from an INI text, applies one component's settings and checks only the listed
// keys. Keys a row does not list are not checked.
TEST(ComponentIni, SetsConnectionValuesAndKeepsWhatTheCafeChose) {
  struct TRow {
    const char* Component;
    const char* Before;
    std::vector<std::tuple<const char*, const char*, const char*>> After;  // section, key, value ("<none>" = absent)
  };
  // The "Before" texts show what is overwritten and what is kept. Tillmere's OrvanePort=1 becomes
  // 58001 while its StartupHideOnTray=1 survives. Tovrin loses ExpectedServerUrl and [Window]
  // CreateDesktopIcon, and its EnableDevTools=1 becomes 0. From an empty file, Tovrin gets
  // CreateShopIcon and CreateActivityIcon 1, where the first Tovrin row expects 0. Chimeon's
  // Port=1 becomes 58002 and Volume=40 is kept.
  const TRow rows[] = {
      {"Tillmere",
       "[Tillmere]\r\nOrvanePort=1\r\nStartupHideOnTray=1\r\n",
       {{"Tillmere", "OrvaneAddress", "192.168.1.2"},
        {"Tillmere", "OrvanePort", "58001"},
        {"Tillmere", "CashierAccessKey", "cashier-key"},
        {"Tillmere", "ConnectionTimeoutMs", "3000"},
        {"Tillmere", "ResponseTimeoutMs", "10000"},
        {"Tillmere", "CreateDesktopIcon", "1"},
        {"Tillmere", "StartupHideOnTray", "1"},
        {"Speaker", "SpeakerAddress", "192.168.1.20"},
        {"Speaker", "SpeakerPort", "58002"},
        {"Speaker", "SpeakerKey", "speaker-key"}}},
      {"Tovrin",
       "[Shop]\r\nExpectedServerUrl=https://old\r\n[Window]\r\nCreateDesktopIcon=0\r\nCreateCallIcon=1\r\n"
       "StartMaximized=1\r\nEnableDevTools=1\r\n",
       {{"Shop", "ExpectedServerUrl", "<none>"},
        {"Shop", "OrvaneAddress", "192.168.1.2"},
        {"Shop", "OrvanePort", "58001"},
        {"Shop", "GatewayAccessKey", "seat-key"},
        {"Window", "ShowToolbar", "1"},
        {"Window", "StartMaximized", "1"},
        {"Window", "StartupHideOnTray", "1"},
        {"Window", "EnableDevTools", "0"},
        {"Window", "CreateShopIcon", "0"},
        {"Window", "CreateCallIcon", "1"},
        {"Window", "CreateGBookIcon", "0"},
        {"Window", "CreateNetfeeIcon", "0"},
        {"Window", "CreateActivityIcon", "0"},
        {"Window", "CreateDesktopIcon", "<none>"}}},
      {"Tovrin",
       "",
       {{"Window", "CreateShopIcon", "1"}, {"Window", "CreateActivityIcon", "1"}, {"Window", "StartMaximized", "0"}}},
      {"Chimeon",
       "[Voice]\r\nVolume=40\r\n[Speaker]\r\nListenAddress=192.168.1.20\r\nPort=1\r\n",
       {{"Speaker", "ListenAddress", "192.168.1.20"},
        {"Speaker", "Port", "58002"},
        {"Speaker", "SpeakerKey", "speaker-key"},
        {"Speaker", "AllowFrom", ""},
        {"Speaker", "CreateDesktopIcon", "1"},
        {"Speaker", "StartupHideOnTray", "1"},
        {"Gateway", "OrvaneAddress", "192.168.1.2"},
        {"Gateway", "OrvanePort", "58001"},
        {"Voice", "Volume", "40"},
        {"Voice", "Rate", "0"}}},
      {"Benchwick",
       "[Display]\r\nMonitor=2\r\n",
       {{"Gateway", "Address", "192.168.1.2"},
        {"Gateway", "Port", "58001"},
        {"Display", "Map", ""},
        {"Display", "Monitor", "2"},
        {"Display", "HideCursor", "1"}}},
  };
  for (const auto& row : rows) {
    // The file is built from text in memory, so the rows need no disk.
    TIniFile ini(row.Before);
    ApplyComponentSettings(row.Component, IniConfig(), "192.168.1.2", ini);
    for (const auto& [section, key, value] : row.After) {
      const std::string label = std::string(row.Component) + " [" + section + "] " + key;
      if (std::string(value) == "<none>")
        EXPECT_FALSE(ini.ValueExists(section, key)) << label;
      else
        EXPECT_EQ(ini.ReadString(section, key, "<none>"), value) << label;
    }
  }
}

// Only Benchwick gets a file. It is named in lower case and starts with the UTF-8 byte order mark.
TEST(ComponentIni, WritesTheFileOnlyForComponentsThatHaveOne) {
  TTempDir dir;
  WriteComponentIni("Benchwick", IniConfig(), "192.168.1.2", dir.Path());
  EXPECT_EQ(dir.Read("benchwick.ini").substr(0, 3), "\xEF\xBB\xBF");
  WriteComponentIni("Sonvire", IniConfig(), "192.168.1.2", dir.Path());
  WriteComponentIni("Orvane", IniConfig(), "192.168.1.2", dir.Path());
  // The directory_iterator counts every entry, folders included, so a file written for Sonvire or
  // Orvane would raise the count above 1.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

}  // namespace
