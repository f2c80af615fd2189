// A host may call into receivers from inside its own callbacks: on the
// receiver being delivered to, crosswise between two, or while its other
// threads call the same receiver. None of it may deadlock, crash or leave a
// receiver silent, and no callback is made with a lock of the module held.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/IReceiver4Impl.h"
#include "platform/common/CountedLock.h"
#include "platform/common/HeldLocks.h"
#include "plugin/LiveChannelManager.h"
#include "receiver/LiveReceiver.h"
#include "support/CountedMedia.h"
#include "support/FakeEntities.h"
#include "support/LogRecorder.h"
#include "support/ReceiverRecords.h"
#include "support/Watchdog.h"

namespace Pelvane {
namespace Ortolan {
namespace {

using namespace std::chrono_literals;

// Orders the starts of deliveries and the returns of actions across threads.
std::atomic<uint64_t> gSequence{0};

struct Call {
  bool isFrame;
  uint32_t requestId;
  uint32_t flags;
  uint64_t started;  // gSequence when the call began
};

// How many calls of one callback run at once, and the most seen.
class ConcurrencyMeter {
 public:
  void enter() {
    const int now = ++mConcurrent;
    int seen = mMost.load();
    while (now > seen && !mMost.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --mConcurrent; }
  int most() const { return mMost.load(); }

 private:
  std::atomic<int> mConcurrent{0};
  std::atomic<int> mMost{0};
};

// Records every call and runs an action once, from inside the first
// notifyProgram or the first notifyFrame.
class ActingCallback : public iptv::IReceiverCallback {
 public:
  std::function<void()> action;
  bool onFrame = true;

  int32_t notifyProgram(iptv::IProgram*, uint32_t requestId) override {
    return deliver(Call{false, requestId, 0, 0});
  }
  int32_t notifyFrame(iptv::IFrame* frame, uint32_t requestId) override {
    return deliver(Call{true, requestId, frame->GetFlags(), 0});
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }
  size_t count() const { return calls().size(); }
  // The calls for one request id, once at least n of them arrived (bounded).
  std::vector<Call> callsOf(uint32_t requestId, size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> lock(mMutex);
    std::vector<Call> found;
    mChanged.wait_for(lock, timeout, [&] {
      found.clear();
      for (const Call& call : mCalls) {
        if (call.requestId == requestId) found.push_back(call);
      }
      return found.size() >= n;
    });
    return found;
  }
  bool waitForCount(size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mCalls.size() >= n; });
  }
  bool waitActed(std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mActedAt != 0; });
  }
  // gSequence right after the action returned; 0 before.
  uint64_t actedAt() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mActedAt;
  }
  int maxConcurrent() const { return mMeter.most(); }

 private:
  int32_t deliver(Call call) {
    mMeter.enter();
    call.started = ++gSequence;
    bool act = false;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mCalls.push_back(call);
      if (action && !mFired && call.isFrame == onFrame) act = mFired = true;
    }
    mChanged.notify_all();
    if (act) {
      action();
      {
        std::lock_guard<std::mutex> lock(mMutex);
        mActedAt = ++gSequence;
      }
      mChanged.notify_all();
    }
    mMeter.leave();
    return 0;
  }

  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;
  std::vector<Call> mCalls;  // guarded by mMutex
  bool mFired = false;       // guarded by mMutex
  uint64_t mActedAt = 0;     // guarded by mMutex
  ConcurrencyMeter mMeter;
};

