#pragma once
// Where the update subsystem keeps things under the program directory: the components it
// distributes, in the order of every update cycle, their distribution folders, the package
// store "updates" and the names of packages and publication records in it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct TOrvaneConfig;

inline constexpr const char* kCashierComponent = "Tillmere";
inline constexpr const char* kSeatComponent = "Tovrin";
inline constexpr const char* kSpeakerComponent = "Chimeon";
inline constexpr const char* kVoicePackComponent = "Sonvire";
inline constexpr const char* kSeatMachineComponent = "Benchwick";
inline constexpr const char* kGatewayComponent = "Orvane";

// Every update cycle visits the components in this order.
inline constexpr std::array<const char*, 6> kUpdateComponents = {kCashierComponent,     kSeatComponent,
                                                                 kSpeakerComponent,     kVoicePackComponent,
                                                                 kSeatMachineComponent, kGatewayComponent};

// The package store: `programDir`/updates.
std::filesystem::path UpdatesDirectory(const std::filesystem::path& programDir);

// Tovrin: TovrinUpdateDir when set; every other component (and Tovrin without it): the
// sub-folder of the program directory named after the component.
std::filesystem::path DistributionDirectory(const TOrvaneConfig& config, const std::filesystem::path& programDir,
                                            std::string_view component);

// component + "-" + code + "-" + the first 12 characters of the lower-case SHA-256 + ".zip".
std::string PackageFileName(std::string_view component, int64_t versionCode, std::string_view sha256);

// component + ".latest.json" in the package store.
std::filesystem::path PublicationRecordPath(const std::filesystem::path& updatesDir, std::string_view component);
