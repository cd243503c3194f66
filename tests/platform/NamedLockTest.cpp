/*
 * Tests TNamedLock. Two handles with the same name exclude each other even within one process,
 * TryAcquire and a timed Acquire fail while the lock is held, Release hands it on, and a lock held
 * by a process that exited is free again. Each test draws a fresh name from NewGuidHex so tests
 * running at the same time never share a lock.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/uCrypto.h"
#include "platform/uNamedLock.h"

TEST(NamedLock, SecondHandleSeesTheLockHeldUntilReleased) {
  const std::string name = "Global\\Orvane.Test." + NewGuidHex();
  TNamedLock first(name);
  TNamedLock second(name);
  // Acquire(0) succeeds at once when no one holds the lock.
  ASSERT_TRUE(first.Acquire(0));
  EXPECT_FALSE(second.TryAcquire());
  // Even waiting 50, the second handle does not get the lock while the first holds it.
  EXPECT_FALSE(second.Acquire(50));
  first.Release();
  EXPECT_TRUE(second.Acquire(0));
}

TEST(NamedLock, LockOfADeadProcessIsFree) {
  const std::string name = "Global\\Orvane.Test." + NewGuidHex();
  // The child takes the lock and leaves through _exit, which runs no destructors, so the lock is
  // never released by the code itself.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TNamedLock held(name);
    _exit(held.Acquire(0) ? 0 : 1);  // exits while holding: the kernel frees the lock
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Status 0 shows the child really held the lock before exiting.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  TNamedLock lock(name);
  EXPECT_TRUE(lock.Acquire(0));
}
