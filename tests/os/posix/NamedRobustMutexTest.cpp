#include "os/NamedRobustMutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/posix/ForkedChild.h"
#include "support/posix/ShmNames.h"
#include "support/posix/TamperedObject.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kInfinite = os::NamedRobustMutex::kInfinite;
// Long enough never to expire in a passing run, even under a sanitizer.
constexpr uint32_t kLongWait = 30000;

std::string uniqueMutexName() { return testhost::uniqueShmName("OrtolanOsMutexTest"); }

using testhost::shmNameExists;

// Runs `f` on another thread and returns its result: the mutex is owned per
// thread, so "someone else" has to be another thread.
template <typename F>
auto onOtherThread(F f) {
  return std::async(std::launch::async, f).get();
}

class NamedRobustMutexThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mMutex.create(mName), 0); }
  void TearDown() override { mMutex.unlock(); }

  const std::string mName = uniqueMutexName();
  os::NamedRobustMutex mMutex;
};

TEST_F(NamedRobustMutexThreadsTest, HeldMutexTimesOutForOtherThreads) {
  ASSERT_EQ(mMutex.lock(kInfinite), 0);
  EXPECT_EQ(onOtherThread([this] { return mMutex.lock(0); }), -1);

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(onOtherThread([this] { return mMutex.lock(150); }), -1);
  EXPECT_GE(Clock::now() - start, milliseconds(150));

  mMutex.unlock();
  EXPECT_EQ(onOtherThread([this] {
              const int32_t result = mMutex.lock(0);
              mMutex.unlock();
              return result;
            }),
            0);
}

TEST_F(NamedRobustMutexThreadsTest, HolderLockingAgainFailsInsteadOfDeadlocking) {
  ASSERT_EQ(mMutex.lock(0), 0);
  for (uint32_t wait : {0u, 100u, kInfinite}) {
    SCOPED_TRACE(wait);
    EXPECT_EQ(mMutex.lock(wait), -2);
  }
  // Still held once: one unlock releases it.
  mMutex.unlock();
  EXPECT_EQ(onOtherThread([this] {
              const int32_t result = mMutex.lock(0);
              mMutex.unlock();
              return result;
            }),
            0);
}

TEST_F(NamedRobustMutexThreadsTest, UnlockByAnotherThreadHasNoEffect) {
  ASSERT_EQ(mMutex.lock(0), 0);
  onOtherThread([this] { mMutex.unlock(); });
  EXPECT_EQ(onOtherThread([this] { return mMutex.lock(0); }), -1);
  mMutex.unlock();
}

// A waiting thread gets the mutex once its holder releases it, whether it
// waits on the same object (in front of the system's lock) or on a second
// one of the name (on the system's lock).
TEST_F(NamedRobustMutexThreadsTest, WaiterGetsTheMutexWhenItIsReleased) {
  os::NamedRobustMutex second;
  ASSERT_EQ(second.create(mName), 1);
  for (os::NamedRobustMutex* waitOn : {&mMutex, &second}) {
    for (uint32_t wait : {kLongWait, kInfinite}) {
      SCOPED_TRACE(std::string(waitOn == &mMutex ? "same object, " : "second object, ") + std::to_string(wait));
      ASSERT_EQ(mMutex.lock(0), 0);
      std::promise<void> waiting;
      std::future<int32_t> waiter = std::async(std::launch::async, [waitOn, wait, &waiting] {
        waiting.set_value();
        const int32_t result = waitOn->lock(wait);
        if (result == 0) waitOn->unlock();
        return result;
      });
      waiting.get_future().wait();
      std::this_thread::sleep_for(milliseconds(50));
      mMutex.unlock();
      EXPECT_EQ(waiter.get(), 0);
    }
  }
}

// A forked child that creates its own NamedRobustMutex on `name`, locks it,
// reports and waits to be killed, still holding it.
class ForkedHolder : public testhost::ForkedChild {
 public:
  explicit ForkedHolder(const std::string& name)
      : ForkedChild([&](Child& child) {
          os::NamedRobustMutex mutex;
          if (mutex.create(name) != 1 || mutex.lock(kInfinite) != 0) child.fail();
          child.readyAndWait();
        }) {}

  bool waitLocked() { return waitReady(static_cast<int>(kLongWait)); }
};

TEST(NamedRobustMutexTest, CreateTellsCreatedFromExistingAndLocksAcrossObjects) {
  const std::string name = uniqueMutexName();
  {
    os::NamedRobustMutex first;
    os::NamedRobustMutex second;
    EXPECT_FALSE(first.isCreated());
    ASSERT_EQ(first.create(name), 0);
    EXPECT_EQ(first.create(name), -1);
    ASSERT_EQ(second.create(name), 1);
    EXPECT_TRUE(first.isCreated());
    EXPECT_TRUE(second.isCreated());

    ASSERT_EQ(first.lock(0), 0);
    EXPECT_EQ(onOtherThread([&second] { return second.lock(0); }), -1);
    first.unlock();
    EXPECT_EQ(onOtherThread([&second] {
                const int32_t result = second.lock(0);
                second.unlock();
                return result;
              }),
              0);
  }
  EXPECT_FALSE(shmNameExists(name));
}

