/*
 * Opens the connections in turn over the source addresses, counting failures, then holds the open
 * ones idle before checking which ones the server kept.
 */
#include "bench/uLoadIdle.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

int HoldIdleConnections(const TIdleOptions& options, TSourceAddresses& sources) {
  std::vector<int> sockets;
  int failed = 0;
  for (int i = 0; i < options.Connections; ++i) {
    const int fd = OpenIdleConnection(sources.Next(), options.Target);
    if (fd < 0)
      ++failed;
    else
      sockets.push_back(fd);
  }
  std::printf("IDLE_READY opened=%zu failed=%d\n", sockets.size(), failed);
  // Flushes so that a reader on a pipe sees the ready line before the sleep, not only at exit.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(options.HoldSeconds));
  int stillOpen = 0;
  for (const int fd : sockets) stillOpen += IsStillOpen(fd) ? 1 : 0;
  std::printf("IDLE_DONE still_open=%d\n", stillOpen);
  for (const int fd : sockets) ::close(fd);
  return stillOpen;
}
