// The module's threads on both systems; a write to a reader that went away
// (SIGPIPE) is a POSIX case, in posix/ beside this file.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include <boost/thread/exceptions.hpp>

#include "platform/common/SysEvent.h"
#include "platform/common/Thread.h"
#include "support/Elapsed.h"

namespace {

using Clock = std::chrono::steady_clock;

using testhost::msSince;

// A body that announces itself and then holds until the test opens the gate.
class GatedThread : public CThread {
 public:
  GatedThread(bool restartable, uint32_t code) : CThread(restartable), mCode(code) {}
  // The body uses the events declared below, which are destroyed as soon as this destructor body
  // ends, so the thread has to be finished by then. The gate opens first because the unbounded
  // wait would otherwise hang on a body still held there.
  ~GatedThread() override {
    open();
    waitThreadExit(kInfiniteWait);
  }

  void open() { mGate.set(); }
  bool waitEntered(uint32_t ms) { return mEntered.wait(ms); }
  int runs() const { return mRuns.load(); }

 protected:
  uint32_t threadBody() override {
    ++mRuns;
    mEntered.set();
    mGate.wait(kInfiniteWait);
    return mCode;
  }

 private:
  const uint32_t mCode;
  // SecondRun calls open() once for two runs, so this event has to stay set after a body has
  // passed it.
  CSysEvent mGate{true, false};
  // SecondRun waits on this once per run. Its second wait proves a second start only if the first
  // wait used up the first signal.
  CSysEvent mEntered{false, false};
  std::atomic<int> mRuns{0};
};

TEST(ThreadTest, WaitTimesOutWhileBodyRunsThenReturnsExitCode) {
  GatedThread t(false, 0xC0FFEE01u);
  ASSERT_TRUE(t.run());
  ASSERT_TRUE(t.waitEntered(10000));

  auto start = Clock::now();
  // The lower bound below is 145 for a wait of 150, which leaves 5 ms for clock granularity and
  // still catches a wait that returns early.
  EXPECT_FALSE(t.waitThreadExit(150));
  EXPECT_GE(msSince(start), 145);
  EXPECT_FALSE(waitForThreadHandle(t.getHandle(), 50));
  EXPECT_FALSE(t.exitCode().has_value());

  t.open();
  EXPECT_TRUE(t.waitThreadExit(kInfiniteWait));
  EXPECT_EQ(t.exitCode(), std::optional<uint32_t>(0xC0FFEE01u));
  // A timeout of 0 only polls, so the handle must already be signalled.
  EXPECT_TRUE(waitForThreadHandle(t.getHandle(), 0));
  EXPECT_EQ(t.runs(), 1);
}

// An infinite wait on a thread that never ran has nothing to wait for and must fail rather than
// block. The destructor of GatedThread depends on the same rule when t goes out of scope here.
TEST(ThreadTest, NeverStartedThreadFailsWaitsAtOnce) {
  GatedThread t(false, 0);
  const CThread::Handle handle = t.getHandle();
  EXPECT_FALSE(handle);

  const auto start = Clock::now();
  EXPECT_FALSE(waitForThreadHandle(handle, kInfiniteWait));
  EXPECT_FALSE(t.waitThreadExit(kInfiniteWait));
  EXPECT_LT(msSince(start), 5000);
  EXPECT_FALSE(t.exitCode().has_value());
}

TEST(ThreadTest, EveryWaiterOnOtherThreadsSeesTheEnd) {
  constexpr int kWaiters = 3;
  auto t = std::make_unique<GatedThread>(false, 7);
  ASSERT_TRUE(t->run());
  // Copied out now because the last check uses the handle after the thread object is destroyed.
  const CThread::Handle handle = t->getHandle();
  ASSERT_TRUE(handle);

  std::atomic<int> ended{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // Each waiter adds 1 only if its wait succeeded. The gate may open before or after a waiter
    // gets there, and both orders must count, giving 3 + 1 = 4 at the end.
    waiters.emplace_back([&] { ended += t->waitThreadExit(kInfiniteWait) ? 1 : 0; });
  }
  waiters.emplace_back([&] { ended += waitForThreadHandle(handle, kInfiniteWait) ? 1 : 0; });
  t->open();
  for (auto& w : waiters) {
    w.join();
  }
  EXPECT_EQ(ended.load(), kWaiters + 1);

  // The handle stays valid, and signalled, once its thread object is gone.
  t.reset();
  EXPECT_TRUE(waitForThreadHandle(handle, 0));
}

struct RerunCase {
  bool restartable;
  bool runsAgainAfterEnd;
};

class ThreadRerunTest : public ::testing::TestWithParam<RerunCase> {};

TEST_P(ThreadRerunTest, SecondRun) {
  const RerunCase& c = GetParam();
  GatedThread t(c.restartable, 3);
  ASSERT_TRUE(t.run());
  ASSERT_TRUE(t.waitEntered(10000));
  const CThread::Handle first = t.getHandle();
  EXPECT_FALSE(t.run()) << "started while the first thread still runs";

  t.open();
  ASSERT_TRUE(t.waitThreadExit(kInfiniteWait));
  EXPECT_EQ(t.run(), c.runsAgainAfterEnd);
  if (c.runsAgainAfterEnd) {
    ASSERT_TRUE(t.waitEntered(10000));
    // The gate is still open from the first run, so the second body ends without another open().
    EXPECT_TRUE(t.waitThreadExit(kInfiniteWait));
    // The handle from the first run must go on reporting that run's end after the object has
    // started another thread.
    EXPECT_TRUE(waitForThreadHandle(first, 0));
  }
  EXPECT_EQ(t.runs(), c.runsAgainAfterEnd ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Restartable, ThreadRerunTest,
                         ::testing::Values(RerunCase{false, false}, RerunCase{true, true}));

// A body that throws what it is given, on every run.
class ThrowingThread : public CThread {
 public:
  explicit ThrowingThread(std::function<void()> thrower) : CThread(true), mThrower(std::move(thrower)) {}
  // mThrower is destroyed right after this body, so the thread calling it must have ended.
  ~ThrowingThread() override { waitThreadExit(kInfiniteWait); }

 protected:
  uint32_t threadBody() override {
    mThrower();
    return 0;
  }

 private:
  const std::function<void()> mThrower;
};

struct ThrowCase {
  const char* name;
  std::function<void()> thrower;
};

// Lets GoogleTest print the parameter by name; the std::function member has no readable form.
void PrintTo(const ThrowCase& c, std::ostream* out) { *out << c.name; }

class ThreadExceptionTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ThreadExceptionTest, EndsTheThreadNotTheProcessAndSignalsItsEnd) {
  ThrowingThread t(GetParam().thrower);
  // The second pass shows that a body ended by an exception leaves the object able to run again.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(t.run());
    // Bounded: a swallowed exception used to leave the end unsignalled.
    ASSERT_TRUE(t.waitThreadExit(10000));
    EXPECT_EQ(t.exitCode(), std::optional<uint32_t>(CThread::kExceptionExitCode));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ThreadExceptionTest,
    ::testing::Values(ThrowCase{"BadAlloc", [] { throw std::bad_alloc(); }},
                      ThrowCase{"RuntimeError", [] { throw std::runtime_error("body"); }},
                      ThrowCase{"NotAnException", [] { throw 42; }},
                      ThrowCase{"Interrupted", [] { throw boost::thread_interrupted(); }}),
    [](const ::testing::TestParamInfo<ThrowCase>& info) { return std::string(info.param.name); });

}  // namespace
