#pragma once
// The detail of the GATEWAY_STARTED line: version, store, cloud, listener, the switches
// that matter when reading a log, local time with its UTC offset, and the program folder.
#include <filesystem>
#include <string>

#include "gateway/host/uConfig.h"

std::string BuildStartSummary(const TOrvaneConfig& config, const std::filesystem::path& programDir);
