/*
 * Blocks a thread on a 32-bit atomic and wakes every thread waiting on it, using the Linux futex
 * call on the atomic's own storage. Private futexes restrict this to threads of one process.
 */
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "platform/uAddressWait.h"

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is the atomic itself");

void WaitOnAddress(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs) {
  // Milliseconds are split into seconds and nanoseconds, so 2500 becomes {2, 500000000}. The
  // result of the call is ignored, so callers must recheck the word after a wake, a timeout or a
  // value mismatch.
  const timespec timeout{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000000L};
  ::syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void WakeAllOnAddress(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
