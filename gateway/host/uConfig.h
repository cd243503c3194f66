#pragma once
// The gateway configuration: Orvane.ini loaded into the validated record TOrvaneConfig.
//
// Loading is not read-only: it removes the retired ServerUrl keys, adds missing keys,
// migrates old default limits, generates missing LAN keys and rewrites the file
// (owner-only, since it holds secrets), all under the cross-process configuration lock
// that the control centre takes too. Every failure raises EOrvane (class name
// "Exception") whose message is the Chinese text shown to café staff.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/uIni.h"
#include "platform/uFileSystem.h"
#include "platform/uNamedLock.h"

struct TOrvaneConfig {
  std::string ServerUrl;
  std::string NetBarId;
  std::string ListenAddress;
  uint16_t WebPort = 0;
  std::string CashierGatewayKey;
  std::string CashierAccessKey;
  std::string GatewayAccessKey;
  std::string BackendClientSecret;
  std::string SpeakerKey;
  std::string SpeakerAddress;
  uint16_t SpeakerPort = 0;
  std::string DistributionAddress;
  std::string TovrinUpdateDir;
  int32_t UpdateIntervalMinutes = 0;
  int32_t MaxBodyBytes = 0;
  int32_t MaxConcurrent = 0;
  int32_t MaxConnectionsPerIP = 0;
  int32_t RequestsPerMinute = 0;
  bool CacheEnabled = false;
  int32_t CacheMaxMB = 0;
  bool CachePrefetch = false;
  std::string CacheDir;
  bool EdgeEnabled = false;
  std::string EdgeCacheDir;
  int32_t EdgeCacheMaxMB = 0;
  int32_t EdgeTimeoutMS = 0;
  bool EdgeCloudFallback = false;
  bool EdgeBackgroundSync = false;
  // [Billing]: the billing merchant API root (HTTPS, path ending in "/Game") and the
  // vendor's RSA key pair of the account envelope (Base64 DER or PEM). Empty when not set:
  // net-fee jobs then fail, account logins with "Account wire encryption failed". The
  // private key is a secret: never logged or shown.
  std::string BillingApiRoot;
  std::string BillingVendorPublicKey;
  std::string BillingVendorPrivateKey;
  bool GeneratedCashierAccessKey = false;
  bool GeneratedGatewayAccessKey = false;
  bool GeneratedSpeakerKey = false;
};

// The address of the shipped example file; a configuration still carrying it is refused.
inline constexpr std::string_view kSampleCloudRoot = "https://cloud.example.com";

// The whole load of the file (the gateway passes Orvane.ini of its program directory; the
// folder holding the file is taken as the program directory for cache/web and cache/edge).
// Temporary files of interrupted rewrites beside it are removed first (RemovePublicationLeftovers).
TOrvaneConfig LoadConfig(const std::filesystem::path& fileName);
// The checks of the record in their fixed order; raises on the first failure.
void ValidateConfig(const TOrvaneConfig& config);

// The cross-process lock around any read-modify-write of the file. The handle releases the
// lock when destroyed; ReleaseConfigMutex releases it earlier.
using TConfigMutexHandle = std::unique_ptr<TNamedLock>;
// "Global\VXNA.Orvane.Config." + lower-case hex SHA-256 of the lower-cased full path.
std::string ConfigMutexName(const std::filesystem::path& fileName);
// Waits at most 5 s; raises "配置正在由网关处理，请稍后重试。" on time-out, EOSError when
// the lock cannot be opened at all.
TConfigMutexHandle AcquireConfigMutex(const std::filesystem::path& fileName);
void ReleaseConfigMutex(TConfigMutexHandle& handle);

// The file parsed (a missing file reads as empty); raises EOSError when it cannot be read.
TIniFile ReadIniFile(const std::filesystem::path& fileName);
// Publishes the rendered file atomically with owner-only permissions (it holds secrets).
// Raises EOSError when it cannot; the previous file then stays as it was.
void SaveIniFile(const std::filesystem::path& fileName, const TIniFile& ini, TFileSystem& files = DefaultFileSystem());

// True when the text contains, ignoring case, "replace", "change-me", "changeme" or "请替换".
bool IsPlaceholderValue(std::string_view text);
// 1–32 characters, each A–Z, a–z, 0–9, "_" or "-".
bool IsValidNetBarId(std::string_view text);
// The cashier start page of the local gateway on `port`.
std::string LocalStartUrl(int port);
