// The real programs around the plug-in, on Linux and on Windows (under
// Wine too): ortolan-agent serving programs, ortolan-host playing them on
// many receivers and checking every flow, and ortolan-master taking the
// plug-in's notices. Each test starts the processes it needs in a private
// pipe directory, waits for them with bounded waits, and kills and reaps
// whatever is still running at its end. Cases that need what one system
// alone has are in posix/ and win32/ beside this file.
//
// The master's block has one name on the whole machine, so every test that
// starts a master holds the MasterLock the other master tests take too, for
// as long as its master lives. Programs have PIDs made from this process's
// id, so tests running in parallel never share a channel, a socket or a
// presence object.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/SocketLibrary.h"
#include "os/SocketTypes.h"
#include "os/UdpSender.h"
#include "support/ToolProcesses.h"

namespace {

using namespace tooltest;
using namespace std::chrono_literals;

TEST_F(EndToEnd, EveryReceiverGetsEveryFrameInOrder) {
  const std::string a = program(11), b = program(12);
  auto agent = startAgent({"--program", a, "--program", b, "--stamp"});
  auto host = startHost({"--program", a, "--program", b, "--receivers", "20", "--duration", "4", "--stamp"});
  ASSERT_EQ(finish(*host), 0);
  for (const std::string& url : {a, b}) {
    const std::optional<Row> row = tableRow(host->lines(), url);
    ASSERT_TRUE(row) << url;
    EXPECT_EQ(number(*row, "receivers"), 10u);
    EXPECT_EQ(number(*row, "failed"), 0u);
    EXPECT_EQ(number(*row, "flows"), 1u);
    EXPECT_EQ(number(*row, "reorders"), 0u);
    EXPECT_EQ(number(*row, "checksum"), 0u);
    // 75 frames a second per receiver, less a slow start.
    EXPECT_GE(number(*row, "frames"), 10u * 75 * 4 / kFrameShareDivisor);
    EXPECT_NE(row->at("lat_p50_ms"), "-");
    // No queue overflowed, so every frame sent on a receiver's flow reached it.
    EXPECT_EQ(logOf(*host).find(kQueueFull), std::string::npos);
    EXPECT_EQ(number(*row, "drops"), 0u);
  }
  stop(*agent);
  EXPECT_FALSE(presenceFileExists(11));
  EXPECT_FALSE(presenceFileExists(12));
}

TEST_F(EndToEnd, LateReceiversStartAtAKeyFrameFromTheCache) {
  const std::string a = program(21);
  auto agent = startAgent({"--program", a, "--stamp"});
  // The host fails a late receiver whose first frame is not a video key frame
  // or was sent after its play, i.e. did not come from the channel's cache.
  auto host = startHost({"--program", a, "--receivers", "4", "--late", "4", "--duration", "5", "--stamp"});
  ASSERT_EQ(finish(*host), 0);
  const std::optional<Row> late = tableRow(host->lines(), "late");
  ASSERT_TRUE(late);
  EXPECT_EQ(number(*late, "receivers"), 4u);
  EXPECT_EQ(number(*late, "failed"), 0u);
  EXPECT_GT(number(*late, "frames"), 0u);
  stop(*agent);
}

TEST_F(EndToEnd, ReceiversRideThroughAnAgentKilledAndRestarted) {
  const std::string a = program(31), b = program(32);
  const std::vector<std::string> served = {"--program", a, "--program", b, "--stamp"};
  auto agent = startAgent(served);
  auto host = startHost({"--program", a, "--program", b, "--receivers", "10", "--duration", "12", "--stamp"});
  const auto connected = [](const std::string& line) { return line.rfind("client connected", 0) == 0; };
  ASSERT_TRUE(agent->waitForLine(connected, kStartWait)) << stderrOf(*agent);
  std::this_thread::sleep_for(3s);
  agent->kill();  // no clean stop of its pipes or its presence
  agent = startAgent(served);
  // Both channels come back to the new agent.
  const auto deadline = Clock::now() + kStartWait;
  while (agent->countLines(connected) < 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(agent->countLines(connected), 2u) << stderrOf(*agent);
  ASSERT_EQ(finish(*host), 0);
  for (const std::string& url : {a, b}) {
    const std::optional<Row> row = tableRow(host->lines(), url);
    ASSERT_TRUE(row) << url;
    EXPECT_EQ(number(*row, "failed"), 0u);
    // Every receiver got frames of the new agent's flow too.
    EXPECT_EQ(number(*row, "flows"), 2u);
    EXPECT_EQ(number(*row, "reorders"), 0u);
    EXPECT_EQ(number(*row, "checksum"), 0u);
  }
  stop(*agent);
  EXPECT_FALSE(presenceFileExists(31));
  EXPECT_FALSE(presenceFileExists(32));
}

TEST_F(EndToEnd, HostFailsReceiversThatGetNothing) {
  const std::string a = program(51);
  auto host = startHost({"--program", a, "--receivers", "3", "--duration", "2"});
  const std::optional<int> status = host->waitExit(kExitWait);
  ASSERT_EQ(status, std::optional<int>(1)) << tail(stderrOf(*host));
  const std::optional<Row> row = tableRow(host->lines(), a);
  ASSERT_TRUE(row);
  EXPECT_EQ(number(*row, "failed"), 3u);
  EXPECT_EQ(number(*row, "frames"), 0u);
}

TEST_F(EndToEnd, MasterHearsOfAMissingAgentUntilItServes) {
  MasterLock lock;
  ASSERT_TRUE(lock.held());
  uint16_t port = 0;
  auto master = startMaster({}, &port);
  ASSERT_NE(port, 0);
  const std::string a = program(61);
  const std::string prefix = "notice " + testhost::UniquePidText() + " 61 count ";
  const auto ours = [&](const std::string& line) { return line.rfind(prefix, 0) == 0; };

  auto host = startHost({"--program", a, "--receivers", "2", "--duration", "14"});
  EXPECT_TRUE(master->waitForLine(prefix + "2", 30s)) << stderrOf(*master) << tail(stderrOf(*host));

  auto agent = startAgent({"--program", a});
  // The plug-in looks for the agent once a second: one more notice may
  // already be on its way.
  std::this_thread::sleep_for(2500ms);
  const size_t before = master->countLines(ours);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(master->countLines(ours), before);
  // The receivers got their flow once the agent came.
  EXPECT_EQ(finish(*host), 0);
  stop(*agent);
  stop(*master);
  EXPECT_TRUE(masterBlockGone());
}

TEST_F(EndToEnd, MasterHearsOfAKilledAgentWithinTwoSecondsUntilOneServesAgain) {
  MasterLock lock;
  ASSERT_TRUE(lock.held());
  uint16_t port = 0;
  auto master = startMaster({}, &port);
  ASSERT_NE(port, 0);
  const std::string a = program(81);
  const std::string prefix = "notice " + testhost::UniquePidText() + " 81 count ";
  const auto ours = [&](const std::string& line) { return line.rfind(prefix, 0) == 0; };
  const auto connected = [](const std::string& line) { return line.rfind("client connected", 0) == 0; };

  auto agent = startAgent({"--program", a});
  auto host = startHost({"--program", a, "--receivers", "2", "--duration", "30"});
  ASSERT_TRUE(agent->waitForLine(connected, kStartWait));
  // The plug-in found the master and sees the agent: nothing to report.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(master->countLines(ours), 0u);

  agent->kill();
  const auto killed = Clock::now();
  EXPECT_EQ(presenceFileExists(81), kKilledAgentLeavesPresence);
  EXPECT_TRUE(master->waitForLine(prefix + "1", 5s)) << stderrOf(*master);
  EXPECT_LE(Clock::now() - killed, 2s);
  // And once a second after.
  EXPECT_TRUE(master->waitForLine(prefix + "3", 5s));

  agent = startAgent({"--program", a});
  // One more notice may already be on its way.
  std::this_thread::sleep_for(2500ms);
  const size_t before = master->countLines(ours);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(master->countLines(ours), before);
  // Three seconds without a notice, and the presence file is held again.
  const std::string back = "agent back " + testhost::UniquePidText() + " 81 after ";
  EXPECT_TRUE(master->waitForLine([&](const std::string& l) { return l.rfind(back, 0) == 0; }, 3s));
  stop(*agent);
  EXPECT_FALSE(presenceFileExists(81));
  host->kill();
  stop(*master);
  EXPECT_TRUE(masterBlockGone());
}

// A datagram to the master on the loopback.
void sendTo(uint16_t port, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(os::startSocketLibrary());
  {
    os::UdpSender sender;
    ASSERT_TRUE(sender.open(os::datagramSocketType()));
    const os::UdpSender::SendResult result =
        sender.sendTo(bytes.data(), static_cast<uint32_t>(bytes.size()), "127.0.0.1", port);
    EXPECT_EQ(result.sent, static_cast<int32_t>(bytes.size())) << "error " << result.error;
  }
  os::stopSocketLibrary();
}

std::vector<uint8_t> notice(int32_t command, const std::string& pid, uint32_t cid) {
  std::vector<uint8_t> bytes(12, 0);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(command) >> (8 * i));
  std::memcpy(bytes.data() + 4, pid.data(), std::min<size_t>(pid.size(), 4));
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(cid >> (8 * i));
  return bytes;
}

TEST_F(EndToEnd, MasterCountsNoticesPerProgramAndIgnoresOtherDatagrams) {
  MasterLock lock;
  ASSERT_TRUE(lock.held());
  uint16_t port = 0;
  auto master = startMaster({}, &port);
  ASSERT_NE(port, 0);
  const std::string pid = testhost::UniquePidText();
  sendTo(port, notice(100, pid, 7));
  sendTo(port, std::vector<uint8_t>(11, 0x64));             // too short
  sendTo(port, notice(101, pid, 7));                       // another command
  std::vector<uint8_t> longer = notice(100, pid, 7);
  longer.push_back(0);
  sendTo(port, longer);                                    // too long
  sendTo(port, notice(100, pid, 8));
  sendTo(port, notice(100, pid, 7));
  sendTo(port, notice(100, pid.substr(0, 2), 4294967295u));  // a short PID, the largest CID
  const std::string last = "notice " + pid.substr(0, 2) + " 4294967295 count 1";
  ASSERT_TRUE(master->waitForLine(last, 10s));
  // Plug-ins of other tests may notify this master too, of their own programs.
  std::vector<std::string> ours;
  for (const std::string& line : master->lines()) {
    if (line.rfind("notice " + pid + " ", 0) == 0 || line.rfind("notice " + pid.substr(0, 2) + " ", 0) == 0) {
      ours.push_back(line);
    }
  }
  const std::vector<std::string> expected = {"notice " + pid + " 7 count 1", "notice " + pid + " 8 count 1",
                                             "notice " + pid + " 7 count 2", last};
  EXPECT_EQ(ours, expected);
  stop(*master);
  const std::string complaints = stderrOf(*master);
  EXPECT_NE(complaints.find("ignored a datagram of 11 bytes"), std::string::npos) << complaints;
  EXPECT_NE(complaints.find("ignored a datagram of 13 bytes"), std::string::npos) << complaints;
  EXPECT_NE(complaints.find("ignored a datagram of 12 bytes"), std::string::npos) << complaints;
}

TEST_F(EndToEnd, BadArgumentsEndWithStatusTwo) {
  const std::string a = program(71);
  const std::vector<std::vector<std::string>> cases = {
      {tool("ortolan-master"), "--port", "65536"},
      {tool("ortolan-master"), "--port", "12x"},
      {tool("ortolan-master"), "--ip", "127.0.0"},
      {tool("ortolan-master"), "--duration", "0"},
      {tool("ortolan-master"), "--what"},
      {tool("ortolan-master"), "--port"},
      {tool("ortolan-host"), "--receivers", "3"},
      {tool("ortolan-host"), "--program", a, "--receivers", "0"},
      {tool("ortolan-host"), "--program", a, "--receivers", "900", "--late", "101"},
      {tool("ortolan-host"), "--program", a, "--duration", "-1"},
      {tool("ortolan-host"), "--program", a, "--late", "x"},
      {tool("ortolan-host"), "--program", a, "--bogus"},
      {tool("ortolan-host"), "--program", a, "--record", "out.avi"},
      {tool("ortolan-host"), "--program", a, "--record", "out"},
      {tool("ortolan-host"), "--program", a, "--record-seconds", "0"},
  };
  for (const std::vector<std::string>& argv : cases) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    auto child = start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    EXPECT_EQ(child->waitExit(kExitWait), std::optional<int>(2));
    EXPECT_TRUE(child->lines().empty());
  }
}

