// The real programs around ortolan.dll as Windows processes: ortolan-agent
// serving programs on named pipes, ortolan-host loading the DLL and checking
// every flow, ortolan-master taking the plug-in's notices over UDP on the
// loopback, and the plug-in host check drawing ports. Every wait is bounded;
// each ChildProcess ends the process it started when it goes.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HostTable.h"
#include "support/Scratch.h"
#include "support/TimeStamp.h"

namespace {

using namespace std::chrono_literals;
using hosttable::number;
using hosttable::Row;
using hosttable::tableRow;
using testhost::ChildProcess;
using testhost::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kToolsDir = ORTOLAN_TOOLS_DIR;
const std::string kHelperDir = ORTOLAN_TEST_HELPER_DIR;
const std::string kPlugin = ORTOLAN_PLUGIN_PATH;

// Generous: every process runs under Wine on a busy machine.
constexpr auto kStartWait = 60s;
constexpr auto kExitWait = 90s;

std::string tool(const char* name) { return kToolsDir + "/" + name + ".exe"; }

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// A UDP port of the loopback that was free a moment ago.
uint16_t freeUdpPort() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
  uint16_t port = 0;
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (s != INVALID_SOCKET && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (s != INVALID_SOCKET) ::closesocket(s);
  ::WSACleanup();
  return port;
}

// Starts a program of the machine Wine runs on (a Unix path) and lets it
// go: Wine gives no handle that waits for or ends such a process, so the
// command line must bound its own run, and point its standard streams
// away from this process's, which it would otherwise hold open.
bool startUnixProgram(const std::string& commandLine) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::string line = commandLine;
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string tail(const std::string& text) { return text.size() > 4000 ? text.substr(text.size() - 4000) : text; }

bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

class EndToEndWin32 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(mDir.path().empty()); }

  std::string path(const std::string& name) const { return mDir.path() + "\\" + name; }

  static std::string program(uint32_t cid) { return testhost::UniquePidText() + "-" + std::to_string(cid); }

  std::unique_ptr<ChildProcess> start(const std::string& exe, std::vector<std::string> argv,
                                      ChildProcess::LineFilter filter = nullptr) {
    argv.insert(argv.begin(), exe);
    const std::string tag = std::filesystem::path(exe).stem().string() + "-" + std::to_string(++mStarted);
    const std::map<std::string, std::string> env = {{"ORTOLAN_LOG_LEVEL", "warning"},
                                                    {"ORTOLAN_LOG_FILE", path(tag + ".log")}};
    auto child = std::make_unique<ChildProcess>(argv, env, path(tag + ".err"), std::move(filter));
    mStderr[child.get()] = path(tag + ".err");
    EXPECT_TRUE(child->started()) << child->startError();
    return child;
  }

  std::unique_ptr<ChildProcess> startAgent(const std::vector<std::string>& args) {
    auto agent = start(tool("ortolan-agent"), args);
    EXPECT_TRUE(agent->waitForLine("ready", kStartWait)) << stderrOf(*agent);
    return agent;
  }

  std::unique_ptr<ChildProcess> startHost(std::vector<std::string> args) {
    args.insert(args.begin(), {"--plugin", kPlugin});
    return start(tool("ortolan-host"), args);
  }

  // A master whose "master IP:PORT" line came; its lines come without their
  // time stamps.
  std::unique_ptr<ChildProcess> startMaster() {
    auto master = start(tool("ortolan-master"), {}, testhost::withoutTimeStamp);
    EXPECT_TRUE(master->waitForLine([](const std::string& l) { return startsWith(l, "master "); }, kStartWait))
        << stderrOf(*master);
    return master;
  }

  // The host's exit status, with its table and its complaints on failure.
  int finish(ChildProcess& host) {
    const std::optional<int> status = host.waitExit(kExitWait);
    if (!status) {
      ADD_FAILURE() << "the host did not end in time";
      return -1;
    }
    std::string out;
    for (const std::string& line : host.lines()) out += line + "\n";
    if (*status != 0) ADD_FAILURE() << "host exit " << *status << "\n" << out << tail(stderrOf(host));
    return *status;
  }

  std::string stderrOf(const ChildProcess& child) { return readFile(mStderr[&child]); }

  // True once the agent's standard error holds text, within the wait.
  bool recordSays(const ChildProcess& agent, const std::string& text, std::chrono::seconds wait = 30s) {
    const auto deadline = Clock::now() + wait;
    while (stderrOf(agent).find(text) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

 private:
  TempDir mDir;
  int mStarted = 0;
  std::map<const ChildProcess*, std::string> mStderr;
};

const auto kConnected = [](const std::string& line) { return startsWith(line, "client connected"); };

TEST_F(EndToEndWin32, EveryReceiverGetsEveryFrameInOrder) {
  const std::string a = program(11), b = program(12);
  auto agent = startAgent({"--program", a, "--program", b, "--stamp"});
  auto host = startHost({"--program", a, "--program", b, "--receivers", "20", "--duration", "4", "--stamp"});
  ASSERT_EQ(finish(*host), 0);
  for (const std::string& url : {a, b}) {
    SCOPED_TRACE(url);
    const std::optional<Row> row = tableRow(host->lines(), url);
    ASSERT_TRUE(row);
    EXPECT_EQ(number(*row, "receivers"), 10u);
    EXPECT_EQ(number(*row, "failed"), 0u);
    EXPECT_EQ(number(*row, "flows"), 1u);
    EXPECT_EQ(number(*row, "reorders"), 0u);
    EXPECT_EQ(number(*row, "checksum"), 0u);
    EXPECT_EQ(number(*row, "drops"), 0u);
    // 75 frames a second per receiver; a quarter of that leaves room for a
    // slow start under Wine.
    EXPECT_GE(number(*row, "frames"), 10u * 75 * 4 / 4);
  }
}

TEST_F(EndToEndWin32, LateReceiversStartAtAKeyFrameFromTheCache) {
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
}

TEST_F(EndToEndWin32, ReceiversRideThroughAnAgentTerminatedAndRestarted) {
  const std::string a = program(31), b = program(32);
  const std::vector<std::string> served = {"--program", a, "--program", b, "--stamp"};
  auto agent = startAgent(served);
  auto host = startHost({"--program", a, "--program", b, "--receivers", "10", "--duration", "12", "--stamp"});
  ASSERT_TRUE(agent->waitForLine(kConnected, kStartWait)) << stderrOf(*agent);
  std::this_thread::sleep_for(3s);
  agent->kill();  // TerminateProcess: no clean stop of pipes or presence event
  agent = startAgent(served);
  // Both channels come back to the new agent.
  const auto deadline = Clock::now() + kStartWait;
  while (agent->countLines(kConnected) < 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(agent->countLines(kConnected), 2u) << stderrOf(*agent);
  ASSERT_EQ(finish(*host), 0);
  for (const std::string& url : {a, b}) {
    SCOPED_TRACE(url);
    const std::optional<Row> row = tableRow(host->lines(), url);
    ASSERT_TRUE(row);
    EXPECT_EQ(number(*row, "failed"), 0u);
    // Every receiver got frames of the new agent's flow too.
    EXPECT_EQ(number(*row, "flows"), 2u);
    EXPECT_EQ(number(*row, "reorders"), 0u);
    EXPECT_EQ(number(*row, "checksum"), 0u);
  }
}

TEST_F(EndToEndWin32, MasterHearsOfAMissingAgentUntilItServes) {
  auto master = startMaster();
  // Every account reads the master's address; none writes it.
  const char kBlock[] = "Global\\masterCommInfoForAgentFileMapping";
  HANDLE readable = ::OpenFileMappingA(FILE_MAP_READ, FALSE, kBlock);
  EXPECT_NE(readable, nullptr) << ::GetLastError();
  if (readable != nullptr) ::CloseHandle(readable);
  HANDLE writable = ::OpenFileMappingA(FILE_MAP_WRITE, FALSE, kBlock);
  EXPECT_EQ(writable, nullptr);
  if (writable != nullptr) ::CloseHandle(writable);
  const std::string a = program(61);
  const std::string prefix = "notice " + testhost::UniquePidText() + " 61 count ";
  const auto ours = [&](const std::string& line) { return startsWith(line, prefix); };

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
}

// A live source on the machine Wine runs on: ffmpeg sends MPEG-TS to a
// loopback UDP port, the Windows agent ingests it from its config file and
// a Windows host plays it through the DLL.
TEST_F(EndToEndWin32, UdpTransportStreamReachesTheHostThroughTheAgent) {
#ifndef ORTOLAN_TEST_FFMPEG
  GTEST_SKIP() << "no ffmpeg on the build machine to send the stream";
#else
  const uint16_t port = freeUdpPort();
  ASSERT_NE(port, 0);
  const std::string a = program(71);
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  writeFile(path("agent.toml"), "[[program]]\nname = \"" + a + "\"\ninput = \"" + url + "\"\n");
  auto agent = startAgent({"--config", path("agent.toml")});
  // Bounded twice: by its own -t and by timeout(1).
  ASSERT_TRUE(startUnixProgram(std::string("/bin/sh -c \"exec /usr/bin/timeout 30 ") + ORTOLAN_TEST_FFMPEG +
                               " -nostdin -hide_banner -loglevel error -re -f lavfi -i testsrc2=size=320x240:rate=25"
                               " -f lavfi -i sine=frequency=440 -t 14 -c:v libx264 -preset ultrafast -g 25 -c:a aac"
                               " -f mpegts " + url + "?pkt_size=1316 </dev/null >/dev/null 2>&1\""));
  EXPECT_TRUE(recordSays(*agent, "input " + url + " serves")) << stderrOf(*agent);
  auto host = startHost({"--program", a, "--receivers", "2", "--duration", "6"});
  ASSERT_EQ(finish(*host), 0);
  const std::optional<Row> row = tableRow(host->lines(), a);
  ASSERT_TRUE(row);
  EXPECT_EQ(number(*row, "failed"), 0u);
  EXPECT_EQ(number(*row, "flows"), 1u);
  // 25 video and about 47 audio frames a second for each receiver; half of
  // 4 s of them leaves room for a slow start under Wine.
  EXPECT_GE(number(*row, "frames"), 2u * 72 * 4 / 2) << stderrOf(*agent);
#endif
}

// The Windows counterpart of SIGHUP: the agent's named event, set by
// --reload PID. A program added starts, the one kept plays on without a new
// flow, and a bad file changes nothing.
TEST_F(EndToEndWin32, ReloadEventReadsTheConfigFileAgain) {
  const std::string a = program(81), b = program(82);
  const std::string config = path("agent.toml");
  const std::string first = "[[program]]\nname = \"" + a + "\"\ninput = \"synthetic\"\n";
  writeFile(config, first);
  auto agent = startAgent({"--config", config});
  const std::string pid = std::to_string(agent->pid());
  auto kept = startHost({"--program", a, "--receivers", "2", "--duration", "10"});
  ASSERT_TRUE(agent->waitForLine(kConnected, kStartWait)) << stderrOf(*agent);

  writeFile(config, first + "[[program]]\nname = \"" + b + "\"\ninput = \"synthetic\"\n");
  auto reload = start(tool("ortolan-agent"), {"--reload", pid});
  EXPECT_EQ(reload->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*reload);
  EXPECT_TRUE(recordSays(*agent, "1 added, 0 removed, 0 restarted, 2 served")) << stderrOf(*agent);
  auto added = startHost({"--program", b, "--receivers", "1", "--duration", "3"});
  ASSERT_EQ(finish(*added), 0);
  const std::optional<Row> addedRow = tableRow(added->lines(), b);
  ASSERT_TRUE(addedRow);
  EXPECT_GT(number(*addedRow, "frames"), 0u);

  writeFile(config, "[[program]]\nname = \"" + a + "\"\ninput = 5\n");
  reload = start(tool("ortolan-agent"), {"--reload", pid});
  EXPECT_EQ(reload->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*reload);
  EXPECT_TRUE(recordSays(*agent, "reload refused")) << stderrOf(*agent);

  ASSERT_EQ(finish(*kept), 0);
  const std::optional<Row> keptRow = tableRow(kept->lines(), a);
  ASSERT_TRUE(keptRow);
  EXPECT_EQ(number(*keptRow, "failed"), 0u);
  EXPECT_EQ(number(*keptRow, "flows"), 1u);

  // A process that is no agent has no event to set.
  reload = start(tool("ortolan-agent"), {"--reload", std::to_string(testhost::ProcessNumber())});
  EXPECT_EQ(reload->waitExit(kExitWait), std::optional<int>(1));
  EXPECT_NE(stderrOf(*reload).find("no agent of process"), std::string::npos) << stderrOf(*reload);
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