// Two parties meet inside their callbacks, bounded so a test still ends.
class Meeting {
 public:
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mArrived;
    mChanged.notify_all();
    mChanged.wait_for(lock, 10s, [&] { return mArrived >= 2; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mArrived = 0;  // guarded by mMutex
};

class ReentrantReceiverTest : public ::testing::Test {
 protected:
  ReentrantReceiverTest() : mWatchdog(::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    HeldLocks::SetCheckEnabled(true);
    HeldLocks::ResetViolations();
    // Receivers without a callback keep both channels alive whatever the
    // test does to the others, so their sinks stay valid for feeding.
    for (const char* url : {"abcd-1", "wxyz-2"}) {
      iptv::IReceiver4* anchor = mManager.CreateIReceiver4Instance();
      EXPECT_EQ(anchor->play(url, 0, 1000, 0, 0), 0);
      mAnchors.push_back(anchor);
    }
    mA = mManager.CreateIReceiver4Instance();
    mB = mManager.CreateIReceiver4Instance();
  }

  ~ReentrantReceiverTest() override {
    for (iptv::IReceiver4* r : {mA, mB}) mManager.DestroyReceiver(r);
    for (iptv::IReceiver4* r : mAnchors) mManager.DestroyReceiver(r);
    EXPECT_TRUE(IReceiver4Impl::WaitForThreads(10000));
    EXPECT_EQ(HeldLocks::Violations(), 0u);
    HeldLocks::SetCheckEnabled(false);
  }

  // A profile and frames from a key frame on, every tenth a key frame.
  void feed(const std::string& program, int frames, int64_t firstPts = 1) {
    IChannelDataArrived* sink = mEntities.sink(program);
    ASSERT_NE(sink, nullptr) << program;
    if (firstPts == 1) sink->ProgramArrived(testhost::profile({{0, 0}}));
    for (int64_t pts = firstPts; pts < firstPts + frames; ++pts) {
      sink->FrameArrived(testhost::frame(0, (pts - 1) % 10 == 0, pts));
    }
  }

  // No call of this callback with this request id began after `after`,
  // but for `inFlight` calls: on another receiver's thread a call may be on
  // its way when the action returns.
  static void expectNoneStartedAfter(const ActingCallback& callback, uint64_t after,
                                     uint32_t requestId, size_t inFlight = 0) {
    size_t late = 0;
    for (const Call& call : callback.calls()) {
      if (call.requestId == requestId && call.started > after) ++late;
    }
    EXPECT_LE(late, inFlight);
  }

  Watchdog mWatchdog;  // first member: also covers the teardown
  LogRecorder mLog;
  // Outlive the receivers, which the destructor's body destroys.
  ActingCallback mOnA;
  ActingCallback mOnB;
  ActingCallback mReplacement;
  testhost::FakeEntities mEntities;
  LiveChannelManager mManager;
  std::vector<iptv::IReceiver4*> mAnchors;
  iptv::IReceiver4* mA;
  iptv::IReceiver4* mB;
};

enum class Action { kStop, kPlay, kPlayex, kRelease, kSetCallback, kDestroy };
enum class Target { kOwn, kOther };

struct ReentrantCase {
  Action action;
  Target target;
  bool onFrame;
};

class ReentrantCallTest : public ReentrantReceiverTest,
                          public ::testing::WithParamInterface<ReentrantCase> {};

TEST_P(ReentrantCallTest, TakesEffectFromTheNextItemWithoutHangingOrFailing) {
  const ReentrantCase c = GetParam();
  ActingCallback& onA = mOnA;
  ActingCallback& onB = mOnB;
  ActingCallback& replacement = mReplacement;
  iptv::IReceiver4* target = c.target == Target::kOwn ? mA : mB;
  ActingCallback& targetCallback = c.target == Target::kOwn ? onA : onB;
  int32_t result = 1;
  onA.onFrame = c.onFrame;
  onA.action = [&] {
    switch (c.action) {
      case Action::kStop:
        result = target->stop();
        break;
      case Action::kPlay:
        result = target->play("wxyz-2", 0, 99, 0, 0);
        break;
      case Action::kPlayex:
        result = target->playex("wxyz-2", 0, 99, 0, 0, 0);
        break;
      case Action::kRelease:
        result = target->release();
        break;
      case Action::kSetCallback:
        result = target->setcallback(0, &replacement);
        break;
      case Action::kDestroy:
        mManager.DestroyReceiver(target);
        if (target == mA) mA = nullptr;
        if (target == mB) mB = nullptr;
        result = 0;
        break;
    }
  };
  // wxyz2 is streaming already, so a switch to it is served at once.
  feed("wxyz2", 12);
  ASSERT_EQ(mA->setcallback(0, &onA), 0);
  ASSERT_EQ(mB->setcallback(0, &onB), 0);
  ASSERT_EQ(mA->play("abcd-1", 0, 7, 0, 0), 0);
  ASSERT_EQ(mB->play("abcd-1", 0, 8, 0, 0), 0);
  feed("abcd1", 30);
  ASSERT_TRUE(onA.waitActed());
  EXPECT_EQ(result, 0);
  feed("abcd1", 20, 31);
  const uint64_t acted = onA.actedAt();
  const uint32_t targetRequest = c.target == Target::kOwn ? 7u : 8u;
  const size_t inFlight = c.target == Target::kOwn ? 0 : 1;

  switch (c.action) {
    case Action::kPlay:
    case Action::kPlayex: {
      // The new flow: the profile, then frames from a key frame on.
      const std::vector<Call> switched = targetCallback.callsOf(99, 3);
      ASSERT_GE(switched.size(), 3u);
      EXPECT_FALSE(switched[0].isFrame);
      EXPECT_EQ(switched[1].flags & 1u, 1u);
      // On its own receiver the new flow waits for the callback that asked for it.
      if (c.target == Target::kOwn) {
        for (const Call& call : switched) EXPECT_GT(call.started, acted);
      }
      expectNoneStartedAfter(targetCallback, acted, targetRequest, inFlight);
      // One receiver's calls never overlap, across the switch too.
      EXPECT_EQ(targetCallback.maxConcurrent(), 1);
      break;
    }
    case Action::kSetCallback: {
      ASSERT_TRUE(replacement.waitForCount(1));
      expectNoneStartedAfter(targetCallback, acted, targetRequest, inFlight);
      for (const Call& call : replacement.calls()) EXPECT_EQ(call.requestId, targetRequest);
      break;
    }
    case Action::kRelease:
      // The receiver goes on playing without a callback; a record of a
      // release that waited in vain would come after 3 s.
      EXPECT_EQ(mLog.count(test::kNotReleased), 0u);
      std::this_thread::sleep_for(100ms);
      expectNoneStartedAfter(targetCallback, acted, targetRequest, inFlight);
      break;
    case Action::kStop:
    case Action::kDestroy:
      ASSERT_TRUE(mLog.waitFor(
          [&](const LogRecord& r) {
            return r.format == "%s 停止播放，异步回调线程退出。 program id %s request id %d " &&
                   r.text.find("request id " + std::to_string(targetRequest) + " ") != std::string::npos;
          },
          10s));
      expectNoneStartedAfter(targetCallback, acted, targetRequest, inFlight);
      break;
  }
  if (c.action == Action::kStop) {
    // Not playing any more: a stop from the host has nothing left to do.
    mLog.clear();
    EXPECT_EQ(target->stop(), 0);
    EXPECT_EQ(mLog.count(test::kStopRecord), 0u);
    // And it plays again.
    const size_t before = targetCallback.count();
    ASSERT_EQ(target->play("wxyz-2", 0, 50, 0, 0), 0);
    ASSERT_TRUE(targetCallback.waitForCount(before + 2));
  }
  // The acting receiver goes on when the action was not on itself.
  if (c.target == Target::kOther && (c.action == Action::kStop || c.action == Action::kDestroy)) {
    const size_t before = onA.count();
    feed("abcd1", 10, 51);
    EXPECT_TRUE(onA.waitForCount(before + 10));
  }
}

std::string caseName(const ::testing::TestParamInfo<ReentrantCase>& info) {
  static const char* const kActions[] = {"Stop", "Play", "Playex", "Release", "SetCallback", "Destroy"};
  const ReentrantCase& c = info.param;
  return std::string(kActions[static_cast<int>(c.action)]) +
         (c.target == Target::kOwn ? "Own" : "Other") + (c.onFrame ? "FromNotifyFrame" : "FromNotifyProgram");
}

std::vector<ReentrantCase> allCases() {
  std::vector<ReentrantCase> cases;
  for (Action action : {Action::kStop, Action::kPlay, Action::kPlayex, Action::kRelease,
                        Action::kSetCallback, Action::kDestroy}) {
    for (Target target : {Target::kOwn, Target::kOther}) {
      for (bool onFrame : {true, false}) cases.push_back(ReentrantCase{action, target, onFrame});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FromInsideACallback, ReentrantCallTest, ::testing::ValuesIn(allCases()),
                         caseName);

// Each receiver's callback stops (or switches, or destroys) the other while
// the other's callback does the same to it.
enum class Crosswise { kStop, kPlay, kDestroy };

class CrosswiseTest : public ReentrantReceiverTest, public ::testing::WithParamInterface<Crosswise> {};

TEST_P(CrosswiseTest, TwoReceiversActingOnEachOtherDoNotDeadlock) {
  const Crosswise how = GetParam();
  Meeting meeting;
  ActingCallback& onA = mOnA;
  ActingCallback& onB = mOnB;
  std::atomic<int> failures{0};
  auto actOn = [&](iptv::IReceiver4*& other) {
    return [&, how] {
      meeting.arriveAndWait();
      switch (how) {
        case Crosswise::kStop:
          failures += other->stop() != 0;
          break;
        case Crosswise::kPlay:
          failures += other->play("wxyz-2", 0, 99, 0, 0) != 0;
          break;
        case Crosswise::kDestroy:
          mManager.DestroyReceiver(other);
          break;
      }
    };
  };
  // The pointers are taken now: each action destroys the other's receiver.
  iptv::IReceiver4* a = mA;
  iptv::IReceiver4* b = mB;
  onA.action = actOn(b);
  onB.action = actOn(a);
  if (how == Crosswise::kDestroy) mA = mB = nullptr;
  ASSERT_EQ(a->setcallback(0, &onA), 0);
  ASSERT_EQ(b->setcallback(0, &onB), 0);
  ASSERT_EQ(a->play("abcd-1", 0, 7, 0, 0), 0);
  ASSERT_EQ(b->play("abcd-1", 0, 8, 0, 0), 0);
  feed("abcd1", 20);
  ASSERT_TRUE(onA.waitActed());
  ASSERT_TRUE(onB.waitActed());
  EXPECT_EQ(failures.load(), 0);
  if (how == Crosswise::kPlay) {
    const size_t beforeA = onA.count();
    const size_t beforeB = onB.count();
    feed("wxyz2", 5);
    EXPECT_TRUE(onA.waitForCount(beforeA + 1)) << "switched receiver is silent";
    EXPECT_TRUE(onB.waitForCount(beforeB + 1)) << "switched receiver is silent";
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, CrosswiseTest,
                         ::testing::Values(Crosswise::kStop, Crosswise::kPlay, Crosswise::kDestroy));

// The host stops (or replays, or destroys) a receiver on one thread while
// that receiver's callback stops it on its own.
enum class HostCall { kStop, kPlay, kDestroy };

class HostAndCallbackTest : public ReentrantReceiverTest,
                            public ::testing::WithParamInterface<HostCall> {};

TEST_P(HostAndCallbackTest, AStopFromTheCallbackDuringTheHostsStopDoesNotDeadlock) {
  const HostCall how = GetParam();
  ActingCallback& onA = mOnA;
  int32_t inner = 1;
  iptv::IReceiver4* a = mA;
  onA.action = [&] {
    // Wait, bounded, until the host's call is waiting for this delivery.
    mLog.waitFor(test::kThreadStopWait, 10s);
    inner = a->stop();
  };
  ASSERT_EQ(a->setcallback(0, &onA), 0);
  ASSERT_EQ(a->play("abcd-1", 0, 7, 0, 0), 0);
  feed("abcd1", 3);
  ASSERT_TRUE(onA.waitForCount(2));
  int32_t outer = 0;
  switch (how) {
    case HostCall::kStop:
      outer = a->stop();
      break;
    case HostCall::kPlay:
      outer = a->play("wxyz-2", 0, 9, 0, 0);
      break;
    case HostCall::kDestroy:
      mManager.DestroyReceiver(a);
      mA = nullptr;
      break;
  }
  EXPECT_EQ(outer, 0);
  ASSERT_TRUE(onA.waitActed());
  EXPECT_EQ(inner, 0);
  if (how == HostCall::kPlay) {
    // The host's play won: the receiver plays the new program.
    const size_t before = onA.count();
    feed("wxyz2", 3);
    EXPECT_TRUE(onA.waitForCount(before + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, HostAndCallbackTest,
                         ::testing::Values(HostCall::kStop, HostCall::kPlay, HostCall::kDestroy));

// Two plays of one receiver in a row while its callback is still running:
// the newest queue must wait for that callback as well, not only for the
// queue just before it, which never got to call.
enum class TwoPlays { kBothFromTheCallback, kCallbackThenHost, kOtherCallbackThenHost };

class TwoPlaysTest : public ReentrantReceiverTest, public ::testing::WithParamInterface<TwoPlays> {};

TEST_P(TwoPlaysTest, NeverOverlapTheRunningCallback) {
  const TwoPlays how = GetParam();
  ActingCallback& onA = mOnA;
  ActingCallback& onB = mOnB;
  iptv::IReceiver4* a = mA;
  std::atomic<bool> firstPlayDone{false};
  std::atomic<bool> insideA{false};
  auto waitFor = [](const std::atomic<bool>& flag) {
    for (int i = 0; i < 1000 && !flag; ++i) std::this_thread::sleep_for(10ms);
  };
  std::atomic<int> failures{0};
  onA.action = [&] {
    insideA = true;
    if (how != TwoPlays::kOtherCallbackThenHost) {
      failures += a->play("wxyz-2", 0, 90, 0, 0) != 0;
      if (how == TwoPlays::kBothFromTheCallback) failures += a->play("wxyz-2", 0, 91, 0, 0) != 0;
      firstPlayDone = true;
    }
    // Long enough for a queue that does not wait to deliver meanwhile.
    std::this_thread::sleep_for(300ms);
  };
  onB.action = [&] {
    waitFor(insideA);
    failures += a->play("wxyz-2", 0, 90, 0, 0) != 0;
    firstPlayDone = true;
  };
  feed("wxyz2", 12);
  ASSERT_EQ(a->setcallback(0, &onA), 0);
  ASSERT_EQ(a->play("abcd-1", 0, 7, 0, 0), 0);
  if (how == TwoPlays::kOtherCallbackThenHost) {
    ASSERT_EQ(mB->setcallback(0, &onB), 0);
    ASSERT_EQ(mB->play("abcd-1", 0, 8, 0, 0), 0);
  }
  feed("abcd1", 3);
  if (how != TwoPlays::kBothFromTheCallback) {
    waitFor(firstPlayDone);
    ASSERT_TRUE(firstPlayDone.load());
    EXPECT_EQ(a->play("wxyz-2", 0, 91, 0, 0), 0);
  }
  ASSERT_TRUE(onA.waitActed());
  // The last play's flow arrives, after the callback that was running.
  const std::vector<Call> last = onA.callsOf(91, 3);
  ASSERT_GE(last.size(), 3u);
  for (const Call& call : last) EXPECT_GT(call.started, onA.actedAt());
  EXPECT_EQ(onA.maxConcurrent(), 1);
  EXPECT_EQ(failures.load(), 0);
}

std::string twoPlaysName(const ::testing::TestParamInfo<TwoPlays>& info) {
  static const char* const kNames[] = {"BothFromTheCallback", "CallbackThenHost", "OtherCallbackThenHost"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Calls, TwoPlaysTest,
                         ::testing::Values(TwoPlays::kBothFromTheCallback, TwoPlays::kCallbackThenHost,
                                           TwoPlays::kOtherCallbackThenHost),
                         twoPlaysName);

// Callbacks and host threads play, stop and replace callbacks on two
// receivers at random while both programs stream: nothing hangs, and no
// receiver ever runs two of its callbacks at once.
class StormCallback : public iptv::IReceiverCallback {
 public:
  std::function<void(uint32_t)> action;  // given a pseudo-random number, on every 10th call

  int32_t notifyProgram(iptv::IProgram*, uint32_t) override { return deliver(); }
  int32_t notifyFrame(iptv::IFrame*, uint32_t) override { return deliver(); }
  int maxConcurrent() const { return mMeter.most(); }
  uint32_t calls() const { return mCalls.load(); }

 private:
  int32_t deliver() {
    mMeter.enter();
    const uint32_t n = ++mCalls;
    if (action && n % 10 == 0) action(n * 2654435761u);
    mMeter.leave();
    return 0;
  }

  ConcurrencyMeter mMeter;
  std::atomic<uint32_t> mCalls{0};
};

TEST_F(ReentrantReceiverTest, AStormOfPlaysStopsAndCallbacksNeverOverlapOneReceiversCalls) {
  StormCallback onA;
  StormCallback onB;
  iptv::IReceiver4* const receivers[] = {mA, mB};
  StormCallback* const callbacks[] = {&onA, &onB};
  // Bounded in count as well as in time: every play starts a thread.
  std::atomic<int> actionsLeft{600};
  // Counted before the budget is read, so that once the budget is spent and
  // this is back to zero no callback can play again after the final stops.
  std::atomic<int> acting{0};
  auto act = [&](uint32_t random) {
    ++acting;
    struct Done {
      std::atomic<int>& count;
      ~Done() { --count; }
    } done{acting};
    if (--actionsLeft < 0) return;
    iptv::IReceiver4* target = receivers[random % 2];
    switch ((random >> 4) % 4) {
      case 0:
      case 1:
        target->play((random >> 8) % 2 == 0 ? "abcd-1" : "wxyz-2", 0, random >> 12, 0, 0);
        break;
      case 2:
        target->stop();
        break;
      case 3:
        target->setcallback(0, callbacks[random % 2]);
        break;
    }
  };
  onA.action = act;
  onB.action = act;
  ASSERT_EQ(mA->setcallback(0, &onA), 0);
  ASSERT_EQ(mB->setcallback(0, &onB), 0);
  ASSERT_EQ(mA->play("abcd-1", 0, 1, 0, 0), 0);
  ASSERT_EQ(mB->play("wxyz-2", 0, 2, 0, 0), 0);
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  std::thread feeder([&] {
    feed("abcd1", 1);
    feed("wxyz2", 1);
    for (int64_t pts = 2; pts < 100000 && std::chrono::steady_clock::now() < end; ++pts) {
      for (const char* program : {"abcd1", "wxyz2"}) {
        mEntities.sink(program)->FrameArrived(testhost::frame(0, (pts - 1) % 10 == 0, pts));
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> hosts;
  for (uint32_t h = 0; h < 2; ++h) {
    hosts.emplace_back([&, h] {
      for (uint32_t i = 1; i < 100000 && std::chrono::steady_clock::now() < end; ++i) {
        act((i * 2 + h) * 2246822519u);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  feeder.join();
  for (std::thread& host : hosts) host.join();
  actionsLeft = 0;
  const auto settled = std::chrono::steady_clock::now() + 10s;
  while (acting.load() != 0 && std::chrono::steady_clock::now() < settled) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(acting.load(), 0) << "a callback's play or stop never returned";
  for (iptv::IReceiver4* r : receivers) EXPECT_EQ(r->stop(), 0);
  EXPECT_GT(onA.calls() + onB.calls(), 100u) << "the storm never reached the callbacks";
  EXPECT_EQ(onA.maxConcurrent(), 1);
  EXPECT_EQ(onB.maxConcurrent(), 1);
}

TEST_F(ReentrantReceiverTest, SetCallbackWhilePlayingReachesTheRunningQueue) {
  ActingCallback& first = mOnA;
  ActingCallback& second = mOnB;
  ASSERT_EQ(mA->setcallback(0, &first), 0);
  ASSERT_EQ(mA->play("abcd-1", 0, 7, 0, 0), 0);
  feed("abcd1", 5);
  ASSERT_TRUE(first.waitForCount(6));
  ASSERT_EQ(mA->setcallback(0, &second), 0);
  feed("abcd1", 5, 6);
  ASSERT_TRUE(second.waitForCount(5));
  EXPECT_EQ(first.count(), 6u);
}

TEST(HeldLocksTest, ACallMadeUnderACountedLockIsAViolation) {
  HeldLocks::SetCheckEnabled(true);
  HeldLocks::ResetViolations();
  BoostMutex mutex;
  {
    CountedLock lock(mutex);
    EXPECT_EQ(HeldLocks::Count(), 1);
    HeldLocks::CheckNoneHeld();
  }
  EXPECT_EQ(HeldLocks::Count(), 0);
  HeldLocks::CheckNoneHeld();
  EXPECT_EQ(HeldLocks::Violations(), 1u);
  HeldLocks::ResetViolations();
  HeldLocks::SetCheckEnabled(false);
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
