/*
 * Blocks SIGTERM, SIGINT and SIGUSR1, then takes them synchronously through sigwait.
 */
#include "bench/uControlSignals.h"

#include <pthread.h>

sigset_t BlockControlSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void WaitForStop(const sigset_t& signals, const std::function<void()>& status) {
  for (;;) {
    int signal = 0;
    // A sigwait failure or any signal but SIGUSR1 ends the wait.
    if (sigwait(&signals, &signal) != 0 || signal != SIGUSR1) return;
    status();
  }
}
