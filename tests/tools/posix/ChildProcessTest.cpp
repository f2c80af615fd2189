// The child-process helper meeting what only POSIX has: a signal that ends
// the child, and a shell whose own child holds the output open. The cases
// both systems share are in ../ChildProcessTest.cpp.

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using testhost::ChildProcess;

TEST(ChildProcess, ReportsTheSignalThatEndedItAsOneHundredTwentyEightPlusIt) {
  ChildProcess child({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(child.started()) << child.startError();
  EXPECT_EQ(child.waitExit(30s), std::optional<int>(128 + SIGTERM));
  EXPECT_TRUE(child.lines().empty());
}

TEST(ChildProcess, IsKilledAtOnceWhileItsOwnChildHoldsItsOutput) {
  // The shell's sleep outlives it, holding its output open: neither the
  // kill nor the end of the test may wait for that.
  Watchdog watchdog("killing a process whose child holds its output", 60s);
  pid_t sleeper = -1;
  {
    ChildProcess child({"/bin/sh", "-c", "read line; echo \"got $line\"; sleep 120 & echo $!; wait"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.write("ping\n"));
    EXPECT_EQ(child.waitForLine("got ping", 30s), std::optional<std::string>("got ping"));
    ASSERT_TRUE(child.waitForLineCount(2, 30s));
    sleeper = static_cast<pid_t>(std::stol(child.lines().at(1)));
    EXPECT_FALSE(child.waitForLineCount(3, 100ms));
    EXPECT_EQ(child.waitExit(100ms), std::nullopt);
    child.kill();
    EXPECT_EQ(child.waitExit(1s), std::optional<int>(ChildProcess::kKilledStatus));
    EXPECT_FALSE(child.write("more\n"));
  }
  if (sleeper > 0) ::kill(sleeper, SIGKILL);
}

}  // namespace
