#pragma once
// The cloud's side of the net-fee exchange ("/netfee/gateway/exchange"), installed on a
// TMockCloud: it checks the gateway's "X-PC-Signature", records every exchange (and every
// probe progress report apart), and answers signed with {"ok":true,"nonce":<the request's
// nonce>,"protocol":"tolvek-netfee-v1"} followed by the members of the next queued answer,
// or of the responder when none is queued; without either the answer is the idle one.
//
// A queued raw answer (status, text, signature) replaces the whole answer for one exchange,
// for the failure paths. Queued or canned answers of the TMockCloud still come first.
//
// Thread safety: all methods may be called from any thread. The handler refers to this
// object: stop the cloud before destroying it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/uJson.h"
#include "tests/support/uMockCloud.h"

// The members an answer carries after "ok", "nonce" and "protocol", made from the request.
using TNetfeeResponder = std::function<TJsonValue(const TJsonValue& request)>;

struct TRawNetfeeAnswer {
  int Status = 200;
  std::string Text;             // "" = the valid answer with the queued members, then changed below
  bool Signed = true;           // "X-PC-Signature" over the text
  std::string NonceOverride{};  // non-empty: the answer names this nonce instead
};

class TMockNetfeeCloud {
 public:
  TMockNetfeeCloud(TMockCloud& cloud, std::string secret);
  TMockNetfeeCloud(const TMockNetfeeCloud&) = delete;
  TMockNetfeeCloud& operator=(const TMockNetfeeCloud&) = delete;

  // The members of one future answer (an object), consumed in order.
  void QueueAnswer(TJsonValue members);
  // One future answer given whole (status, text, signature).
  void QueueRaw(TRawNetfeeAnswer answer);
  // Answers every exchange that finds nothing queued (empty = the idle answer).
  void SetResponder(TNetfeeResponder responder);
  // Every answer from now on: this status with {"ok":false} (0 = normal answers again).
  void SetStatus(int status);

  // The bodies of the exchanges received (probe progress reports excluded), oldest first.
  std::vector<TJsonValue> Exchanges() const;
  std::vector<TJsonValue> ProgressReports() const;
  size_t ExchangeCount() const;
  // Waits until at least `count` exchanges arrived; true when they did.
  bool WaitForExchanges(size_t count, std::chrono::milliseconds timeout) const;
  // Requests refused because of a wrong signature.
  size_t Refused() const;

  // The "execution_ack" that acknowledges `report` (an execution report as sent).
  static TJsonValue AckFor(const TJsonValue& report);

 private:
  TMockAnswer Answer(const TMockRequest& request);

  const std::string FSecret;
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::deque<TJsonValue> FQueued;
  std::deque<TRawNetfeeAnswer> FRaw;
  TNetfeeResponder FResponder;
  int FStatus = 0;
  std::vector<TJsonValue> FExchanges;
  std::vector<TJsonValue> FProgress;
  size_t FRefused = 0;
};
