#pragma once
// A timed load run: a fixed number of client threads, each sending one request after the
// other, every request over a new connection (no keep-alive), until the time is up.
// The first WarmupSeconds are not counted; then requests started within Seconds are
// counted, with their latency and status. A run also ends once MaxRequests requests were
// sent in all, warm-up included (signed requests spend a replay-cache place each).
//
// The CPU time the server processes (ServerPids) spend within the counted window is read
// too: on a machine shared with other work, CPU per request compares two servers more
// fairly than requests per second, which depend on how the scheduler shares the cores.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/uLoadClient.h"
#include "bench/uLoadRequests.h"

struct TLoadOptions {
  std::string Label;
  TTarget Target;
  TRequestPlan Plan;
  int Clients = 64;
  int WarmupSeconds = 2;
  int Seconds = 10;
  int64_t MaxRequests = 5'000'000;
  std::vector<int64_t> ServerPids;
};

struct TLoadReport {
  std::string Label;
  int Clients = 0;
  double Seconds = 0;               // from the end of the warm-up until the last counted answer
  std::map<int, int64_t> Statuses;  // status code → answers
  int64_t Failed = 0;               // exchanges without an HTTP answer
  std::string FirstError;
  std::vector<uint32_t> LatenciesUs;  // of the answered requests, sorted
  int64_t ServerCpuMs = -1;           // of ServerPids within the window; -1 when unknown
};

TLoadReport RunLoad(const TLoadOptions& options, TSourceAddresses& sources);

// One line "RESULT label=... rps=... p50_ms=... p99_ms=... max_ms=... status_200=...
// status_429=... status_other=... failed=... server_cpu_ms=... cpu_us_per_answer=..." (what
// the bench script tabulates), plus the status breakdown.
void PrintLoadReport(const TLoadReport& report);
