/*
 * Sets up the surroundings for each web cache test: a manual clock, a temporary folder, the mock
 * cloud, the file system object `Fs` and a log recorder that can be read from several threads.
 * `Cache()` builds the `TWebCache` lazily from these parts, so a test can adjust `Cloud` or `Fs`
 * first. `DropCache()` followed by `Cache()` builds a new instance over the same `web` folder.
 * `Lookup`, `Stats`, `Stat` and `FailReason` all go through `Cache()`, so calling any of them
 * creates the cache if it doesn't exist yet.
 */
#pragma once
// A web cache on a temporary folder in front of the TLS mock cloud, with its log recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/uClock.h"
#include "core/uJson.h"
#include "gateway/webcache/uWebCache.h"
#include "tests/support/uFaultFileSystem.h"
#include "tests/support/uMockCloud.h"
#include "tests/support/uTempDir.h"

struct TWebCacheLogLine {
  std::string Event, Text;
};

class TWebCacheLogRecorder {
 public:
  // Each call returns a new callback that appends under `FLock`, so this recorder must outlive the
  // cache holding the callback. The fixture declares `Log` before `FCache`, so `FCache` is
  // destroyed first.
  TWebCacheLog Proc() {
    return [this](const std::string& event, const std::string& text) {
      std::lock_guard lock(FLock);
      FLines.push_back({event, text});
    };
  }
  std::vector<TWebCacheLogLine> Lines() const {
    std::lock_guard lock(FLock);
    return FLines;
  }
  // Filters a snapshot taken by `Lines()`, so lines logged meanwhile are not seen. The logging
  // order is kept.
  std::vector<std::string> Texts(const std::string& event) const {
    std::vector<std::string> texts;
    for (const auto& line : Lines())
      if (line.Event == event) texts.push_back(line.Text);
    return texts;
  }

 private:
  mutable std::mutex FLock;
  std::vector<TWebCacheLogLine> FLines;
};

inline TMockAnswer StaticAnswer(std::string body, std::string type, std::string cacheControl = "max-age=3600") {
  TMockAnswer answer;
  answer.Body = std::move(body);
  answer.Headers = {{"Content-Type", std::move(type)}};
  // An empty `cacheControl` leaves the Cache-Control header out entirely instead of sending it
  // empty.
  if (!cacheControl.empty()) answer.Headers.emplace_back("Cache-Control", std::move(cacheControl));
  return answer;
}

class WebCacheFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1800000000;

  // The clock's time point starts `kStart` seconds after the `system_clock` epoch, so every test
  // starts from the same wall-clock time.
  WebCacheFixture() : Clock(1000000, std::chrono::system_clock::time_point(std::chrono::seconds(kStart))) {}

  TWebCache& Cache() {
    if (!FCache)
      FCache = std::make_unique<TWebCache>(Cloud.Url(), Dir / "web", 64, Log.Proc(), TMockCloud::CaFile(), Fs);
    return *FCache;
  }
  void DropCache() { FCache.reset(); }

  // Looks the path up and returns the hit; `served` tells whether a file was named.
  TWebCacheHit Lookup(const std::string& pathQuery, bool* served = nullptr, bool prefetch = false) {
    TWebCacheHit hit;
    const bool result = Cache().Get(pathQuery, hit, prefetch);
    if (served) *served = result;
    return hit;
  }
  TJsonValue Stats() { return ParseJson(Cache().StatsJson()); }
  // Gives -1 when `GetInt64` yields no value, so a missing counter can be told apart from one that
  // is zero.
  int64_t Stat(const std::string& name) { return Stats().GetInt64(name).value_or(-1); }
  // Unlike `Stat`, both a missing `fail_reasons` object and a missing reason give 0.
  int64_t FailReason(const std::string& reason) {
    const TJsonValue stats = Stats();
    const TJsonValue* reasons = stats.GetObject("fail_reasons");
    return reasons ? reasons->GetInt64(reason).value_or(0) : 0;
  }
  void Advance(std::chrono::milliseconds by) { Clock.Advance(by); }

  TManualClock Clock;
  TTempDir Dir;
  TMockCloud Cloud;
  TFaultFileSystem Fs;
  TWebCacheLogRecorder Log;

 private:
  std::unique_ptr<TWebCache> FCache;
};
