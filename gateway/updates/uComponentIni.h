#pragma once
// The connection settings the gateway writes into each LAN component's INI file in its
// distribution folder: the gateway's address and port and the component's keys, plus
// defaults that are written only when the café has not set them.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/uIni.h"
#include "platform/uFileSystem.h"

struct TOrvaneConfig;

// DistributionAddress trimmed; when empty the gateway PC's LAN address from `localIP`
// (may be empty); when that is empty too, "127.0.0.1".
std::string UpdateDistributionAddress(const TOrvaneConfig& config, const std::function<std::string()>& localIP);

// "Tillmere.ini", "Tovrin.ini", "Chimeon.ini", "benchwick.ini"; empty for components
// without one.
std::string ComponentIniName(std::string_view component);

// Applies the component's settings to `ini` (the file's current content).
void ApplyComponentSettings(std::string_view component, const TOrvaneConfig& config, const std::string& address,
                            TIniFile& ini);

// Reads the component's INI file in `dir` (a missing file is empty), applies the settings
// and publishes the file atomically when its text changed. Nothing for components without
// an INI file. Raises EOSError.
void WriteComponentIni(std::string_view component, const TOrvaneConfig& config, const std::string& address,
                       const std::filesystem::path& dir, TFileSystem& fs = DefaultFileSystem());
