// Faults injected into the real processes around the plug-in, on both
// systems: the agent killed mid-body and between messages, bad envelopes,
// and a callback that sleeps. Each time the host must see every flow it is
// given whole and in order, and the plug-in must carry on. A callback that
// throws, the master going away on a signal and the plug-in unloaded under
// playing receivers are in posix/ beside this file.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/FaultInjection.h"

namespace {

using namespace tooltest;
using namespace std::chrono_literals;

struct KillCase {
  const char* name;
  // The agent is killed while it has written half of its first frame
  // (large: a body of more than 512,000 bytes); else while it waits between
  // two small frames.
  bool midBody;
  bool largeFrames;
  std::chrono::milliseconds restartAfter;
};

class AgentKilled : public FaultInjection, public ::testing::WithParamInterface<KillCase> {};

TEST_P(AgentKilled, ReceiversGetTheNewAgentsFlowWhole) {
  const KillCase& c = GetParam();
  const uint32_t cid = 101;
  const std::string a = program(cid);
  std::vector<std::string> served = {"--program", a};
  // Key frames of about 3.6 MB, the others of 0.9 MB.
  if (c.largeFrames) served.insert(served.end(), {"--bitrate", "200000000"});
  std::vector<std::string> faulty = served;
  if (c.midBody) faulty.insert(faulty.end(), {"--stall-mid-body", "2"});
  auto agent = startAgent(faulty);
  auto host = startHost({"--program", a, "--receivers", "3", "--duration", "10"});
  ASSERT_TRUE(waitForConnections(*agent, 1));
  if (c.midBody) {
    ASSERT_TRUE(agent->waitForLine("stalled " + displayName(cid), kStartWait));
  } else {
    std::this_thread::sleep_for(2s);
  }
  agent->kill();
  std::this_thread::sleep_for(c.restartAfter);
  agent = startAgent(served);
  ASSERT_TRUE(waitForConnections(*agent, 1));
  ASSERT_EQ(finish(*host), 0);
  const std::optional<Row> row = tableRow(host->lines(), a);
  ASSERT_TRUE(row);
  EXPECT_EQ(number(*row, "failed"), 0u);
  // A stalled agent's flow had no whole frame.
  EXPECT_EQ(number(*row, "flows"), c.midBody ? 1u : 2u);
  EXPECT_EQ(number(*row, "reorders"), 0u);
  EXPECT_EQ(number(*row, "checksum"), 0u);
  // The kill ended the read where the case says it would. The host's
  // destroy may end one more read, wherever it is (with large frames often
  // inside a body too), or find the thread between two reads.
  const bool large = c.midBody && c.largeFrames;
  const size_t largeFailures = readFailures(*host, cid, true);
  if (large) {
    EXPECT_GE(largeFailures, 1u) << tail(logOf(*host));
  } else {
    EXPECT_EQ(largeFailures, 0u) << tail(logOf(*host));
    EXPECT_GE(readFailures(*host, cid, false), 1u) << tail(logOf(*host));
  }
  stop(*agent);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AgentKilled,
    ::testing::Values(KillCase{"MidLargeBodyRestartedAtOnce", true, true, 0ms},
                      KillCase{"MidLargeBodyRestartedAfterSeconds", true, true, 3s},
                      KillCase{"MidSmallBodyRestartedAtOnce", true, false, 0ms},
                      KillCase{"BetweenMessagesRestartedAfterSeconds", false, false, 3s}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });

TEST_F(FaultInjection, EachBadEnvelopeEndsOneConnectionAndTheNextOneServes) {
  struct Case {
    const char* hex;  // what follows the profile on the first connection
    const char* what;
  };
  const std::vector<Case> cases = {{"00000000", "length 0"},
                                   {"ffffffff", "length -1"},
                                   {"0100a000", "length 10485761"},
                                   {"07000000", "length 7, shorter than the envelope"},
                                   {"00000080", "the most negative length"}};
  std::vector<std::unique_ptr<Child>> agents;
  std::vector<std::string> hostArgs = {"--receivers", std::to_string(2 * cases.size()), "--duration", "5"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string url = program(static_cast<uint32_t>(201 + i));
    agents.push_back(startAgent({"--program", url, "--bad-envelope", cases[i].hex, "--faulty-connections", "1"}));
    hostArgs.insert(hostArgs.end(), {"--program", url});
  }
  auto host = startHost(hostArgs);
  ASSERT_EQ(finish(*host), 0);
  const std::string log = logOf(*host);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const uint32_t cid = static_cast<uint32_t>(201 + i);
    const std::optional<Row> row = tableRow(host->lines(), program(cid));
    ASSERT_TRUE(row);
    EXPECT_EQ(number(*row, "failed"), 0u);
    EXPECT_GT(number(*row, "frames"), 0u);
    EXPECT_EQ(number(*row, "reorders"), 0u);
    EXPECT_EQ(countContaining(log, kChannelPrefix + displayName(cid) + kBadLength), 1u) << tail(log);
    EXPECT_GE(agents[i]->countLines(isConnected), 2u);
    stop(*agents[i]);
  }
}

TEST_F(FaultInjection, SlowCallbackDropsByPolicyOnItsOwnQueueAndGoesOnAtKeyFrames) {
  const std::string a = program(301);
  // 800 frames a second; receiver 0 takes 50.
  auto agent = startAgent({"--program", a, "--fps", "400", "--audio-fps", "400", "--gop", "40"});
  auto host = startHost({"--program", a, "--receivers", "3", "--duration", "6", "--slow", "20"});
  ASSERT_EQ(finish(*host), 0);
  const std::optional<Row> slow = tableRow(host->lines(), "receiver0");
  const std::optional<Row> all = tableRow(host->lines(), a);
  ASSERT_TRUE(slow && all);
  // The host checked that its video went on at a key frame after each drop.
  EXPECT_EQ(number(*slow, "failed"), 0u);
  EXPECT_GT(number(*slow, "drops"), 0u);
  EXPECT_GT(number(*slow, "frames"), 0u);
  EXPECT_GE(countContaining(logOf(*host), kQueueFull), 1u);
  // The other two receivers lost nothing.
  EXPECT_EQ(number(*all, "drops"), number(*slow, "drops"));
  EXPECT_GT(number(*all, "frames"), number(*slow, "frames") * 10);
  stop(*agent);
}

}  // namespace
