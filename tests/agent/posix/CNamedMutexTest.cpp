#include "agent/CNamedMutex.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "agent/ObjectNames.h"
#include "support/Elapsed.h"

namespace Pelvane {
namespace Ortolan {
namespace {

using Clock = std::chrono::steady_clock;

std::string uniqueName() {
  static std::atomic<int> counter{0};
  return "Global\\OrtolanTest.Mutex." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

using testhost::msSince;

TEST(ObjectNames, GlobalPrefixBecomesTheRootOfTheSharedMemoryNamespace) {
  const struct {
    const char* given;
    const char* system;
  } cases[] = {
      {"Global\\masterCommInfoForAgentMutex", "/masterCommInfoForAgentMutex"},
      {"masterCommInfoForAgentMutex", "/masterCommInfoForAgentMutex"},
      {"Global\\", "/"},
      {"Globa\\X", "/Globa\\X"},
      {"", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.system, posixObjectName(c.given)) << c.given;
}

TEST(CNamedMutex, CreateReportsCreatedOpenedAndAlreadyHeld) {
  const std::string name = uniqueName();
  CNamedMutex first;
  EXPECT_FALSE(first.isCreated());
  EXPECT_EQ(0, first.create(name));
  EXPECT_TRUE(first.isCreated());
  EXPECT_EQ(-1, first.create(name));
  EXPECT_EQ(-1, first.create(uniqueName()));

  CNamedMutex second;
  EXPECT_EQ(1, second.create(name));
  EXPECT_TRUE(second.isCreated());
}

TEST(CNamedMutex, FailedCreateLeavesLockFailingAtOnce) {
  CNamedMutex mutex;
  // A slash inside the name is not a valid shared-memory name.
  EXPECT_EQ(-1, mutex.create("Global\\Ortolan/Bad"));
  EXPECT_FALSE(mutex.isCreated());
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(-2, mutex.lock(5000));
  EXPECT_EQ(-2, mutex.lock(CNamedMutex::kInfinite));
  EXPECT_LT(msSince(start), 1000);
  mutex.unlock();  // no effect, no failure
}

TEST(CNamedMutex, NeverCreatedLockFails) {
  CNamedMutex mutex;
  EXPECT_EQ(-2, mutex.lock(0));
}

TEST(CNamedMutex, TimesOutWhileAnotherThreadHoldsIt) {
  const std::string name = uniqueName();
  CNamedMutex holder;
  CNamedMutex waiter;
  ASSERT_EQ(0, holder.create(name));
  ASSERT_EQ(1, waiter.create(name));

  std::promise<void> locked;
  std::promise<void> release;
  std::thread owner([&] {
    EXPECT_EQ(0, holder.lock(CNamedMutex::kInfinite));
    locked.set_value();
    release.get_future().wait();
    holder.unlock();
  });
  locked.get_future().wait();

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(-1, waiter.lock(100));
  EXPECT_GE(msSince(start), 90);
  EXPECT_EQ(-1, waiter.lock(0));

  release.set_value();
  owner.join();
  EXPECT_EQ(0, waiter.lock(2000));
  waiter.unlock();
}

TEST(CNamedMutex, NotRecursive) {
  CNamedMutex mutex;
  ASSERT_EQ(0, mutex.create(uniqueName()));
  ASSERT_EQ(0, mutex.lock(0));
  EXPECT_EQ(-2, mutex.lock(0));
  mutex.unlock();
}

TEST(CNamedMutex, GuardUnlocksAndANullGuardDoesNothing) {
  CNamedMutex mutex;
  ASSERT_EQ(0, mutex.create(uniqueName()));
  ASSERT_EQ(0, mutex.lock(CNamedMutex::kInfinite));
  {
    CNamedMutexGuard guard(&mutex);
  }
  // Still held would make this a second lock by the holder.
  EXPECT_EQ(0, mutex.lock(0));
  {
    CNamedMutexGuard nothing(nullptr);
  }
  // The guard does not lock either: another thread can take it once we let go.
  mutex.unlock();
  {
    CNamedMutexGuard guard(&mutex);
  }
  std::async(std::launch::async, [&] {
    EXPECT_EQ(0, mutex.lock(0));
    mutex.unlock();
  }).get();
}

// A child process that shares `mutex` (inherited across fork) locks it,
// reports through a pipe, then waits for a byte before it goes: 'u' unlocks
// first, anything else (or the pipe closing) leaves without unlocking.
class LockingChild {
 public:
  explicit LockingChild(CNamedMutex* mutex) : mPid(-1), mToChild(-1), mFromChild(-1) {
    int up[2];
    int down[2];
    if (::pipe(up) != 0) return;
    if (::pipe(down) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      return;
    }
    mPid = ::fork();
    if (mPid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      const char locked = mutex->lock(CNamedMutex::kInfinite) == 0 ? 'l' : 'f';
      if (::write(up[1], &locked, 1) != 1) ::_exit(2);
      char order = 0;
      if (::read(down[0], &order, 1) == 1 && order == 'u') mutex->unlock();
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    mFromChild = up[0];
    mToChild = down[1];
  }

  ~LockingChild() {
    finish('x');
    if (mFromChild >= 0) ::close(mFromChild);
  }

  bool started() const { return mPid > 0; }

  // True when the child reports the mutex locked.
  bool waitLocked() {
    char reply = 0;
    return ::read(mFromChild, &reply, 1) == 1 && reply == 'l';
  }

  // Tells the child how to go and reaps it.
  void finish(char order) {
    if (mToChild >= 0) {
      (void)!::write(mToChild, &order, 1);
      ::close(mToChild);
      mToChild = -1;
    }
    if (mPid > 0) {
      int status = 0;
      ::waitpid(mPid, &status, 0);
      mPid = -1;
    }
  }

 private:
  pid_t mPid;
  int mToChild;
  int mFromChild;
};

TEST(CNamedMutex, ExcludesAnotherProcess) {
  CNamedMutex mutex;
  ASSERT_EQ(0, mutex.create(uniqueName()));
  LockingChild child(&mutex);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitLocked());

  EXPECT_EQ(-1, mutex.lock(50));
  child.finish('u');
  EXPECT_EQ(0, mutex.lock(2000));
  mutex.unlock();
}

TEST(CNamedMutex, TakesOverFromAHolderThatDied) {
  CNamedMutex mutex;
  ASSERT_EQ(0, mutex.create(uniqueName()));
  LockingChild child(&mutex);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitLocked());
  child.finish('x');  // exits holding it

  EXPECT_EQ(0, mutex.lock(2000));
  mutex.unlock();
  // Usable as before after the take-over.
  EXPECT_EQ(0, mutex.lock(0));
  mutex.unlock();
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
