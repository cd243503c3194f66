/*
 * Builds the benchmark gateway's configuration in memory, checks it the way the INI loader would,
 * and writes the confirmed store profile. BenchGatewayConfig uses fixed values for every field
 * except the port, the two shared keys and the three connection budgets, which come from the
 * options. ValidateAsIniRecord clamps a copy, so the caller's raised budget reaches the running
 * gateway unchanged.
 */
#include "bench/uBenchConfig.h"

#include <algorithm>

#include "core/uCrypto.h"
#include "core/uJson.h"
#include "gateway/host/uCloudRoot.h"

TOrvaneConfig BenchGatewayConfig(const TBenchGatewayOptions& options) {
  TOrvaneConfig config;
  config.ServerUrl = kBuiltInCloudRoot;
  config.NetBarId = "BENCH01";
  config.ListenAddress = "127.0.0.1";
  config.WebPort = options.Port;
  // These keys are freshly random on each call, unlike the gateway key and backend secret taken
  // from the options.
  config.CashierAccessKey = GenerateLanKey();
  config.GatewayAccessKey = options.GatewayAccessKey;
  config.BackendClientSecret = options.BackendClientSecret;
  config.SpeakerKey = GenerateLanKey();
  config.SpeakerPort = 58010;
  config.UpdateIntervalMinutes = 30;
  config.MaxBodyBytes = 64 * 1024;
  config.MaxConcurrent = options.MaxConcurrent;
  config.MaxConnectionsPerIP = options.MaxConnectionsPerIP;
  config.RequestsPerMinute = options.RequestsPerMinute;
  config.CacheEnabled = false;
  config.CacheMaxMB = 4096;
  config.EdgeEnabled = false;
  config.EdgeCacheMaxMB = 256;
  config.EdgeTimeoutMS = 5000;
  return config;
}

void ValidateAsIniRecord(const TOrvaneConfig& config) {
  TOrvaneConfig asLoaded = config;
  asLoaded.RequestsPerMinute = std::min(asLoaded.RequestsPerMinute, kIniMaxRequestsPerMinute);
  ValidateConfig(asLoaded);
}

std::string ConfirmedStoreProfile(const TOrvaneConfig& config) {
  TJsonValue profile = TJsonValue::Object();
  profile.Add("confirmed", TJsonValue::Boolean(true));
  profile.Add("store", TJsonValue::String(config.NetBarId));
  // This is whatever ServerUrl the caller set: the built-in cloud root, or the cache benchmark's
  // origin URL.
  profile.Add("web_origin", TJsonValue::String(config.ServerUrl));
  return WriteJson(profile);
}
