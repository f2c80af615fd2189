// The media objects' lines for bad input are written by the receive thread
// too: a standard output nobody reads must drop them, not stop the thread.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>

#include "media/ProgramProfile.h"
#include "os/StandardOutput.h"
#include "support/posix/StdoutRedirect.h"

namespace Pelvane {
namespace Ortolan {
namespace {

TEST(StdoutLinesTest, BadInputOnAStuckOutputIsDroppedWithoutWaiting) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(::test::fill(fds[1]));
  // Far more than the stdio buffer and the pipe could hold.
  constexpr int kCalls = 10000;
  const uint64_t droppedBefore = os::droppedStandardOutputLines();
  bool waited = false;
  {
    ::test::StdoutSwap swap(fds[1]);
    std::future<void> calls = std::async(std::launch::async, [] {
      ProgramProfile* profile = new ProgramProfile();
      for (int i = 0; i < kCalls; ++i) profile->UnSerialize(nullptr, 0);
      profile->Release();
    });
    waited = calls.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    // Frees writes that wait, so that a failure does not hang the test.
    for (int i = 0; waited && i < 1000 && calls.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
         ++i) {
      ::test::drain(fds[0]);
    }
    calls.get();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(waited);
  EXPECT_EQ(os::droppedStandardOutputLines() - droppedBefore, static_cast<uint64_t>(kCalls));
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
