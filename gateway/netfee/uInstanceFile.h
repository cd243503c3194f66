#pragma once
// The gateway instance's durable identity: "instance.dat" in the state folder, the JSON
// object {"v":1,"id","secret","guid","created_at"} sealed to this machine
// (platform/uMachineProtect.h). A file that does not open here, is damaged, or was made on
// another machine (its "guid" is not this machine's fingerprint) is set aside as
// "instance.dat.bad-yyyymmddhhnnss" and a new identity is made in its place.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/uFileSystem.h"
#include "platform/uMachineProtect.h"

inline constexpr const char* kInstanceFileName = "instance.dat";
// Associated data of the sealed file; never changes, or existing files stop opening.
inline constexpr std::string_view kInstanceEntropyLabel = "Orvane.GatewayInstance.1";
// Prefix of the machine fingerprint; fixed forever like the label.
inline constexpr std::string_view kFingerprintPrefix = "orvane-mguid|";

struct TInstanceIdentity {
  std::string Id;      // 32 lower-case hex characters
  std::string Secret;  // 64 lower-case hex characters
};

// What loading found, for the log: the event ("INSTANCE_CREATED", "INSTANCE_REGENERATED",
// or "" when an existing file was accepted) and its text.
struct TInstanceLoadResult {
  TInstanceIdentity Identity;
  std::string Event;
  std::string Detail;
};

// Lower-case hex SHA-256 of the fingerprint prefix followed by the machine id ("" when the
// id cannot be read).
std::string MachineFingerprint(const TMachineProtect& protect);

// Loads the identity from `stateDir`/instance.dat or makes a new one there. Raises when a
// new identity cannot be written (or the file cannot be read at all).
TInstanceLoadResult LoadOrCreateInstanceIdentity(const std::filesystem::path& stateDir, const TMachineProtect& protect,
                                                 TFileSystem& files = DefaultFileSystem());
