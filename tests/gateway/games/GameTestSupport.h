#pragma once
// Shared pieces of the game relay tests: a relay whose cloud is the TLS mock cloud with
// the game calls installed, its recorded log lines, and game records and observations to
// report.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/uClock.h"
#include "core/uJson.h"
#include "gateway/games/uGameRelay.h"
#include "tests/gateway/presence/uEventRecorder.h"
#include "tests/support/uMockCloud.h"
#include "tests/support/uMockGameCloud.h"
#include "tests/support/uTempDir.h"

inline constexpr const char* kGameSecret = "backend-secret-of-at-least-32-characters";
inline constexpr const char* kGameStore = "STORE_01";
inline constexpr const char* kSeatName = "SEAT-07";
inline constexpr const char* kSeatIP = "192.168.1.27";
inline constexpr const char* kSeatMac = "00AABBCCDD07";

// A finished game as a seat reports it.
inline TJsonValue GameRecord(const std::string& matchId) {
  TJsonValue record = TJsonValue::Object();
  record.Add("game", TJsonValue::String("game_lol"));
  record.Add("match_id", TJsonValue::String(matchId));
  record.Add("result", TJsonValue::String("win"));
  return record;
}

// A valid local observation of member `memberHint`, ended `endedAgo` seconds ago.
inline TJsonValue Observation(int64_t memberHint = 9001, int64_t endedAgo = 30,
                              const std::string& session = "0f8fad5b-d9cb-469f-a165-70867728950e") {
  const int64_t now = UnixNow();
  TJsonValue record = TJsonValue::Object();
  record.Add("kind", TJsonValue::String("local_observation"));
  record.Add("game", TJsonValue::String("game_pubg"));
  record.Add("member_hint", TJsonValue::Int(memberHint));
  record.Add("member_at", TJsonValue::String("2026-12-13 08:00:00"));
  record.Add("capture_generation", TJsonValue::String(std::string(32, 'c')));
  record.Add("local_session", TJsonValue::String(session));
  record.Add("local_started_at", TJsonValue::Int(now - 1800));
  record.Add("local_ended_at", TJsonValue::Int(now - endedAgo));
  record.Add("local_process", TJsonValue::String("TslGame.exe"));
  return record;
}

// The flush request for the member capture of Observation(memberHint).
inline TJsonValue FlushRequest(int64_t memberHint = 9001) {
  TJsonValue record = TJsonValue::Object();
  record.Add("kind", TJsonValue::String("local_observation_flush"));
  record.Add("member_hint", TJsonValue::Int(memberHint));
  record.Add("member_at", TJsonValue::String("2026-12-13 08:00:00"));
  record.Add("capture_generation", TJsonValue::String(std::string(32, 'c')));
  return record;
}

class GameRelayFixture : public testing::Test {
 protected:
  ~GameRelayFixture() override {
    Relay.reset();
    Cloud.Stop();  // the game handlers refer to Games
  }

  std::filesystem::path QueueDir() const { return Dir / "queue" / "games"; }
  std::filesystem::path ObservationDir() const { return QueueDir() / "observations"; }

  std::unique_ptr<TGameRelay> NewRelay(TFileSystem& fs = DefaultFileSystem(), std::string secret = kGameSecret) {
    return std::make_unique<TGameRelay>(CloudClient, kGameStore, std::move(secret), QueueDir(), Events.Proc(), fs);
  }
  TGameRelayAnswer Report(const TJsonValue& record) {
    return Relay->Relay(kSeatName, kSeatIP, kSeatMac, WriteJson(record));
  }
  // Names of the ".json" files of a folder, sorted.
  static std::vector<std::string> JsonFiles(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().extension() == ".json") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Everything in a folder (temporary files included).
  static size_t Entries(const std::filesystem::path& folder) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) count += entry.is_regular_file();
    return count;
  }

  TMockCloud Cloud;
  TMockGameCloud Games{Cloud, kGameSecret};
  TCloudClient CloudClient{Cloud.Url(), kGameSecret, TMockCloud::CaFile()};
  TTempDir Dir;
  TEventRecorder Events;
  std::unique_ptr<TGameRelay> Relay;
};
