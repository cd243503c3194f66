#pragma once
// The seats of the long-poll fan-out benchmark: each seat holds one signed POST
// /waitNotice open on its own connection from its own loopback source address (the relay
// admits one waiter per address), and one epoll loop collects the answers with the moment
// each answer was complete.
//
// Every address here is in 127.0.0.0/8 (TTarget and TSourceAddresses refuse others).
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/uLoadClient.h"

// Where a seat stands in the relay's stream: the answer's "stream_epoch" and "cursor".
struct TStreamPosition {
  std::string Epoch;
  int64_t Cursor = 0;
};

// One HTTP answer split into its parts.
struct THttpAnswerParts {
  int Status = 0;
  std::string ResponseSignature;  // "X-Gateway-Response-Signature"
  std::string Body;
};

// Splits a complete answer ("HTTP/1.1 200 ...\r\n...\r\n\r\nbody").
THttpAnswerParts SplitAnswer(std::string_view raw);

// A signed JSON POST to `path` as the seat client sends it: "X-Gateway-Signature" =
// HMAC-SHA-256 hex of the raw body under the seat key.
std::string SeatJsonPost(const TTarget& target, const std::string& path, const std::string& body,
                         const std::string& gatewayKey);

// The body of a /waitNotice: "computer", "ip", "cursor", "stream_epoch", "ts", "nonce".
std::string WaitNoticeBody(const std::string& computer, in_addr source, const TStreamPosition& position,
                           const std::string& nonce);

struct TWaitingSeat {
  std::string Computer;
  std::string Nonce;  // of its request, for checking the answer's signature
  int Socket = -1;
  std::string Answer;  // everything received
  bool Complete = false;
  std::chrono::steady_clock::time_point CompleteAt{};
};

class TWaitingSeats {
 public:
  TWaitingSeats(TTarget target, std::string gatewayKey);
  ~TWaitingSeats();
  TWaitingSeats(const TWaitingSeats&) = delete;
  TWaitingSeats& operator=(const TWaitingSeats&) = delete;

  // Connects from `source`, sends the seat's signed wait and leaves it pending; false when
  // the connection or the send failed.
  bool Start(const std::string& computer, in_addr source, const TStreamPosition& position);

  // Reads whatever has arrived until every seat's answer is complete or `timeout` passed;
  // returns the number of complete answers.
  size_t Collect(std::chrono::milliseconds timeout);
  size_t CompleteCount() const;
  const std::vector<TWaitingSeat>& Seats() const { return FSeats; }

 private:
  void ReadFrom(TWaitingSeat& seat);

  const TTarget FTarget;
  const std::string FGatewayKey;
  int FEpoll = -1;
  std::vector<TWaitingSeat> FSeats;  // reserved up front: epoll keeps their indexes
};
