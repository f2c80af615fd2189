/*
 * Checks a named mutex that separate objects, and so separate processes, can share through its
 * name. create() yields 0 for a new mutex, 1 for an existing one and -1 on failure; lock() yields
 * 0 when taken, -1 on timeout and -2 without a mutex. A Windows mutex belongs to a thread and lets
 * its owner lock it again, so the tests probe from a second thread whether it is held.
 */
#include "agent/CNamedMutex.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace Pelvane {
namespace Ortolan {
namespace {

// The process id separates concurrent runs and the counter separates calls within one run, so no
// test meets a mutex left by another.
std::string uniqueName(const char* prefix = "Global\\") {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "OrtolanTest.Mutex." + std::to_string(::GetCurrentProcessId()) + "." +
         std::to_string(counter++);
}

TEST(CNamedMutexWin32, CreateReportsCreatedOpenedAndAlreadyHeld) {
  for (const char* prefix : {"Global\\", ""}) {
    SCOPED_TRACE(prefix);
    const std::string name = uniqueName(prefix);
    CNamedMutex first;
    EXPECT_FALSE(first.isCreated());
    EXPECT_EQ(0, first.create(name));
    EXPECT_TRUE(first.isCreated());
    // An object that holds a mutex refuses a further create(), be it for the same name or a new
    // one.
    EXPECT_EQ(-1, first.create(name));
    EXPECT_EQ(-1, first.create(uniqueName(prefix)));

    CNamedMutex second;
    EXPECT_EQ(1, second.create(name));
    EXPECT_TRUE(second.isCreated());
  }
}

TEST(CNamedMutexWin32, TheNameIsTheSystemsOwn) {
  const std::string name = uniqueName();
  CNamedMutex mutex;
  ASSERT_EQ(0, mutex.create(name));
  HANDLE opened = ::OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
  EXPECT_NE(nullptr, opened) << "the name passes to the system unchanged";
  if (opened != nullptr) ::CloseHandle(opened);
}

TEST(CNamedMutexWin32, LockFailsAtOnceWithoutAMutex) {
  CNamedMutex never;
  EXPECT_EQ(-2, never.lock(0));
  // Even an infinite timeout must return at once here, since there is nothing to wait for.
  EXPECT_EQ(-2, never.lock(CNamedMutex::kInfinite));
  never.unlock();  // no effect, no failure

  // The name belongs to an event: the system refuses a mutex of that name.
  const std::string name = uniqueName();
  // Windows keeps events and mutexes in one namespace, so a name in use by one kind cannot be
  // created as the other.
  HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(nullptr, event);
  CNamedMutex refused;
  EXPECT_EQ(-1, refused.create(name));
  EXPECT_FALSE(refused.isCreated());
  EXPECT_EQ(-2, refused.lock(CNamedMutex::kInfinite));
  ::CloseHandle(event);
}

TEST(CNamedMutexWin32, TimesOutWhileAnotherThreadHoldsItAndLocksOnceReleased) {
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
    // Keeps the mutex held until both timed attempts below have failed. The unlock has to happen
    // in this thread, because only the owner can release a Windows mutex.
    release.get_future().wait();
    holder.unlock();
  });
  locked.get_future().wait();
  EXPECT_EQ(-1, waiter.lock(100));
  EXPECT_EQ(-1, waiter.lock(0));
  release.set_value();
  owner.join();
  EXPECT_EQ(0, waiter.lock(5000));
  waiter.unlock();
}

TEST(CNamedMutexWin32, AMutexWhoseHolderThreadEndedIsTakenOver) {
  const std::string name = uniqueName();
  CNamedMutex mutex;
  ASSERT_EQ(0, mutex.create(name));
  std::thread([&] { EXPECT_EQ(0, mutex.lock(CNamedMutex::kInfinite)); }).join();  // ends holding it

  // Windows reports such a wait as abandoned but still hands over the ownership, so lock() must
  // count it as success.
  EXPECT_EQ(0, mutex.lock(5000));
  // Held by this thread now: another one times out.
  std::async(std::launch::async, [&] { EXPECT_EQ(-1, mutex.lock(0)); }).get();
  mutex.unlock();
  std::async(std::launch::async, [&] {
    EXPECT_EQ(0, mutex.lock(0));
    mutex.unlock();
  }).get();
}

TEST(CNamedMutexWin32, RecursiveLikeTheSystemsMutex) {
  CNamedMutex mutex;
  ASSERT_EQ(0, mutex.create(uniqueName()));
  ASSERT_EQ(0, mutex.lock(0));
  ASSERT_EQ(0, mutex.lock(0));
  // Two locks need two unlocks; after this first one the mutex is still held, as the other
  // thread's timeout shows.
  mutex.unlock();
  std::async(std::launch::async, [&] { EXPECT_EQ(-1, mutex.lock(0)) << "one unlock of two"; }).get();
  mutex.unlock();
  std::async(std::launch::async, [&] {
    EXPECT_EQ(0, mutex.lock(0));
    mutex.unlock();
  }).get();
}

// The guard does not lock: it takes over a mutex that is already locked and unlocks it at the end
// of its scope.
TEST(CNamedMutexWin32, GuardUnlocksAndANullGuardDoesNothing) {
  CNamedMutex mutex;
  ASSERT_EQ(0, mutex.create(uniqueName()));
  ASSERT_EQ(0, mutex.lock(CNamedMutex::kInfinite));
  { CNamedMutexGuard nothing(nullptr); }
  std::async(std::launch::async, [&] { EXPECT_EQ(-1, mutex.lock(0)); }).get();
  { CNamedMutexGuard guard(&mutex); }
  std::async(std::launch::async, [&] {
    EXPECT_EQ(0, mutex.lock(0));
    mutex.unlock();
  }).get();
}

// `other` keeps the mutex alive, and this thread lives on. Closing the handle alone would
// therefore leave it locked, so the destructor has to unlock first.
TEST(CNamedMutexWin32, DestructionReleasesAMutexItsThreadHolds) {
  const std::string name = uniqueName();
  CNamedMutex other;
  ASSERT_EQ(0, other.create(name));
  {
    CNamedMutex held;
    ASSERT_EQ(1, held.create(name));
    ASSERT_EQ(0, held.lock(0));
  }
  std::async(std::launch::async, [&] {
    EXPECT_EQ(0, other.lock(0));
    other.unlock();
  }).get();
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
