#pragma once
// The cloud's update calls on a TMockCloud, answering as the operator's cloud does:
//   "/pc-update/check"     offers the package added for the component when the caller's
//                          "current_version_code" is lower, else {"ok":true,"update":false}
//   "/pc-update/status"    records the report and answers {"ok":true}
//   "/pc-update/download"  streams the offered package ("component" in the query)
// With a secret, every call must carry "X-PC-Signature" = SignHex(body, secret) (the
// download's body is empty), else it is refused with 401. Tests script other answers with
// the cloud's QueueAnswer, which comes first. Thread-safe.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/uMockCloud.h"

struct TMockStatusReport {
  std::string Component;
  std::string State;
  std::string Message;
};

// Every answered update call with its status and a detail ("Tillmere current=0 offer=101").
using TMockUpdateObserver = std::function<void(const TMockRequest& request, int status, const std::string& detail)>;

class TMockUpdateCloud {
 public:
  // Installs the three handlers on `cloud`, which must outlive this object's use. An empty
  // `secret` checks no signatures.
  explicit TMockUpdateCloud(TMockCloud& cloud, std::string secret = "", TMockUpdateObserver observer = {});

  // Offers `zip` (read when downloaded) for `component`; `sha256` defaults to the file's.
  void Offer(const std::string& component, const std::filesystem::path& zip, const std::string& version,
             int64_t versionCode, std::string sha256 = "");
  void Withdraw(const std::string& component);

  std::vector<TMockStatusReport> Reports() const;
  // The download address of a component's offer.
  std::string DownloadUrl(const std::string& component) const;

 private:
  struct TOfferEntry {
    std::filesystem::path Zip;
    std::string Version;
    int64_t Code = 0;
    std::string Sha256;
  };

  TMockAnswer Check(const TMockRequest& request);
  TMockAnswer Status(const TMockRequest& request);
  TMockAnswer Download(const TMockRequest& request);

  // The refusal of a call without a valid signature; nullopt when the call may pass.
  std::optional<TMockAnswer> RefuseUnsigned(const TMockRequest& request) const;
  void Report(const TMockRequest& request, int status, const std::string& detail) const;

  TMockCloud& FCloud;
  const std::string FSecret;
  const TMockUpdateObserver FObserver;
  mutable std::mutex FLock;
  std::map<std::string, TOfferEntry> FOffers;
  std::vector<TMockStatusReport> FReports;
};
