#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/uWorkerThread.h"

// The loop every worker runs: rounds on time-out or wake, ended promptly by Shutdown even
// in the middle of a long wait; Shutdown is idempotent and harmless without Start.
TEST(WorkerThread, WakesEarlyStopsPromptlyAndShutsDownOnce) {
  TWorkerThread unused;
  unused.Shutdown();
  unused.Start([] { FAIL() << "no start after shutdown"; });

  std::atomic<int> rounds{0};
  TWorkerThread worker;
  worker.Start([&] {
    while (worker.WaitForWake(60'000)) ++rounds;
  });
  worker.Wake();
  for (int i = 0; i < 500 && rounds == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(rounds, 1) << "a wake ends the current wait at once";

  const auto begin = std::chrono::steady_clock::now();
  worker.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << "stop must not wait out the minute";
  EXPECT_TRUE(worker.Stopping());
  EXPECT_EQ(rounds, 1);
  worker.Shutdown();
}
