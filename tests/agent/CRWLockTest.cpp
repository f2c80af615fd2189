/*
 * Exercises CRWLock's exclusion between threads, with a static switch choosing which
 * implementation a newly built lock uses. The fixture sets that switch before each case, so a lock
 * has to be constructed inside the test body to get the chosen kind. Timed waits show whether a
 * second holder was kept out.
 */
#include "agent/CRWLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace Pelvane {
namespace Ortolan {
namespace {

// Runs every case once on the slim lock and once on the fallback.
class CRWLockModes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { CRWLock::forceSlimLockMissingForTesting(fallback()); }
  // The setting outlives the test, and later tests expect the slim lock by default.
  void TearDown() override { CRWLock::forceSlimLockMissingForTesting(false); }
  bool fallback() const { return GetParam(); }
};

TEST_P(CRWLockModes, UsesTheChosenLock) {
  CRWLock lock;
  EXPECT_EQ(!fallback(), lock.usesSlimLock());
}

TEST_P(CRWLockModes, ExclusiveHoldersNeverOverlap) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  CRWLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.lockExclusive();
        // fetch_add returns the count before this thread entered, so anything but 0 means another
        // holder is inside.
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        inside.fetch_sub(1);
        lock.unlockExclusive();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, overlaps.load());
  // The counter is a plain int: one lost update would leave it below 4 * 2000 = 8000.
  EXPECT_EQ(kThreads * kRounds, counter);
}

TEST_P(CRWLockModes, SharedHolderKeepsAnExclusiveOneWaiting) {
  CRWLock lock;
  lock.lockShared();
  std::atomic<bool> acquired{false};
  std::thread writer([&] {
    lock.lockExclusive();
    acquired = true;
    lock.unlockExclusive();
  });
  // A writer that starts late also leaves acquired false, so a slow machine cannot fail the check
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load());
  lock.unlockShared();
  writer.join();
  EXPECT_TRUE(acquired.load());
}

TEST_P(CRWLockModes, SharedHoldersOverlapOnlyOnTheSlimLock) {
  CRWLock lock;
  lock.lockShared();
  auto reader = std::async(std::launch::async, [&] {
    lock.lockShared();
    lock.unlockShared();
  });
  // On the slim lock 5000 ms is only a ceiling, as the wait ends with the reader; on the fallback
  // it is expected to run out, hence the short 50 ms.
  const bool overlapped = reader.wait_for(std::chrono::milliseconds(fallback() ? 50 : 5000)) ==
                          std::future_status::ready;
  // Must come before get(): on the fallback the reader finishes only once this hold is gone.
  lock.unlockShared();
  reader.get();
  EXPECT_EQ(!fallback(), overlapped);
}

INSTANTIATE_TEST_SUITE_P(All, CRWLockModes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Fallback" : "Slim";
                         });

TEST(CRWLock, ForcingTheFallbackLeavesEarlierLocksWorking) {
  CRWLock slim;
  ASSERT_TRUE(slim.usesSlimLock());
  CRWLock::forceSlimLockMissingForTesting(true);
  CRWLock fallback;
  CRWLock::forceSlimLockMissingForTesting(false);
  // The switch is already off again, so this shows that a lock keeps the kind it was built with.
  EXPECT_FALSE(fallback.usesSlimLock());
  slim.lockExclusive();
  slim.unlockExclusive();
  EXPECT_TRUE(CRWLock().usesSlimLock());
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
