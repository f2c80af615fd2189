// Faults only POSIX can inject: a callback that throws a C++ exception of
// the host's own compiler (on Windows the hosts are MSVC builds, whose
// exceptions channel/win32/HostExceptionWin32Test.cpp throws; a MinGW
// host's cannot unwind through the DLL's frames), the master ended by a
// signal, and the plug-in unloaded under playing receivers (the Windows
// plug-in stays loaded until its process ends).

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "tools/FaultInjection.h"

namespace {

using namespace tooltest;
using namespace std::chrono_literals;

TEST_F(FaultInjection, ThrowingCallbackLosesAtMostTheRestOfEachBatch) {
  const std::string a = program(401);
  auto agent = startAgent({"--program", a, "--fps", "200", "--audio-fps", "200", "--gop", "20"});
  // Sleeping a little lets batches fill, so that a throw has items to lose.
  auto host = startHost({"--program", a, "--receivers", "3", "--duration", "4", "--throw-every", "25", "--slow", "1"});
  ASSERT_EQ(finish(*host), 0);
  const std::optional<Row> thrower = tableRow(host->lines(), "receiver0");
  const std::optional<Row> all = tableRow(host->lines(), a);
  ASSERT_TRUE(thrower && all);
  EXPECT_EQ(number(*thrower, "failed"), 0u);
  const uint64_t throws = number(*thrower, "frames") / 25;
  ASSERT_GT(throws, 0u);
  EXPECT_EQ(countContaining(logOf(*host), kCallbackThrew), throws);
  EXPECT_LE(number(*thrower, "drops"), 9 * throws);
  EXPECT_EQ(number(*all, "drops"), number(*thrower, "drops"));
  stop(*agent);
}

TEST_F(FaultInjection, NoticesReachTheMasterThatComesBackAfterItsBlockWent) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "stopped, block removed" : "killed, block left behind");
    MasterLock lock;
    ASSERT_TRUE(lock.held());
    uint16_t port = 0;
    auto master = startMaster({}, &port);
    ASSERT_NE(port, 0);
    const uint32_t cid = sig == SIGTERM ? 501 : 502;
    const std::string prefix = "notice " + testhost::UniquePidText() + " " + std::to_string(cid) + " count ";
    // No agent: the plug-in tells the master once a second.
    auto host = startHost({"--program", program(cid), "--receivers", "1", "--duration", "30"});
    ASSERT_TRUE(master->waitForLine(prefix + "2", 20s)) << stderrOf(*master);
    master->signal(sig);
    ASSERT_TRUE(master->waitExit(kExitWait));
    if (sig == SIGTERM) {
      EXPECT_TRUE(masterBlockGone());
    }
    // Notices go nowhere for a while; the plug-in goes on sending them.
    std::this_thread::sleep_for(2500ms);
    uint16_t again = 0;
    master = startMaster({"--port", std::to_string(port)}, &again);
    ASSERT_EQ(again, port);
    EXPECT_TRUE(master->waitForLine(prefix + "2", 10s)) << stderrOf(*master);
    host->kill();
    stop(*master);
    EXPECT_TRUE(masterBlockGone());
  }
}

TEST_F(FaultInjection, UnloadingThePluginUnderReceiversAtFullRateEndsEveryThread) {
  const std::string a = program(601), b = program(602);
  auto agent = startAgent({"--program", a, "--program", b, "--rate", "max"});
  // The host checks that no callback comes after dlclose and that the
  // library is gone.
  auto host = startHost({"--program", a, "--program", b, "--receivers", "20", "--duration", "3", "--unload-playing"});
  ASSERT_EQ(finish(*host), 0);
  const std::optional<Row> total = tableRow(host->lines(), "total");
  ASSERT_TRUE(total);
  EXPECT_GT(number(*total, "frames"), 0u);
  EXPECT_EQ(number(*total, "failed"), 0u);
  stop(*agent);
}

}  // namespace
