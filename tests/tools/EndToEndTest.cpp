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
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Scratch.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToolsDir = ORTOLAN_TOOLS_DIR;
const std::string kPlugin = ORTOLAN_PLUGIN_PATH;
const char kMasterLockFile[] = "/tmp/ortolan-master-test.lock";
const char kMasterBlockFile[] = "/dev/shm/masterCommInfoForAgentFileMapping";

// Generous: the processes may be sanitizer builds on a busy machine.
constexpr auto kStartWait = 30s;
constexpr auto kExitWait = 60s;

std::string tool(const char* name) { return kToolsDir + "/" + name; }

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}


std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Plug-ins of other tests that find no master make the block for a moment
// and remove it again; a block that stays was left behind.
bool masterBlockGone() {
  const auto deadline = Clock::now() + 1s;
  while (::access(kMasterBlockFile, F_OK) == 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

using testhost::TempDir;

// A started program: its standard output read line by line on a thread of
// its own, its standard error into a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& stderrPath) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      if (env.count(key) == 0) environment.push_back(entry);
    }
    for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      return;
    }
    mPid = pid;
    mReader = std::thread([this, fd = out[0]] { readLines(fd); });
  }

  ~Child() {
    kill();
    if (mReader.joinable()) mReader.join();
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return mPid > 0; }
  pid_t pid() const { return mPid; }

  // The first line, from the start, that matches; none within timeout.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                         Clock::duration timeout) {
    std::unique_lock<std::mutex> hold(mLock);
    std::optional<std::string> found;
    mChanged.wait_for(hold, timeout, [&] {
      for (const std::string& line : mLines) {
        if (match(line)) {
          found = line;
          return true;
        }
      }
      return mEof;
    });
    return found;
  }
  std::optional<std::string> waitForLine(const std::string& exact, Clock::duration timeout) {
    return waitForLine([&](const std::string& line) { return line == exact; }, timeout);
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mLines;
  }
  size_t countLines(const std::function<bool(const std::string&)>& match) const {
    size_t n = 0;
    for (const std::string& line : lines()) n += match(line) ? 1 : 0;
    return n;
  }

  void signal(int sig) {
    if (mPid > 0 && !mStatus) ::kill(mPid, sig);
  }

  // The exit code, or 128 + the signal that ended it; none when it still
  // runs after timeout. Its standard output is complete once it is known.
  std::optional<int> waitExit(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!mStatus && mPid > 0) {
      int status = 0;
      const pid_t done = ::waitpid(mPid, &status, WNOHANG);
      if (done == mPid) {
        mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (done < 0 && errno != EINTR) break;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    if (mReader.joinable()) mReader.join();
    return mStatus;
  }

  // SIGKILL always ends it, so the reap is bounded.
  void kill() {
    if (mPid <= 0 || mStatus) return;
    ::kill(mPid, SIGKILL);
    int status = 0;
    while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
    }
    mStatus = 128 + SIGKILL;
  }

 private:
  void readLines(int fd) {
    std::string partial;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = partial.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> hold(mLock);
        mLines.push_back(partial.substr(0, end));
        partial.erase(0, end + 1);
        mChanged.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard<std::mutex> hold(mLock);
    if (!partial.empty()) mLines.push_back(partial);
    mEof = true;
    mChanged.notify_all();
  }

  pid_t mPid = -1;
  std::optional<int> mStatus;  // set once reaped; test thread only
  std::thread mReader;
  mutable std::mutex mLock;
  std::condition_variable mChanged;
  std::vector<std::string> mLines;  // guarded by mLock
  bool mEof = false;                // guarded by mLock
};

// Held while a master of this test lives.
class MasterLock {
 public:
  MasterLock() {
    mFd = ::open(kMasterLockFile, O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    const auto deadline = Clock::now() + 150s;
    while (mFd >= 0 && !mHeld && Clock::now() < deadline) {
      mHeld = ::flock(mFd, LOCK_EX | LOCK_NB) == 0;
      if (!mHeld) std::this_thread::sleep_for(50ms);
    }
  }
  ~MasterLock() {
    if (mFd >= 0) ::close(mFd);
  }
  MasterLock(const MasterLock&) = delete;
  MasterLock& operator=(const MasterLock&) = delete;
  bool held() const { return mHeld; }

 private:
  int mFd = -1;
  bool mHeld = false;
};

// One row of the host's closing table, by column name.
using Row = std::map<std::string, std::string>;

std::optional<Row> tableRow(const std::vector<std::string>& lines, const std::string& label) {
  std::vector<std::string> header;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words[0] == "program") {
      header = words;
    } else if (words[0] == label && !header.empty() && words.size() == header.size()) {
      Row row;
      for (size_t i = 1; i < words.size(); ++i) row[header[i]] = words[i];
      return row;
    }
  }
  return std::nullopt;
}

