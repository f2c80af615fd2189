// The end-to-end cases that need what POSIX alone has: signals other than
// a kill, the master's block as a file with its mode and owner, the service
// manager's socket, Unix-domain sockets at the agent's path, and the
// recorder's containers (ffmpeg and ffprobe on the PATH). The cases both
// systems share are in ../EndToEndTest.cpp.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/ToolProcesses.h"

namespace {

using namespace tooltest;
using namespace std::chrono_literals;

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
  auto ffmpeg = start("ffmpeg", clipArguments(clip));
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
    EXPECT_EQ(::access(kMasterMutexFile, F_OK), 0);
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

// Whether the process's SigIgn mask has SIGHUP (bit 0) in it.
bool ignoresSighup(uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & 1u) != 0;
  }
  return false;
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
  auto host = startHost({"--program", a, "--duration", "3"});
  // Sent once the host ignores it: before its main has run, SIGHUP would
  // end any program, and a slow machine takes its time to get there.
  const auto deadline = Clock::now() + kStartWait;
  while (!ignoresSighup(host->pid()) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ignoresSighup(host->pid()));
  host->signal(SIGHUP);
  master->signal(SIGHUP);
  EXPECT_EQ(finish(*host), 0);
  EXPECT_EQ(readFile(kMasterBlockFile).size(), 18u);
  stop(*master);
  EXPECT_TRUE(masterBlockGone());
  stop(*agent);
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
  const std::string mutexFile = kMasterMutexFile;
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
