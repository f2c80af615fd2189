// The port range across real processes: each client is a port_client child.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "plugin/ports/PortClientProcess.h"
#include "support/posix/ShmNames.h"

namespace {

using ports_test::PortClientProcess;

std::string uniqueBlockName() { return testhost::uniqueShmName("OrtolanPortTest"); }

using testhost::shmNameExists;

// A negative value is no wait status, so it is ruled out before the macros take it apart. A child
// ended by a signal fails here too.
bool exitedCleanly(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

class PortRangeProcessTest : public ::testing::Test {
 protected:
  // A child that died must not take the test with it on the next write.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // Returns only after the client has answered, so the order of the calls settles who creates the
  // block ("0") and who joins it ("1"). The checks are EXPECT because a fatal assertion cannot
  // leave a function that returns a value.
  std::unique_ptr<PortClientProcess> startAttached(const std::string& expectedAttach) {
    auto client = std::make_unique<PortClientProcess>(mName);
    EXPECT_TRUE(client->running());
    EXPECT_EQ(client->ask("attach"), "attached " + expectedAttach);
    return client;
  }

  // The framework builds a new fixture object for each test, so each test has its own name and all
  // clients within it meet on the same block.
  const std::string mName = uniqueBlockName();
};

TEST_F(PortRangeProcessTest, TwoProcessesAlternatingReceiveSuccessiveCandidates) {
  auto a = startAttached("0");
  auto b = startAttached("1");
  // Each pass draws twice, a before b, so the port goes up by two: 10000 and 10001 first, 10004
  // and 10005 last.
  for (int port = 10000; port < 10006; port += 2) {
    EXPECT_EQ(a->ask("next"), std::to_string(port));
    EXPECT_EQ(b->ask("next"), std::to_string(port + 1));
  }
  EXPECT_EQ(a->ask("exit"), "bye");
  EXPECT_TRUE(exitedCleanly(a->waitForExit()));
  EXPECT_TRUE(shmNameExists(mName)) << "b is still attached";
  EXPECT_EQ(b->ask("exit"), "bye");
  EXPECT_TRUE(exitedCleanly(b->waitForExit()));
  EXPECT_FALSE(shmNameExists(mName));
}

TEST_F(PortRangeProcessTest, CounterStartsAgainOnceTheLastProcessIsGone) {
  struct Case {
    const char* label;
    bool killed;
  };
  const Case cases[] = {{"exit", false}, {"SIGKILL", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto first = startAttached("0");
      auto last = startAttached("1");
      EXPECT_EQ(first->ask("next"), "10000");
      EXPECT_EQ(last->ask("next"), "10001");
      // The first client leaves cleanly in both cases, so the way the last one ends is the only
      // difference between them.
      EXPECT_EQ(first->ask("exit"), "bye");
      EXPECT_TRUE(exitedCleanly(first->waitForExit()));
      if (c.killed) {
        last->kill();
        const int status = last->waitForExit();
        EXPECT_TRUE(status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      } else {
        EXPECT_EQ(last->ask("exit"), "bye");
        EXPECT_TRUE(exitedCleanly(last->waitForExit()));
        // Checked after a clean exit only: SIGKILL gives a process no chance to remove the name
        // itself.
        EXPECT_FALSE(shmNameExists(mName));
      }
    }
    // Whatever the last client left behind, the next one must count as the creator and start at
    // 10000, not go on at 10002.
    auto next = startAttached("0");
    EXPECT_EQ(next->ask("next"), "10000");
    EXPECT_EQ(next->ask("exit"), "bye");
    EXPECT_TRUE(exitedCleanly(next->waitForExit()));
    EXPECT_FALSE(shmNameExists(mName));
  }
}

TEST_F(PortRangeProcessTest, ProcessesAttachingAtOnceShareOneInitialisedBlock) {
  constexpr int kClients = 8;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<PortClientProcess>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<PortClientProcess>(mName));
      ASSERT_TRUE(clients.back()->running());
    }
    // All started; now let them attach and draw as close together as we can.
    for (auto& client : clients) ASSERT_TRUE(client->send("attach\nnext"));

    int creators = 0;
    std::vector<std::string> ports;
    for (auto& client : clients) {
      // The replies come in the order of the two commands, the attach line and then the port. A
      // missing line turns into an empty string, which fails the comparisons below.
      const std::string attached = client->readLine().value_or("");
      if (attached == "attached 0") {
        ++creators;
      } else {
        EXPECT_EQ(attached, "attached 1");
      }
      ports.push_back(client->readLine().value_or(""));
    }
    EXPECT_EQ(creators, 1);
    // Which client draws first is left to chance, so the ports are compared in sorted order. All
    // have five digits, so sorting them as text sorts them as numbers. A block initialised twice
    // could show up here as 10000 handed out twice.
    std::sort(ports.begin(), ports.end());
    std::vector<std::string> expected;
    for (int i = 0; i < kClients; ++i) expected.push_back(std::to_string(10000 + i));
    EXPECT_EQ(ports, expected);

    // All are told to leave before any answer is read, so the departures overlap as well. The name
    // must be gone by the end of the round, since the next one again expects a single creator and
    // ports from 10000.
    for (auto& client : clients) ASSERT_TRUE(client->send("exit"));
    for (auto& client : clients) {
      EXPECT_EQ(client->readLine().value_or(""), "bye");
      EXPECT_TRUE(exitedCleanly(client->waitForExit()));
    }
    EXPECT_FALSE(shmNameExists(mName));
  }
}

TEST_F(PortRangeProcessTest, ProcessDyingWithTheLockHeldDoesNotBlockTheOthers) {
  auto holder = startAttached("0");
  auto other = startAttached("1");
  EXPECT_EQ(holder->ask("next"), "10000");

  EXPECT_EQ(holder->ask("lock-and-die"), "locked");
  // The reply comes while the holder is still alive. Waiting for its end makes sure that the lock
  // is orphaned before the other client draws.
  const int status = holder->waitForExit();
  EXPECT_TRUE(status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Taking over the lock must not restart the counter: the holder drew 10000, so 10001 follows.
  EXPECT_EQ(other->ask("next"), "10001");
  EXPECT_EQ(other->ask("next"), "10002");
  EXPECT_EQ(other->ask("exit"), "bye");
  EXPECT_TRUE(exitedCleanly(other->waitForExit()));
  // The holder never detached, yet the last living client must still remove the name.
  EXPECT_FALSE(shmNameExists(mName));
}

}  // namespace
