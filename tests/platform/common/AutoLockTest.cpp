/*
 * Checks that CAutoLock holds a CLock from its construction to the end of its scope. One test has
 * threads update a plain counter in two separate steps under the lock, the other has a second
 * thread try for a lock already held.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/common/AutoLock.h"
#include "platform/common/Lock.h"
#include "platform/common/SysEvent.h"

namespace {

TEST(AutoLockTest, KeepsReadModifyWriteWhole) {
  constexpr int kThreads = 4;
  constexpr int kIterations = 5000;
  CLock lock;
  long counter = 0;  // deliberately not atomic: only the lock protects it

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        CAutoLock hold(&lock);
        const long seen = counter;
        if (i % 8 == 0) {
          std::this_thread::yield();  // widen the window a missing lock would expose
        }
        counter = seen + 1;
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  // 4 threads of 5000 rounds make 20000; an overwritten update would leave less.
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kIterations);
}

TEST(AutoLockTest, SecondHolderWaitsUntilFirstLeaves) {
  CLock lock;
  CSysEvent acquired(true, false);
  // Declared outside the block because joining while `hold` lives would deadlock.
  std::thread contender;
  {
    CAutoLock hold(&lock);
    contender = std::thread([&] {
      CAutoLock second(&lock);
      acquired.set();
    });
    EXPECT_FALSE(acquired.wait(200)) << "lock taken twice at once";
  }
  EXPECT_TRUE(acquired.wait(10000)) << "lock not handed over after release";
  contender.join();
}

}  // namespace
