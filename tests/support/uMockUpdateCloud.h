#pragma once
// The cloud's update calls on a TMockCloud, answering as the operator's cloud does:
//   "/pc-update/check"     offers the package added for the component when the caller's
//                          "current_version_code" is lower, else {"ok":true,"update":false}
//   "/pc-update/status"    records the report and answers {"ok":true}
//   "/pc-update/download"  streams the offered package ("component" in the query)
// Tests script other answers with the cloud's QueueAnswer, which comes first. Thread-safe.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/uMockCloud.h"

struct TMockStatusReport {
  std::string Component;
  std::string State;
  std::string Message;
};

// One line per answered update call: "POST /pc-update/check 200 Tillmere current=0 offer=101".
using TMockUpdateLog = std::function<void(const std::string& line)>;

class TMockUpdateCloud {
 public:
  // Installs the three handlers on `cloud`, which must outlive this object's use.
  explicit TMockUpdateCloud(TMockCloud& cloud, TMockUpdateLog log = {});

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

  void Report(const std::string& line) const;

  TMockCloud& FCloud;
  const TMockUpdateLog FLog;
  mutable std::mutex FLock;
  std::map<std::string, TOfferEntry> FOffers;
  std::vector<TMockStatusReport> FReports;
};
