// What the end-to-end cases of ../EndToEndTest.cpp cannot say on both
// systems: the security of the master's block as a Windows host meets it,
// the agent's reload event, and a live source from the machine Wine runs on.
// Every wait is bounded; each ChildProcess ends the process it started when
// it goes.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/MasterProtocol.h"
#include "support/ToolProcesses.h"

namespace {

using namespace tooltest;
using testhost::ChildProcess;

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

const auto kConnected = [](const std::string& line) { return line.rfind("client connected", 0) == 0; };

// The fixture of the cases only Windows has.
class EndToEndWin32 : public EndToEnd {
 protected:
  using EndToEnd::startMaster;
  // A master whose "master IP:PORT" line came; its lines come without
  // their time stamps.
  std::unique_ptr<ChildProcess> startMaster() {
    uint16_t port = 0;
    return startMaster({}, &port);
  }

  // True once the agent's standard error holds text, within the wait.
  bool recordSays(const ChildProcess& agent, const std::string& text, std::chrono::seconds wait = 30s) {
    const auto deadline = Clock::now() + wait;
    while (stderrOf(agent).find(text) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
};

// Every account reads the master's address; none writes it.
TEST_F(EndToEndWin32, MasterBlockIsEveryAccountsToReadAndNoOnesToWrite) {
  MasterLock lock;
  ASSERT_TRUE(lock.held());
  auto master = startMaster();
  const char* const kBlock = Pelvane::Ortolan::kMasterBlockName;
  HANDLE readable = ::OpenFileMappingA(FILE_MAP_READ, FALSE, kBlock);
  EXPECT_NE(readable, nullptr) << ::GetLastError();
  if (readable != nullptr) ::CloseHandle(readable);
  HANDLE writable = ::OpenFileMappingA(FILE_MAP_WRITE, FALSE, kBlock);
  EXPECT_EQ(writable, nullptr);
  if (writable != nullptr) ::CloseHandle(writable);
  stop(*master);
  EXPECT_TRUE(masterBlockGone());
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

}  // namespace
