// What the end-to-end cases of ../EndToEndTest.cpp cannot say on both
// systems: the security of the master's block as a Windows host meets it,
// and the plug-in host check drawing ports and driving receivers through
// the DLL's exports. Every wait is bounded; each ChildProcess ends the
// process it started when it goes.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/ToolProcesses.h"

namespace {

using namespace tooltest;
using testhost::ChildProcess;

const std::string kHelperDir = ORTOLAN_TEST_HELPER_DIR;

class EndToEndWin32 : public EndToEnd {
 protected:
  using EndToEnd::startMaster;
  // A master whose "master IP:PORT" line came; its lines come without
  // their time stamps.
  std::unique_ptr<ChildProcess> startMaster() {
    uint16_t port = 0;
    return startMaster({}, &port);
  }
};

// Every account reads the master's address; none writes it.
TEST_F(EndToEnd, MasterBlockIsEveryAccountsToReadAndNoOnesToWrite) {
  MasterLock lock;
  ASSERT_TRUE(lock.held());
  uint16_t port = 0;
  auto master = startMaster({}, &port);
  ASSERT_NE(port, 0);
  const char kBlock[] = "Global\\masterCommInfoForAgentFileMapping";
  HANDLE readable = ::OpenFileMappingA(FILE_MAP_READ, FALSE, kBlock);
  EXPECT_NE(readable, nullptr) << ::GetLastError();
  if (readable != nullptr) ::CloseHandle(readable);
  HANDLE writable = ::OpenFileMappingA(FILE_MAP_WRITE, FALSE, kBlock);
  EXPECT_EQ(writable, nullptr);
  if (writable != nullptr) ::CloseHandle(writable);
  stop(*master);
  EXPECT_TRUE(masterBlockGone());
}

TEST_F(EndToEndWin32, TwoHostProcessesDrawDistinctPortsFromOneRange) {
  const std::string check = kHelperDir + "/plugin_host_check.exe";
  auto first = start(check, {kPlugin, "ports"});
  auto second = start(check, {kPlugin, "ports"});
  std::vector<unsigned> ports;
  ChildProcess* hosts[] = {first.get(), second.get()};
  constexpr int kDraws = 10;
  for (int i = 0; i < kDraws; ++i) {
    ChildProcess& host = *hosts[i % 2];
    const size_t answered = host.lines().size();
    ASSERT_TRUE(host.write("port\n"));
    ASSERT_TRUE(host.waitForLineCount(answered + 1, kStartWait)) << stderrOf(host);
    ports.push_back(static_cast<unsigned>(std::stoul(host.lines().at(answered))));
  }
  for (ChildProcess* host : hosts) {
    ASSERT_TRUE(host->write("quit\n"));
    EXPECT_EQ(host->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*host);
    EXPECT_EQ(host->lines().back(), "ALL CHECKS HELD");
  }
  const std::set<unsigned> distinct(ports.begin(), ports.end());
  EXPECT_EQ(distinct.size(), ports.size()) << ::testing::PrintToString(ports);
  for (size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(ports[i], 10000u);
    EXPECT_LT(ports[i], 20000u);
    // One counter for both processes: each draw comes after the one before
    // in the range's cyclic order, past at most a few ports that were busy
    // or that other processes of the machine drew meanwhile.
    if (i > 0) {
      EXPECT_LT((ports[i] + 10000 - ports[i - 1]) % 10000, 1000u) << ::testing::PrintToString(ports);
    }
  }
}

TEST_F(EndToEndWin32, HostFindsEveryExportAndDrivesReceiversThroughThem) {
  auto check = start(kHelperDir + "/plugin_host_check.exe", {kPlugin, "receivers"});
  const std::optional<int> status = check->waitExit(kExitWait);
  std::string out;
  for (const std::string& line : check->lines()) out += line + "\n";
  ASSERT_EQ(status, std::optional<int>(0)) << out << tail(stderrOf(*check));
  EXPECT_EQ(check->lines().back(), "ALL CHECKS HELD");
}

}  // namespace
