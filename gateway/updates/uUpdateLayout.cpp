/*
 * Builds the update subsystem's paths and file names from the program directory and configuration.
 * It only joins strings and never touches the disk.
 */
#include "gateway/updates/uUpdateLayout.h"

#include "core/uText.h"
#include "gateway/host/uConfig.h"

std::filesystem::path UpdatesDirectory(const std::filesystem::path& programDir) { return programDir / "updates"; }

std::filesystem::path DistributionDirectory(const TOrvaneConfig& config, const std::filesystem::path& programDir,
                                            std::string_view component) {
  // Trim is applied both to the test and to the value used, so a setting of only spaces counts as
  // unset.
  if (component == kSeatComponent && !Trim(config.TovrinUpdateDir).empty())
    return std::filesystem::path(Trim(config.TovrinUpdateDir));
  return programDir / std::string(component);
}

std::string PackageFileName(std::string_view component, int64_t versionCode, std::string_view sha256) {
  // Tovrin, code 42 and a hash starting ABCDEF012345 give Tovrin-42-abcdef012345.zip; substr
  // clamps, so a shorter hash is used whole.
  return std::string(component) + "-" + std::to_string(versionCode) + "-" + LowerAscii(sha256.substr(0, 12)) + ".zip";
}

std::filesystem::path PublicationRecordPath(const std::filesystem::path& updatesDir, std::string_view component) {
  return updatesDir / (std::string(component) + ".latest.json");
}
