// The real programs around the plug-in: ortolan-agent serving programs,
// ortolan-host playing them on many receivers and checking every flow, and
// ortolan-master taking the plug-in's notices. Each test starts the
// processes it needs in a private pipe directory, waits for them with
// bounded waits, and kills and reaps whatever is still running at its end.
//
// The master's block has one name on the whole machine, so every test that
// starts a master holds an flock on the lock file the other master tests
// use too, for as long as its master lives. Programs have PIDs made from
// this process's id, so tests running in parallel never share a channel, a
// socket or a presence file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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
    // 75 frames a second per receiver; half of that leaves room for a slow start.
    EXPECT_GE(number(*row, "frames"), 10u * 75 * 4 / 2);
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
  auto host = startHost({"--program", a, "--program", b, "--receivers", "10", "--duration", "10", "--stamp"});
  const auto connected = [](const std::string& line) { return line.rfind("client connected", 0) == 0; };
  ASSERT_TRUE(agent->waitForLine(connected, kStartWait));
  std::this_thread::sleep_for(3s);
  agent->kill();
  agent = startAgent(served);
  // Both channels come back to the new agent.
  const auto deadline = Clock::now() + kStartWait;
  while (agent->countLines(connected) < 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(agent->countLines(connected), 2u);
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

TEST_F(EndToEnd, RecordedClipReadsAsH264) {
  if (!onPath("ffmpeg") || !onPath("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string clip = path("clip.mp4");
  auto ffmpeg = start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25",
                                 "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", clip});
  const std::optional<int> made = ffmpeg->waitExit(kExitWait);
  if (made != std::optional<int>(0)) GTEST_SKIP() << "ffmpeg cannot make an H.264 clip: " << stderrOf(*ffmpeg);

  const std::string a = program(41);
  const std::string recorded = path("recorded.h264");
  auto agent = startAgent({"--program", a, "--input", clip});
  auto host = startHost({"--program", a, "--receivers", "3", "--duration", "4", "--record", recorded});
  ASSERT_EQ(finish(*host), 0);
  stop(*agent);

  auto probe = start("ffprobe", {"-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                                 "stream=codec_name,nb_read_frames", "-of", "default=noprint_wrappers=1", recorded});
  ASSERT_EQ(probe->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*probe);
  const std::vector<std::string> said = probe->lines();
  EXPECT_NE(std::find(said.begin(), said.end(), "codec_name=h264"), said.end()) << ::testing::PrintToString(said);
  uint64_t frames = 0;
  for (const std::string& line : said) {
    if (line.rfind("nb_read_frames=", 0) == 0) frames = std::stoull(line.substr(15));
  }
  // About 4 s at 25 frames a second; at least one second's worth decodes.
  EXPECT_GE(frames, 25u) << ::testing::PrintToString(said);
}

struct RecordingCase {
  const char* name;
  const char* file;
  int programNumber;
};

class RecordingTest : public EndToEnd, public testing::WithParamInterface<RecordingCase> {};

// The clip has audio; the recording must hold both streams and, cut to the
// clip's length, last as long as the clip.
TEST_P(RecordingTest, ContainerHoldsBothStreamsAndTheClipsDuration) {
  if (!onPath("ffmpeg") || !onPath("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string clip = path("clip.mp4");
  auto ffmpeg = start("ffmpeg", {"-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                 "testsrc=duration=2:size=320x240:rate=25", "-f", "lavfi", "-i", "sine=duration=2",
                                 "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                                 clip});
  if (ffmpeg->waitExit(kExitWait) != std::optional<int>(0)) GTEST_SKIP() << "ffmpeg cannot make the clip";
  const auto durationOf = [&](const std::string& file, std::vector<std::string>* types) -> double {
    auto probe = start("ffprobe", {"-v", "error", "-show_entries", "format=duration,nb_streams:stream=codec_type", "-of",
                                   "default=noprint_wrappers=1", file});
    EXPECT_EQ(probe->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*probe);
    double duration = -1;
    for (const std::string& line : probe->lines()) {
      if (line.rfind("duration=", 0) == 0) duration = std::stod(line.substr(9));
      if (line.rfind("nb_streams=", 0) == 0 && types != nullptr) {
        EXPECT_EQ(line, "nb_streams=2");
      }
      if (line.rfind("codec_type=", 0) == 0 && types != nullptr) types->push_back(line.substr(11));
    }
    return duration;
  };
  const double clipSeconds = durationOf(clip, nullptr);
  ASSERT_GT(clipSeconds, 1.5);

  const std::string a = program(GetParam().programNumber);
  const std::string recorded = path(GetParam().file);
  auto agent = startAgent({"--program", a, "--input", clip});
  // Longer than the clip: the agent loops it and the recording is cut.
  auto host = startHost({"--program", a, "--duration", "4", "--record", recorded, "--record-seconds",
                         std::to_string(clipSeconds)});
  ASSERT_EQ(finish(*host), 0);
  stop(*agent);

  std::vector<std::string> types;
  const double seconds = durationOf(recorded, &types);
  // A transport stream lists its streams once more under its program.
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"audio", "video"}));
  EXPECT_NEAR(seconds, clipSeconds, 1.0 / 25);
}

INSTANTIATE_TEST_SUITE_P(Containers, RecordingTest,
                         testing::Values(RecordingCase{"Ts", "recorded.ts", 42},
                                         RecordingCase{"Mp4", "recorded.mp4", 43},
                                         RecordingCase{"Mkv", "recorded.mkv", 44}),
                         [](const testing::TestParamInfo<RecordingCase>& info) { return std::string(info.param.name); });

// Synthetic frames are no codec a container knows: the host says so and
// fails rather than write a file no player reads.
TEST_F(EndToEnd, SyntheticProgramIsNotRecordedIntoAContainer) {
  const std::string a = program(45);
  auto agent = startAgent({"--program", a});
  auto host = startHost({"--program", a, "--duration", "2", "--record", path("synthetic.mkv")});
  EXPECT_EQ(host->waitExit(kExitWait), std::optional<int>(1));
  EXPECT_NE(stderrOf(*host).find("cannot go into a container; record to .h264"), std::string::npos)
      << tail(stderrOf(*host));
  stop(*agent);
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

  auto host = startHost({"--program", a, "--receivers", "2", "--duration", "12"});
  EXPECT_TRUE(master->waitForLine(prefix + "2", 20s)) << stderrOf(*master);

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
  EXPECT_TRUE(presenceFileExists(81));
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
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::vector<uint8_t> notice(int32_t command, const std::string& pid, uint32_t cid) {
  std::vector<uint8_t> bytes(12, 0);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(command) >> (8 * i));
  std::memcpy(bytes.data() + 4, pid.data(), std::min<size_t>(pid.size(), 4));
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(cid >> (8 * i));
  return bytes;
}

TEST_F(EndToEnd, MasterPublishesItsAddressAndRemovesItOnASignal) {
  struct Case {
    const char* ip;
    int signal;
  };
  for (const Case& c : {Case{"127.0.0.1", SIGTERM}, Case{"127.0.0.2", SIGINT}}) {
    SCOPED_TRACE(c.ip);
    MasterLock lock;
    ASSERT_TRUE(lock.held());
    uint16_t port = 0;
    auto master = startMaster({"--ip", c.ip}, &port);
    ASSERT_NE(port, 0);
    EXPECT_EQ(master->lines().front(), std::string("master ") + c.ip + ":" + std::to_string(port));
    const std::string block = readFile(kMasterBlockFile);
    ASSERT_EQ(block.size(), 18u);
    EXPECT_EQ(std::string(block.c_str()), c.ip);
    EXPECT_EQ(block[std::strlen(c.ip)], '\0');
    EXPECT_EQ(static_cast<uint8_t>(block[16]) | static_cast<uint8_t>(block[17]) << 8, port);
    struct stat st {};
    ASSERT_EQ(::stat(kMasterBlockFile, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // only the master writes it
    EXPECT_EQ(::access("/dev/shm/masterCommInfoForAgentMutex", F_OK), 0);
    master->signal(c.signal);
    EXPECT_EQ(master->waitExit(kExitWait), std::optional<int>(0));
    EXPECT_TRUE(masterBlockGone());
  }
}

// The service manager's socket, as systemd hands it to a Type=notify unit.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : mPath(path) {
    mFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    if (mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(mFd);
      mFd = -1;
    }
  }
  ~NotifySocket() {
    if (mFd >= 0) ::close(mFd);
    ::unlink(mPath.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool valid() const { return mFd >= 0; }

  // The messages that came within timeout, until `enough` of them did.
  std::vector<std::string> receive(size_t enough, std::chrono::milliseconds timeout) {
    std::vector<std::string> messages;
    const auto deadline = Clock::now() + timeout;
    while (messages.size() < enough && Clock::now() < deadline) {
      pollfd wait{mFd, POLLIN, 0};
      if (::poll(&wait, 1, 50) != 1) continue;
      char buffer[512];
      const ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
      if (n > 0) messages.emplace_back(buffer, static_cast<size_t>(n));
    }
    return messages;
  }

 private:
  std::string mPath;
  int mFd = -1;
};

// Type=notify: READY once serving, then WATCHDOG at half of WATCHDOG_USEC.
TEST_F(EndToEnd, AgentAndMasterTellTheServiceManagerTheyAreReadyAndAlive) {
  MasterLock lock;
  ASSERT_TRUE(lock.held());
  for (const char* tool : {"ortolan-agent", "ortolan-master"}) {
    SCOPED_TRACE(tool);
    NotifySocket manager(path(std::string(tool) + ".notify"));
    ASSERT_TRUE(manager.valid());
    mExtraEnv = {{"NOTIFY_SOCKET", path(std::string(tool) + ".notify")}, {"WATCHDOG_USEC", "1000000"}};
    uint16_t port = 0;
    std::unique_ptr<Child> child = std::string(tool) == "ortolan-agent" ? startAgent({"--program", program(91)})
                                                                        : startMaster({}, &port);
    mExtraEnv.clear();
    // READY with the first keep-alive, then one each half second or so.
    const auto started = Clock::now();
    const std::vector<std::string> messages = manager.receive(3, 3000ms);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].rfind("READY=1\nSTATUS=", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1], "WATCHDOG=1");
    EXPECT_EQ(messages[2], "WATCHDOG=1");
    EXPECT_GE(Clock::now() - started, 400ms);
    stop(*child);
  }
  EXPECT_FALSE(presenceFileExists(91));
  EXPECT_TRUE(masterBlockGone());
}

// SIGHUP ends neither the master nor the host: the master has nothing to
// reload, the host's plug-in reopens its log by itself.
TEST_F(EndToEnd, MasterAndHostGoOnAfterSighup) {
  MasterLock lock;
  ASSERT_TRUE(lock.held());
  uint16_t port = 0;
  auto master = startMaster({}, &port);
  const std::string a = program(92);
  auto agent = startAgent({"--program", a});
  auto host = startHost({"--program", a, "--duration", "2"});
  std::this_thread::sleep_for(500ms);
  host->signal(SIGHUP);
  master->signal(SIGHUP);
  EXPECT_EQ(finish(*host), 0);
  EXPECT_EQ(readFile(kMasterBlockFile).size(), 18u);
  stop(*master);
  EXPECT_TRUE(masterBlockGone());
  stop(*agent);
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

TEST_F(EndToEnd, MasterTakesOverTheBlockOfADeadMasterButNotOfALiveOne) {
  MasterLock lock;
  ASSERT_TRUE(lock.held());
  uint16_t first = 0;
  auto living = startMaster({}, &first);
  ASSERT_NE(first, 0);

  auto second = start(tool("ortolan-master"), {});
  EXPECT_EQ(second->waitExit(kExitWait), std::optional<int>(1));
  EXPECT_TRUE(second->lines().empty());
  EXPECT_NE(stderrOf(*second).find("another master runs"), std::string::npos) << stderrOf(*second);

  living->kill();  // leaves its block behind
  ASSERT_EQ(::access(kMasterBlockFile, F_OK), 0);
  uint16_t third = 0;
  auto heir = startMaster({}, &third);
  ASSERT_NE(third, 0);
  EXPECT_NE(stderrOf(*heir).find("took over"), std::string::npos);
  const std::string block = readFile(kMasterBlockFile);
  ASSERT_EQ(block.size(), 18u);
  EXPECT_EQ(static_cast<uint8_t>(block[16]) | static_cast<uint8_t>(block[17]) << 8, third);
  stop(*heir);
  EXPECT_TRUE(masterBlockGone());
}

// Another account may neither write the master's block nor have its own
// block or mutex used in place of the master's: root's master replaces them,
// a master of any other account refuses and names the owner.
TEST_F(EndToEnd, TheMastersObjectsAreItsOwnAndNoOtherAccountsAreUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account with setpriv";
  const std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  auto runAsNobody = [&](const std::string& script) {
    std::vector<std::string> argv = asNobody;
    argv.insert(argv.end(), {"/bin/sh", "-c", script});
    auto child = start("/usr/bin/setpriv", argv);
    return child->waitExit(kExitWait);
  };
  if (runAsNobody("true") != std::optional<int>(0)) GTEST_SKIP() << "setpriv cannot switch to uid 65534 here";
  const std::string mutexFile = "/dev/shm/masterCommInfoForAgentMutex";
  MasterLock lock;
  ASSERT_TRUE(lock.held());
  // The other account gets there first, with objects every account may write.
  ::unlink(kMasterBlockFile);
  ::unlink(mutexFile.c_str());
  ASSERT_EQ(runAsNobody(std::string("umask 0; : > ") + kMasterBlockFile + "; : > " + mutexFile),
            std::optional<int>(0));

  uint16_t port = 0;
  auto master = startMaster({}, &port);
  ASSERT_NE(port, 0) << stderrOf(*master);
  struct stat block {};
  struct stat mutex {};
  ASSERT_EQ(::stat(kMasterBlockFile, &block), 0);
  ASSERT_EQ(::stat(mutexFile.c_str(), &mutex), 0);
  EXPECT_EQ(block.st_uid, 0u);
  EXPECT_EQ(block.st_mode & 0777, 0644u);
  EXPECT_EQ(mutex.st_uid, 0u);
  // Every account reads the address; none but the master's writes it.
  EXPECT_EQ(runAsNobody(std::string("cat ") + kMasterBlockFile + " > /dev/null"), std::optional<int>(0));
  EXPECT_NE(runAsNobody(std::string("printf 127.0.0.2 1<> ") + kMasterBlockFile), std::optional<int>(0));
  const std::string content = readFile(kMasterBlockFile);
  ASSERT_EQ(content.size(), 18u);
  EXPECT_EQ(static_cast<uint8_t>(content[16]) | static_cast<uint8_t>(content[17]) << 8, port);

  // Left behind by root's master, the block is not another account's to take.
  master->kill();
  std::vector<std::string> argv = asNobody;
  argv.push_back(tool("ortolan-master"));
  auto other = start("/usr/bin/setpriv", argv);
  EXPECT_EQ(other->waitExit(kExitWait), std::optional<int>(1));
  EXPECT_NE(stderrOf(*other).find("belongs to another account, uid 0"), std::string::npos) << stderrOf(*other);
  ::unlink(kMasterBlockFile);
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

// A receiver that gets nothing is told why, from the agent's path itself.
TEST_F(EndToEnd, HostSaysWhyAReceiverGetsNothing) {
  struct Case {
    const char* name;
    uint32_t cid;
    // Puts something at the socket's path; false to skip the case.
    std::function<bool(const std::string& socketPath)> prepare;
    std::string says;  // "@" stands for the socket's path
  };
  const std::vector<Case> cases = {
      {"NoAgent", 91, [](const std::string&) { return true; },
       "no profile: no agent's socket at @ (checked the path: No such file or directory; pipe directory "},
      {"NotASocket", 92,
       [](const std::string& socketPath) {
         std::FILE* file = std::fopen(socketPath.c_str(), "w");
         return file != nullptr && std::fclose(file) == 0;
       },
       "no profile: @ is not a socket"},
      {"UntrustedOwner", 93,
       [](const std::string& socketPath) {
         // Only root can give the socket to another user.
         if (::geteuid() != 0) return false;
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
         const bool made = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::chown(socketPath.c_str(), 54321, 54321) == 0;
         if (fd >= 0) ::close(fd);
         return made;
       },
       "belongs to uid 54321, which the plug-in does not trust (checked the path); ORTOLAN_TRUSTED_UIDS=54321 "
       "trusts it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string socketPath = path(displayName(c.cid) + "listenPipeName");
    if (!c.prepare(socketPath)) {
      std::printf("skipped %s: needs root\n", c.name);
      continue;
    }
    auto host = startHost({"--program", program(c.cid), "--duration", "0.5"});
    EXPECT_EQ(host->waitExit(kExitWait), std::optional<int>(1));
    std::string says = c.says;
    if (says.find('@') != std::string::npos) says.replace(says.find('@'), 1, socketPath);
    EXPECT_NE(stderrOf(*host).find(says), std::string::npos) << stderrOf(*host);
  }
}

}  // namespace