uint64_t number(const Row& row, const std::string& column) {
  const auto it = row.find(column);
  return it == row.end() ? ~0ull : std::stoull(it->second);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(mDir.path().empty()); }

  std::string path(const std::string& name) const { return mDir.path() + "/" + name; }

  // The program URL of cid, unique to this process.
  static std::string program(uint32_t cid) { return testhost::UniquePidText() + "-" + std::to_string(cid); }
  static std::string displayName(uint32_t cid) { return testhost::UniquePidText() + std::to_string(cid); }

  std::unique_ptr<Child> start(const std::string& name, std::vector<std::string> argv) {
    argv.insert(argv.begin(), name);
    const std::string base = std::filesystem::path(name).filename().string();
    const std::string tag = base + "-" + std::to_string(++mStarted);
    std::map<std::string, std::string> env = {{"ORTOLAN_PIPE_DIR", mDir.path()},
                                              {"ORTOLAN_LOG_LEVEL", "warning"},
                                              {"ORTOLAN_LOG_FILE", path(tag + ".log")}};
    auto child = std::make_unique<Child>(argv, env, path(tag + ".err"));
    mStderr[child.get()] = path(tag + ".err");
    mLogs[child.get()] = path(tag + ".log");
    return child;
  }

  // An agent that reports "ready".
  std::unique_ptr<Child> startAgent(const std::vector<std::string>& args) {
    auto agent = start(tool("ortolan-agent"), args);
    EXPECT_TRUE(agent->started());
    EXPECT_TRUE(agent->waitForLine("ready", kStartWait)) << stderrOf(*agent);
    return agent;
  }

  std::unique_ptr<Child> startHost(std::vector<std::string> args) {
    args.insert(args.begin(), {"--plugin", kPlugin});
    auto host = start(tool("ortolan-host"), args);
    EXPECT_TRUE(host->started());
    return host;
  }

  // A master whose "master IP:PORT" line came; its port in *port.
  std::unique_ptr<Child> startMaster(const std::vector<std::string>& args, uint16_t* port) {
    auto master = start(tool("ortolan-master"), args);
    const auto line =
        master->waitForLine([](const std::string& l) { return l.rfind("master ", 0) == 0; }, kStartWait);
    EXPECT_TRUE(line) << stderrOf(*master);
    *port = line ? static_cast<uint16_t>(std::stoul(line->substr(line->rfind(':') + 1))) : 0;
    return master;
  }

  // The host's exit status, with its table and its complaints on failure.
  int finish(Child& host) {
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

  // Stops a program with SIGTERM and expects a clean exit.
  void stop(Child& child) {
    child.signal(SIGTERM);
    const std::optional<int> status = child.waitExit(kExitWait);
    EXPECT_EQ(status, std::optional<int>(0)) << tail(stderrOf(child));
  }

  std::string stderrOf(const Child& child) { return readFile(mStderr[&child]); }
  std::string logOf(const Child& child) { return readFile(mLogs[&child]); }

  static std::string tail(const std::string& text) {
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  bool presenceFileExists(uint32_t cid) const {
    return ::access(path(displayName(cid) + "Condition").c_str(), F_OK) == 0;
  }

 private:
  TempDir mDir;
  int mStarted = 0;
  std::map<const Child*, std::string> mStderr;
  std::map<const Child*, std::string> mLogs;
};

// The plug-in's record of a full delivery queue, as the log writes it.
const std::string kQueueFull = reinterpret_cast<const char*>(u8"异步回调队列满");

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
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(::access("/dev/shm/masterCommInfoForAgentMutex", F_OK), 0);
    master->signal(c.signal);
    EXPECT_EQ(master->waitExit(kExitWait), std::optional<int>(0));
    EXPECT_TRUE(masterBlockGone());
  }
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
  };
  for (const std::vector<std::string>& argv : cases) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    auto child = start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    EXPECT_EQ(child->waitExit(kExitWait), std::optional<int>(2));
    EXPECT_TRUE(child->lines().empty());
  }
}

}  // namespace
