/*
 * Checks CSysEvent in its two modes: an auto-reset event lets one wait through per signal, a
 * manual-reset one lets waits through until reset() is called. Short scripts run on one thread
 * with zero timeouts to cover the state changes. Threads with infinite waits then show how many
 * waiters a set() releases in each mode.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/SysEvent.h"
#include "support/Elapsed.h"

namespace {

using Clock = std::chrono::steady_clock;

using testhost::msSince;

// Script letters: S = set(), R = reset(), 1 / 0 = wait(0) must return true / false.
struct EventCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  bool manualReset;
  bool initiallySignalled;
  const char* script;
};

class SysEventScriptTest : public ::testing::TestWithParam<EventCase> {};

// In "SS10" on an auto-reset event, the second S finds the event already signalled and adds
// nothing, so the first wait succeeds and the next one fails.
TEST_P(SysEventScriptTest, FollowsResetMode) {
  const EventCase& c = GetParam();
  CSysEvent event(c.manualReset, c.initiallySignalled);
  const std::string script = c.script;
  for (size_t i = 0; i < script.size(); ++i) {
    switch (script[i]) {
      case 'S':
        event.set();
        break;
      case 'R':
        event.reset();
        break;
      case '1':
      case '0':
        // On an auto-reset event a successful wait also clears the signal, so a 1 changes the
        // state the next letter meets.
        EXPECT_EQ(event.wait(0), script[i] == '1') << "at step " << i << " of " << script;
        break;
      default:
        FAIL() << "bad script letter " << script[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SysEventScriptTest,
                         ::testing::Values(EventCase{"AutoStartsClear", false, false, "00"},
                                           EventCase{"AutoStartsSignalledOnce", false, true, "10"},
                                           EventCase{"AutoReleasesOneWaitPerSet", false, false, "S10S10"},
                                           EventCase{"AutoSetsDoNotCount", false, false, "SS10"},
                                           EventCase{"AutoResetCancelsPendingSet", false, false, "SR0"},
                                           EventCase{"ManualStartsClear", true, false, "00"},
                                           EventCase{"ManualStaysSignalled", true, false, "S111"},
                                           EventCase{"ManualStartsSignalled", true, true, "11R0"},
                                           EventCase{"ManualResetClears", true, false, "S1R00S1"}),
                         [](const ::testing::TestParamInfo<EventCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(SysEventTest, TimesOutAfterRoughlyTheTime) {
  CSysEvent event(false, false);
  const auto start = Clock::now();
  EXPECT_FALSE(event.wait(200));
  const long elapsed = msSince(start);
  EXPECT_GE(elapsed, 195);
  EXPECT_LT(elapsed, 10000);
}

TEST(SysEventTest, ManualSetReleasesEveryInfiniteWaiter) {
  constexpr int kWaiters = 3;
  CSysEvent event(true, false);
  std::atomic<int> ready{0};
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      ++ready;
      if (event.wait(kInfiniteWait)) {
        ++released;
      }
    });
  }
  // Waits at most about 10 s for the threads to start. `ready` rises before the wait is entered,
  // so it doesn't prove that they block yet.
  for (int i = 0; i < 1000 && ready.load() < kWaiters; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Give the waiters time to block, so that set() has to wake them rather
  // than be seen on entry.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  event.set();
  for (auto& w : waiters) {
    w.join();
  }
  EXPECT_EQ(released.load(), kWaiters);
}

TEST(SysEventTest, AutoSetReleasesOneInfiniteWaiterAtATime) {
  CSysEvent event(false, false);
  // Auto-reset, so the first successful wait on it clears it and a later one can succeed only if
  // another waiter has left.
  CSysEvent someoneLeft(false, false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (event.wait(kInfiniteWait)) {
        ++released;
        someoneLeft.set();
      }
    });
  }
  // Needs no pause for the threads to start: the signal stays until one of them takes it.
  event.set();
  ASSERT_TRUE(someoneLeft.wait(10000));
  // The other waiter must stay put: the signal was consumed.
  EXPECT_FALSE(someoneLeft.wait(200));
  EXPECT_EQ(released.load(), 1);
  // Sent only after the first signal was taken. Two sets in a row could merge into one and leave a
  // waiter blocked, and the join with it.
  event.set();
  for (auto& w : waiters) {
    w.join();
  }
  EXPECT_EQ(released.load(), 2);
}

}  // namespace
