#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "os/Doze.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A sleep nobody cuts short lasts its time, also one whose deadline crosses
// a second's boundary (the nanoseconds carry over); a wake given before the
// sleep ends the next one at once, and only that one; a wake from another
// thread ends a sleep in progress.
TEST(DozeTest, SleepsItsTimeUnlessWokenBeforeOrDuring) {
  os::Doze doze;
  for (const auto timeout : {std::chrono::microseconds(30000), std::chrono::microseconds(999999)}) {
    const Clock::time_point start = Clock::now();
    doze.sleepFor(timeout);
    EXPECT_GE(Clock::now() - start, timeout);
  }

  doze.wake();
  doze.wake();  // several count as one
  Clock::time_point start = Clock::now();
  doze.sleepFor(std::chrono::seconds(20));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  start = Clock::now();
  doze.sleepFor(milliseconds(30));
  EXPECT_GE(Clock::now() - start, milliseconds(30));
  doze.wake();
  doze.sleep();

  std::thread waker([&doze] {
    std::this_thread::sleep_for(milliseconds(50));
    doze.wake();
  });
  start = Clock::now();
  doze.sleepFor(std::chrono::seconds(20));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  waker.join();
}

}  // namespace