// Each of the host's usage mistakes: its line on standard error and status 2,
// before any receiver plays (so nothing on standard output).
TEST_F(EndToEnd, HostMistakesSayWhatIsWrongAndEndWithStatusTwo) {
  const std::string a = program(72);
  struct Mistake {
    std::vector<std::string> argv;
    std::string says;
  };
  const std::vector<Mistake> mistakes = {
      {{}, "at least one --program is needed"},
      {{"--program"}, "--program needs a value"},
      {{"--program", "abcd"}, "not PID-CID: abcd"},
      {{"--program", "abcd-"}, "not PID-CID"},
      {{"--program", "abcdef-1"}, "PID of 6 characters, at most 4"},
      {{"--program", "abcd-12x"}, "CID 12x is not a decimal 0 to 4294967295"},
      {{"--program", "abcd-4294967296"}, "CID 4294967296 is not a decimal"},
      {{"--program", "abcd--7"}, ""},  // dashes run together, as in the plug-in: accepted
      {{"--program", a, "--receivers", "0"}, "--receivers must be 1 to 1000, not 0"},
      {{"--program", a, "--receivers=1001"}, "--receivers must be 1 to 1000, not 1001"},
      {{"--program", a, "--receivers", "2.5"}, "--receivers must be 1 to 1000, not 2.5"},
      {{"--program", a, "--late", "x"}, "--late must be 0 to 1000, not x"},
      {{"--program", a, "--receivers", "900", "--late", "101"}, "at most 1000 receivers in all"},
      {{"--program", a, "--duration", "-1"}, "--duration must be a number of seconds 0.001 to 1000000"},
      {{"--program", a, "--slow", "0"}, "--slow must be 1 to 1000000"},
      {{"--program", a, "--throw-every=0"}, "--throw-every must be 1 to 1000000"},
      {{"--program", a, "--bogus"}, "--bogus"},
  };
  for (const Mistake& mistake : mistakes) {
    SCOPED_TRACE(::testing::PrintToString(mistake.argv));
    std::vector<std::string> argv = mistake.argv;
    if (mistake.says.empty()) {
      // The one accepted: it plays (and fails for want of an agent) for a moment.
      argv.insert(argv.end(), {"--duration", "0.2"});
      auto host = startHost(argv);
      EXPECT_EQ(host->waitExit(kExitWait), std::optional<int>(1)) << tail(stderrOf(*host));
      continue;
    }
    auto host = startHost(argv);
    EXPECT_EQ(host->waitExit(kExitWait), std::optional<int>(2));
    EXPECT_TRUE(host->lines().empty());
    const std::string said = stderrOf(*host);
    EXPECT_NE(said.find("ortolan-host: "), std::string::npos) << said;
    EXPECT_NE(said.find(mistake.says), std::string::npos) << said;
  }
}

