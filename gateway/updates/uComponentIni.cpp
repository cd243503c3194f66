/*
 * Merges the gateway's connection settings into the INI file of each LAN component in a
 * distribution folder. WriteComponentIni looks up the file name for the component, loads the
 * current text (empty when missing) and applies one Apply* function. It publishes the result only
 * when the rendered text differs. Addresses, ports and keys are overwritten each time, while
 * preferences use WriteIfAbsent so existing values survive.
 */
#include "gateway/updates/uComponentIni.h"

#include "core/uText.h"
#include "gateway/host/uConfig.h"
#include "gateway/updates/uUpdateLayout.h"
#include "platform/uFiles.h"

namespace {

// A key that exists with an empty value is kept as it is, not replaced by the default.
void WriteIfAbsent(TIniFile& ini, std::string_view section, std::string_view key, std::string_view value) {
  if (!ini.ValueExists(section, key)) ini.WriteString(section, key, value);
}

// Address, port, keys and timeouts are overwritten on every call. The two tray and icon
// preferences are written only when missing.
void ApplyCashier(const TOrvaneConfig& c, const std::string& address, TIniFile& ini) {
  ini.WriteString("Tillmere", "OrvaneAddress", address);
  ini.WriteInteger("Tillmere", "OrvanePort", c.WebPort);
  ini.WriteString("Tillmere", "CashierAccessKey", c.CashierAccessKey);
  ini.WriteInteger("Tillmere", "ConnectionTimeoutMs", 3000);
  ini.WriteInteger("Tillmere", "ResponseTimeoutMs", 10000);
  WriteIfAbsent(ini, "Tillmere", "CreateDesktopIcon", "1");
  WriteIfAbsent(ini, "Tillmere", "StartupHideOnTray", "0");
  ini.WriteString("Speaker", "SpeakerAddress", c.SpeakerAddress);
  ini.WriteInteger("Speaker", "SpeakerPort", c.SpeakerPort);
  ini.WriteString("Speaker", "SpeakerKey", c.SpeakerKey);
}

void ApplySeat(const TOrvaneConfig& c, const std::string& address, TIniFile& ini) {
  // ExpectedServerUrl is removed from the seat INI on every call.
  ini.DeleteKey("Shop", "ExpectedServerUrl");
  ini.WriteString("Shop", "OrvaneAddress", address);
  ini.WriteInteger("Shop", "OrvanePort", c.WebPort);
  ini.WriteString("Shop", "GatewayAccessKey", c.GatewayAccessKey);
  ini.WriteInteger("Window", "ShowToolbar", 1);
  WriteIfAbsent(ini, "Window", "StartMaximized", "0");
  WriteIfAbsent(ini, "Window", "StartupHideOnTray", "1");
  ini.WriteInteger("Window", "EnableDevTools", 0);
  // The one old desktop-icon switch becomes one switch per icon, then goes away.
  const std::string desktopIcon = ini.ReadString("Window", "CreateDesktopIcon", "1");
  for (const char* key : {"CreateShopIcon", "CreateCallIcon", "CreateGBookIcon", "CreateNetfeeIcon"})
    WriteIfAbsent(ini, "Window", key, desktopIcon);
  WriteIfAbsent(ini, "Window", "CreateActivityIcon", ini.ReadString("Window", "CreateShopIcon", "1"));
  ini.DeleteKey("Window", "CreateDesktopIcon");
}

void ApplySpeaker(const TOrvaneConfig& c, const std::string& address, TIniFile& ini) {
  WriteIfAbsent(ini, "Speaker", "ListenAddress", "0.0.0.0");
  ini.WriteInteger("Speaker", "Port", c.SpeakerPort);
  ini.WriteString("Speaker", "SpeakerKey", c.SpeakerKey);
  // Written empty only when missing, so an existing value is left alone.
  WriteIfAbsent(ini, "Speaker", "AllowFrom", "");
  WriteIfAbsent(ini, "Speaker", "CreateDesktopIcon", "1");
  WriteIfAbsent(ini, "Speaker", "StartupHideOnTray", "1");
  ini.WriteString("Gateway", "OrvaneAddress", address);
  ini.WriteInteger("Gateway", "OrvanePort", c.WebPort);
  WriteIfAbsent(ini, "Voice", "Volume", "100");
  WriteIfAbsent(ini, "Voice", "Rate", "0");
}

void ApplySeatMachine(const TOrvaneConfig& c, const std::string& address, TIniFile& ini) {
  ini.WriteString("Gateway", "Address", address);
  ini.WriteInteger("Gateway", "Port", c.WebPort);
  WriteIfAbsent(ini, "Display", "Map", "");
  WriteIfAbsent(ini, "Display", "Monitor", "1");
  WriteIfAbsent(ini, "Display", "HideCursor", "1");
}

}  // namespace

std::string UpdateDistributionAddress(const TOrvaneConfig& config, const std::function<std::string()>& localIP) {
  std::string address = Trim(config.DistributionAddress);
  if (address.empty() && localIP) address = Trim(localIP());
  return address.empty() ? "127.0.0.1" : address;
}

// An unknown component gives "", which makes WriteComponentIni return without touching the disk.
std::string ComponentIniName(std::string_view component) {
  if (component == kCashierComponent) return "Tillmere.ini";
  if (component == kSeatComponent) return "Tovrin.ini";
  if (component == kSpeakerComponent) return "Chimeon.ini";
  if (component == kSeatMachineComponent) return "benchwick.ini";
  return "";
}

// At most one branch runs, because the component constants are compared for equality. An unknown
// component leaves `ini` unchanged.
void ApplyComponentSettings(std::string_view component, const TOrvaneConfig& config, const std::string& address,
                            TIniFile& ini) {
  if (component == kCashierComponent) ApplyCashier(config, address, ini);
  if (component == kSeatComponent) ApplySeat(config, address, ini);
  if (component == kSpeakerComponent) ApplySpeaker(config, address, ini);
  if (component == kSeatMachineComponent) ApplySeatMachine(config, address, ini);
}

void WriteComponentIni(std::string_view component, const TOrvaneConfig& config, const std::string& address,
                       const std::filesystem::path& dir, TFileSystem& fs) {
  const std::string name = ComponentIniName(component);
  if (name.empty()) return;
  const std::filesystem::path path = dir / name;
  // A missing file is treated as empty text, so the settings create it from scratch.
  const std::string before = fs.ReadFile(path).value_or("");
  TIniFile ini(before);
  ApplyComponentSettings(component, config, address, ini);
  const std::string after = ini.Render();
  // Comparing rendered text keeps an unchanged file from being rewritten on every distribution
  // pass.
  if (after != before) PublishFileAtomic(path, after, false, fs);
}
