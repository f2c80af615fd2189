// The Windows forms of the core's small facilities: thread ids and ticks
// (and the 64-bit tick of older systems),
// the agent's presence event, the slim lock and its fallback.

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "os/PresenceFile.h"
#include "os/RwLockPrimitives.h"
#include "os/SystemInfo.h"
#include "os/win32/TickCount64.h"
#include "os/win32/UniqueHandle.h"

namespace {

using os::win32::UniqueHandle;

TEST(SystemInfoTest, ThreadIdIsTheSystemsAndDiffersPerThread) {
  const uint32_t mine = os::currentThreadId();
  EXPECT_EQ(mine, ::GetCurrentThreadId());
  uint32_t other = mine;
  std::thread([&other] { other = os::currentThreadId(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_NE(other, 0u);
}

TEST(SystemInfoTest, TickCountFollowsTime) {
  const uint32_t before = os::tickCountMs();
  ::Sleep(100);
  const uint32_t elapsed = os::tickCountMs() - before;
  // The system tick has a resolution of some 16 ms.
  EXPECT_GE(elapsed, 80u);
}

std::string uniqueName(const char* tag) {
  static int serial = 0;
  return std::string("ortolanTest") + std::to_string(::GetCurrentProcessId()) + tag + std::to_string(++serial) +
         "Condition";
}

TEST(PresenceEventTest, PresentWhileSomeoneHoldsTheEvent) {
  const std::string name = uniqueName("held");
  EXPECT_FALSE(os::presenceHeld(name));
  UniqueHandle event(::CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_TRUE(event.valid());
  EXPECT_TRUE(os::presenceHeld(name));
  EXPECT_TRUE(os::presenceHeld(name));
  // The check keeps no handle of its own: the event goes with its creator.
  event.reset();
  EXPECT_FALSE(os::presenceHeld(name));
}

TEST(PresenceEventTest, OtherObjectOfTheNameIsNoPresence) {
  const std::string name = uniqueName("mutex");
  const UniqueHandle mutex(::CreateMutexA(nullptr, FALSE, name.c_str()));
  ASSERT_TRUE(mutex.valid());
  EXPECT_FALSE(os::presenceHeld(name));
}

// An agent running as a service sets its event's DACL: others may only
// wait on it, or not even that. The event is there all the same.
TEST(PresenceEventTest, PresentWhateverTheEventsDaclGrantsOthers) {
  for (const char* sddl : {"D:(A;;0x100000;;;WD)", "D:(A;;GA;;;SY)", "D:"}) {
    SCOPED_TRACE(sddl);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const std::string name = uniqueName("dacl");
    UniqueHandle event(::CreateEventA(&attributes, TRUE, FALSE, name.c_str()));
    ::LocalFree(descriptor);
    ASSERT_TRUE(event.valid()) << ::GetLastError();
    // Wine enforces these DACLs as Windows does: all access is refused.
    EXPECT_EQ(UniqueHandle(::OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str())).valid(), false);
    EXPECT_TRUE(os::presenceHeld(name));
    event.reset();
    EXPECT_FALSE(os::presenceHeld(name));
  }
}

// Restores the real look-up when a test ends.
class SlimLockTest : public ::testing::Test {
 protected:
  void TearDown() override { os::forceSlimRwLockMissingForTesting(false); }
};

TEST_F(SlimLockTest, FoundInKernel32AndSharedHoldersDoNotExcludeEachOther) {
  ASSERT_TRUE(os::slimRwLockAvailable());
  os::SlimRwLockPtr lock = os::newSlimRwLock();
  ASSERT_NE(lock, nullptr);
  os::lockShared(*lock);
  // A second reader gets in while the first holds the lock.
  auto reader = std::async(std::launch::async, [&lock] {
    os::lockShared(*lock);
    os::unlockShared(*lock);
    return true;
  });
  const bool entered = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  os::unlockShared(*lock);
  EXPECT_TRUE(entered);
  if (!entered) reader.wait();
}

TEST_F(SlimLockTest, ExclusiveHolderKeepsOthersOut) {
  os::SlimRwLockPtr lock = os::newSlimRwLock();
  ASSERT_NE(lock, nullptr);
  os::lockExclusive(*lock);
  std::atomic<bool> inside{false};
  auto other = std::async(std::launch::async, [&] {
    os::lockShared(*lock);
    inside = true;
    os::unlockShared(*lock);
  });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(inside.load());
  os::unlockExclusive(*lock);
  EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(inside.load());
}

TEST_F(SlimLockTest, ForcedMissingGivesNoSlimLockButEarlierOnesKeepWorking) {
  os::SlimRwLockPtr earlier = os::newSlimRwLock();
  ASSERT_NE(earlier, nullptr);
  os::forceSlimRwLockMissingForTesting(true);
  EXPECT_FALSE(os::slimRwLockAvailable());
  EXPECT_EQ(os::newSlimRwLock(), nullptr);
  os::lockExclusive(*earlier);
  os::unlockExclusive(*earlier);
  os::forceSlimRwLockMissingForTesting(false);
  EXPECT_TRUE(os::slimRwLockAvailable());
  EXPECT_NE(os::newSlimRwLock(), nullptr);
}

TEST(PlainMutexTest, ExcludesOtherThreads) {
  os::PlainMutexPtr mutex = os::newPlainMutex();
  ASSERT_NE(mutex, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  int counter = 0;  // guarded by mutex
  std::thread threads[kThreads];
  for (std::thread& t : threads) {
    t = std::thread([&] {
      for (int i = 0; i < kRounds; ++i) {
        os::lock(*mutex);
        const int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        os::unlock(*mutex);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}


// The 64-bit tick of systems without GetTickCount64, which Wine has, so the
// widening itself is tested here.
TEST(TickCount64Test, WidensTheTickAcrossItsWraps) {
  struct Case {
    uint64_t previous;
    uint32_t now;
    uint64_t widened;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 1000, 1000},
      {0xFFFFFF00u, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {0xFFFFFF00u, 5, 0x100000005ull},  // wrapped
      {0x100000005ull, 6, 0x100000006ull},
      {0x1FFFFFFF0ull, 0x10, 0x200000010ull},
      {1000, 1000, 1000},  // the same tick again
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::win32::widenTick(c.previous, c.now), c.widened) << c.previous << " " << c.now;
  }
}

}  // namespace