TEST_F(EndToEnd, EveryToolPrintsItsVersionAndItsHelp) {
  for (const char* name : {"ortolan-agent", "ortolan-host", "ortolan-master"}) {
    SCOPED_TRACE(name);
    auto version = start(tool(name), {"--version"});
    EXPECT_EQ(version->waitExit(kExitWait), std::optional<int>(0));
    EXPECT_EQ(version->lines(), std::vector<std::string>{std::string(name) + " 1.0.0"});
    auto help = start(tool(name), {"--help"});
    EXPECT_EQ(help->waitExit(kExitWait), std::optional<int>(0));
    ASSERT_FALSE(help->lines().empty());
    EXPECT_EQ(help->lines()[0].rfind(std::string("usage: ") + name, 0), 0u) << help->lines()[0];
    // Each choice once: "--rate realtime|max", not "realtime|max:{realtime,max}".
    for (const std::string& line : help->lines()) EXPECT_EQ(line.find(":{"), std::string::npos) << line;
  }
}

// --json holds the table's rows, column by column, and the run's settings.
TEST_F(EndToEnd, JsonSummaryHoldsTheTablesRowsAndTheSettings) {
  const std::string a = program(81), b = program(82), missing = program(83);
  auto agent = startAgent({"--program", a, "--program", b, "--stamp"});
  const std::string file = path("summary.json");
  auto host = startHost({"--program", a, "--program", b, "--program", missing, "--receivers", "6", "--duration", "2",
                         "--stamp", "--json", file});
  EXPECT_EQ(host->waitExit(kExitWait), std::optional<int>(1)) << tail(stderrOf(*host));
  const nlohmann::json summary = nlohmann::json::parse(readFile(file), nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(summary.is_object()) << readFile(file);
  EXPECT_EQ(summary["settings"]["receivers"], 6);
  EXPECT_EQ(summary["settings"]["duration_s"], 2.0);
  EXPECT_EQ(summary["settings"]["stamp"], true);
  EXPECT_EQ(summary["settings"]["programs"], nlohmann::json({a, b, missing}));
  EXPECT_EQ(summary["result"]["passed"], false);
  EXPECT_EQ(summary["result"]["failed_receivers"], 2);
  ASSERT_EQ(summary["programs"].size(), 3u);
  std::vector<nlohmann::json> rows(summary["programs"].begin(), summary["programs"].end());
  rows.push_back(summary["total"]);
  for (const nlohmann::json& row : rows) {
    const std::string label = row["program"];
    SCOPED_TRACE(label);
    const std::optional<Row> text = tableRow(host->lines(), label);
    ASSERT_TRUE(text);
    for (const char* column : {"receivers", "failed", "flows", "frames", "drops", "reorders", "checksum", "gaps_1s"}) {
      EXPECT_EQ(row[column].get<uint64_t>(), number(*text, column)) << column;
    }
    for (const char* column : {"MB", "zap_p50_ms", "zap_p99_ms", "lat_p50_ms", "lat_p99_ms", "gap_max_ms"}) {
      if (text->at(column) == "-") {
        EXPECT_TRUE(row[column].is_null()) << column;
      } else {
        ASSERT_TRUE(row[column].is_number()) << column;
        EXPECT_NEAR(row[column].get<double>(), std::stod(text->at(column)), 0.051) << column;
      }
    }
  }
  EXPECT_EQ(summary["programs"][2]["frames"], 0);
  EXPECT_GT(summary["total"]["frames"].get<uint64_t>(), 0u);
  stop(*agent);
}

TEST_F(EndToEnd, JsonToAPathThatCannotBeWrittenEndsTheRunAtOnce) {
  auto host = startHost({"--program", program(84), "--json", path("no/such/dir/summary.json")});
  EXPECT_EQ(host->waitExit(kExitWait), std::optional<int>(1));
  EXPECT_NE(stderrOf(*host).find("cannot write"), std::string::npos) << stderrOf(*host);
}

}  // namespace