TEST(NamedRobustMutexTest, NameIsOpenToEveryAccountWhateverTheUmask) {
  const std::string name = uniqueMutexName();
  const mode_t previous = ::umask(077);
  os::NamedRobustMutex mutex;
  const int32_t result = mutex.create(name);
  ::umask(previous);
  ASSERT_EQ(result, 0);
  struct stat st {};
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(NamedRobustMutexTest, MutexNotCreatedRefusesToLock) {
  os::NamedRobustMutex never;
  EXPECT_EQ(never.lock(0), -2);
  EXPECT_EQ(never.lock(kInfinite), -2);
  never.unlock();

  os::NamedRobustMutex refused;
  EXPECT_EQ(refused.create("no-leading-slash"), -1);
  EXPECT_FALSE(refused.isCreated());
  EXPECT_EQ(refused.lock(kInfinite), -2);
}

TEST(NamedRobustMutexTest, ProcessDyingWithTheMutexHeldIsTakenOver) {
  for (uint32_t wait : {0u, kLongWait, kInfinite}) {
    SCOPED_TRACE(wait);
    const std::string name = uniqueMutexName();
    os::NamedRobustMutex mutex;
    ASSERT_EQ(mutex.create(name), 0);
    ForkedHolder holder(name);
    ASSERT_TRUE(holder.waitLocked());
    EXPECT_EQ(mutex.lock(100), -1) << "the holder is still alive";

    holder.killAndReap();
    ASSERT_EQ(mutex.lock(wait), 0);
    mutex.unlock();
    // Taken over for good, not just once.
    ASSERT_EQ(mutex.lock(0), 0);
    mutex.unlock();
  }
}

TEST(NamedRobustMutexTest, WaiterGetsTheMutexWhenItsHolderDies) {
  for (uint32_t wait : {kLongWait, kInfinite}) {
    SCOPED_TRACE(wait);
    const std::string name = uniqueMutexName();
    os::NamedRobustMutex mutex;
    ASSERT_EQ(mutex.create(name), 0);
    ForkedHolder holder(name);
    ASSERT_TRUE(holder.waitLocked());

    std::thread killer([&holder] {
      std::this_thread::sleep_for(milliseconds(100));
      holder.killAndReap();
    });
    const int32_t result = mutex.lock(wait);
    killer.join();
    ASSERT_EQ(result, 0);
    mutex.unlock();
  }
}

// The copy shares its parent's descriptor, and so would share its lock.
TEST(NamedRobustMutexTest, ForkedCopyLocksAsAProcessOfItsOwn) {
  const std::string name = uniqueMutexName();
  os::NamedRobustMutex mutex;
  ASSERT_EQ(mutex.create(name), 0);
  ASSERT_EQ(mutex.lock(0), 0);
  testhost::ForkedChild child([&](testhost::ForkedChild::Child& self) {
    if (mutex.lock(0) != -1) self.fail();
    mutex.unlock();  // holds nothing
    self.readyAndWait();
  });
  ASSERT_TRUE(child.waitReady());
  mutex.unlock();
  ASSERT_EQ(mutex.lock(0), 0);
  mutex.unlock();

  testhost::ForkedChild holder([&](testhost::ForkedChild::Child& self) {
    if (mutex.lock(0) != 0) self.fail();
    self.readyAndWait();
  });
  ASSERT_TRUE(holder.waitReady());
  EXPECT_EQ(mutex.lock(0), -1);
  holder.killAndReap();
  EXPECT_EQ(mutex.lock(kLongWait), 0);
  mutex.unlock();
}

using testhost::Tamper;
using testhost::tamperWith;

class TamperedMutexTest : public ::testing::TestWithParam<Tamper> {};

// The object is tampered with while a process of its own holds it and while
// this one does: nothing faults, the two processes still exclude each other,
// a dead holder is still taken over, and a mutex made afterwards works.
TEST_P(TamperedMutexTest, TamperingNeitherFaultsNorBreaksTheLock) {
  const std::string name = uniqueMutexName();
  os::NamedRobustMutex mutex;
  ASSERT_EQ(mutex.create(name), 0);
  ForkedHolder holder(name);
  ASSERT_TRUE(holder.waitLocked());

  tamperWith(name, GetParam());
  EXPECT_EQ(mutex.lock(100), -1) << "the other process still holds it";
  holder.killAndReap();
  ASSERT_EQ(mutex.lock(kLongWait), 0);

  tamperWith(name, GetParam());
  EXPECT_EQ(onOtherThread([&mutex] { return mutex.lock(0); }), -1);
  mutex.unlock();
  ASSERT_EQ(mutex.lock(0), 0);
  mutex.unlock();

  os::NamedRobustMutex later;
  EXPECT_GE(later.create(name), 0);
  EXPECT_EQ(later.lock(0), 0);
  later.unlock();
  ::shm_unlink(name.c_str());
}

INSTANTIATE_TEST_SUITE_P(Tampers, TamperedMutexTest, ::testing::ValuesIn(testhost::kEveryTamper),
                         testhost::tamperName);

}  // namespace
