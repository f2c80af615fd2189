/*
 * Checks that sleep() returns true when a wakeup ends it and false when its time runs out. A
 * wakeup sent while nobody sleeps is kept for the next sleep, and several of them count as one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/common/SleepWithWakeup.h"
#include "support/Elapsed.h"

namespace {

using Clock = std::chrono::steady_clock;

using testhost::msSince;

TEST(SleepWithWakeupTest, WakeupFromAnotherThreadEndsLongSleep) {
  CSleepWithWakeup sleeper;
  CSysEvent started(true, false);
  bool woken = false;
  long slept = 0;
  std::thread t([&] {
    started.set();
    const auto start = Clock::now();
    woken = sleeper.sleep(60000);
    slept = msSince(start);
  });
  ASSERT_TRUE(started.wait(10000));
  // May come before the thread has entered sleep(), as `started` is set just ahead of it; the kept
  // wakeup covers that case.
  sleeper.wakeup();
  t.join();
  EXPECT_TRUE(woken);
  EXPECT_LT(slept, 30000);
}

TEST(SleepWithWakeupTest, FullSleepReportsNotWoken) {
  CSleepWithWakeup sleeper;
  const auto start = Clock::now();
  EXPECT_FALSE(sleeper.sleep(150));
  EXPECT_GE(msSince(start), 145);
}

// Wakeups that come while nobody sleeps cut the next sleep short, and only it.
class PendingWakeupTest : public ::testing::TestWithParam<int> {};

TEST_P(PendingWakeupTest, ShortensExactlyTheNextSleep) {
  CSleepWithWakeup sleeper;
  for (int i = 0; i < GetParam(); ++i) {
    sleeper.wakeup();
  }
  auto start = Clock::now();
  EXPECT_TRUE(sleeper.sleep(20000));
  EXPECT_LT(msSince(start), 10000);

  // After three wakeups, a sleeper that counted them would end this sleep early too.
  start = Clock::now();
  EXPECT_FALSE(sleeper.sleep(150));
  EXPECT_GE(msSince(start), 145);
}

INSTANTIATE_TEST_SUITE_P(WakeupCount, PendingWakeupTest, ::testing::Values(1, 3));

}  // namespace
