#pragma once
// The cloud's side of the game calls, installed on a TMockCloud: plausible answers for
// "/shop/pc/game-record", "/shop/pc/game-diagnostic", "/shop/pc/game-read" and
// "/shop/pc/game-authorization", and a record of every payload the cloud accepted, so a
// test can count what arrived (and how often).
//
//   game-record        a finished game: {"ok":true,"record_id":n}; a local observation:
//                      {"ok":true,"capture_status":"observation_stored","observation_id":n}
//   game-diagnostic    {"ok":true,"diagnostic_id":n,"rewards":[]}, with "dup":true when
//                      the same session and reason came before
//   game-read          {"ok":true,"kind":<query kind>,"matches":[]}
//   game-authorization {"ok":true,"game":<game>,"action":<action>,"authorized":true}
//
// Every call must carry "X-PC-Signature" over its body under the secret (401 otherwise,
// unless the secret is empty) and a JSON object body (400 otherwise). While "down", every
// game call answers 503. Queued or canned answers of the TMockCloud still come first.
//
// An observer, when given, hears every game call with its status and a short detail
// ("computer=SEAT-01 record match=m-1"), outside the object's lock.
//
// Thread safety: all methods may be called from any thread. The handlers refer to this
// object: it must outlive the mock cloud's answering (destroy or stop the cloud first, or
// keep this object longer).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/uJson.h"
#include "tests/support/uMockCloud.h"

using TMockGameCallObserver = std::function<void(const TMockRequest& request, int status, const std::string& detail)>;

class TMockGameCloud {
 public:
  TMockGameCloud(TMockCloud& cloud, std::string secret, TMockGameCallObserver observer = {});
  TMockGameCloud(const TMockGameCloud&) = delete;
  TMockGameCloud& operator=(const TMockGameCloud&) = delete;

  void SetDown(bool down);
  // Delays every accepted game answer by `ms` (a slow cloud).
  void SetDelayMs(uint32_t ms);

  // The envelopes of the payloads accepted on one path ("/shop/pc/game-record", ...).
  std::vector<TJsonValue> Accepted(const std::string& path) const;
  // How often a game record (or observation) whose member `name` held the string `value`
  // was accepted.
  size_t AcceptedRecords(const std::string& name, const std::string& value) const;
  size_t AcceptedCount(const std::string& path) const;

 private:
  TMockAnswer Answer(const TMockRequest& request, std::string& detail);
  TMockAnswer AnswerLocked(const std::string& path, const TJsonValue& envelope, std::string& detail);

  const std::string FSecret;
  const TMockGameCallObserver FObserver;
  mutable std::mutex FLock;
  bool FDown = false;
  uint32_t FDelayMs = 0;
  int64_t FNextId = 1;
  std::map<std::string, std::vector<TJsonValue>> FAccepted;  // by path
  std::map<std::string, int64_t> FDiagnosticIds;             // session|reason -> id
};
