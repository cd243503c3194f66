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

// RequestStop is the stop that does not wait: a round in progress (a slow cloud call, say)
// runs on after it returns, no further round starts, Start is barred, and Shutdown then
// waits for the round's end.
TEST(WorkerThread, RequestStopReturnsWhileARoundRunsAndShutdownWaitsForIt) {
  TWorkerThread unused;
  unused.RequestStop();
  unused.Start([] { FAIL() << "no start after a requested stop"; });
  EXPECT_TRUE(unused.Stopping());

  std::atomic<bool> inRound{false}, release{false};
  std::atomic<int> rounds{0};
  TWorkerThread worker;
  worker.Start([&] {
    do {
      ++rounds;
      inRound = true;
      // Bounded, so a RequestStop that joined fails the checks below instead of hanging.
      for (int i = 0; i < 2500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      inRound = false;
    } while (worker.WaitForWake(60'000));
  });
  for (int i = 0; i < 2500 && !inRound; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(inRound);

  worker.RequestStop();
  EXPECT_TRUE(worker.Stopping());
  EXPECT_TRUE(inRound) << "RequestStop must not wait for the round in progress";
  worker.RequestStop();

  release = true;
  worker.Shutdown();
  EXPECT_FALSE(inRound) << "Shutdown waits for the round's end";
  EXPECT_EQ(rounds, 1) << "no round after the stop";
}
