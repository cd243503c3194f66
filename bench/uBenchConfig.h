#pragma once
// The configuration record of the benchmark gateway, built in memory instead of loaded
// from Orvane.ini, so that the request budget can be raised for the health measurement
// (every health request comes from 127.0.0.1 and would otherwise mostly meet the "all:"
// budget). Everything else is a configuration the INI loader would accept.
#include <cstdint>
#include <string>

#include "gateway/host/uConfig.h"

struct TBenchGatewayOptions {
  uint16_t Port = 0;
  std::string GatewayAccessKey;     // shared with the load generator (seat signatures)
  std::string BackendClientSecret;  // shared with the load generator (control signatures)
  int32_t RequestsPerMinute = 6000;
  int32_t MaxConcurrent = 512;
  int32_t MaxConnectionsPerIP = 32;
};

// Listens on 127.0.0.1 only; the cloud root is the test build's loopback address; web
// cache and edge projection off (their workers would reach for the cloud).
TOrvaneConfig BenchGatewayConfig(const TBenchGatewayOptions& options);

// The highest RequestsPerMinutePerClient an Orvane.ini may hold.
inline constexpr int32_t kIniMaxRequestsPerMinute = 6000;

// Runs the configuration checks on the record, with a budget above what the file allows
// brought down to that maximum first: every other field must pass as loaded from a file.
// Raises the check's message on failure.
void ValidateAsIniRecord(const TOrvaneConfig& config);

// The store's confirmed profile as the cloud states it once the store is confirmed: the
// store code and the cloud root as its web origin.
std::string ConfirmedStoreProfile(const TOrvaneConfig& config);
