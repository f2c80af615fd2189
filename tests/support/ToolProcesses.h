#pragma once
// The real programs around the plug-in, started as processes by the tests
// of tests/tools: a child with its standard output read line by line, the
// lock that serialises the tests that start a master, the host's closing
// table, and the fixture that starts agents, hosts and masters in a private
// pipe directory and reaps them.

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

#include "support/ChildProcess.h"
#include "support/HostTable.h"
#include "support/TimeStamp.h"
#include "support/Scratch.h"


extern char** environ;

namespace tooltest {


using namespace std::chrono_literals;
using hosttable::number;
using hosttable::Row;
using hosttable::tableRow;
using Clock = std::chrono::steady_clock;

inline const std::string kToolsDir = ORTOLAN_TOOLS_DIR;
inline const std::string kPlugin = ORTOLAN_PLUGIN_PATH;
inline const char kMasterLockFile[] = "/tmp/ortolan-master-test.lock";
inline const char kMasterBlockFile[] = "/dev/shm/masterCommInfoForAgentFileMapping";

// Generous: the processes may be sanitizer builds on a busy machine.
inline constexpr auto kStartWait = 30s;
inline constexpr auto kExitWait = 60s;

inline std::string tool(const char* name) { return kToolsDir + "/" + name; }

inline bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}


inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Plug-ins of other tests that find no master make the block for a moment
// and remove it again; a block that stays was left behind.
inline bool masterBlockGone() {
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
// A tool a test started (see support/ChildProcess.h).
using Child = testhost::ChildProcess;

// Held while a master of this test lives. Inside a ctest run the resource
// lock of ORTOLAN_MASTER_BLOCK_TESTS (tests/CMakeLists.txt) leaves it free;
// it keeps separate runs on one machine apart.
class MasterLock {
 public:
  MasterLock() {
    mFd = ::open(kMasterLockFile, O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    const auto deadline = Clock::now() + 150s;
    while (mFd >= 0 && !mHeld && Clock::now() < deadline) {
      mHeld = ::flock(mFd, LOCK_EX | LOCK_NB) == 0;
      if (!mHeld) std::this_thread::sleep_for(10ms);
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

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(mDir.path().empty()); }

  std::string path(const std::string& name) const { return mDir.path() + "/" + name; }

  // The program URL of cid, unique to this process.
  static std::string program(uint32_t cid) { return testhost::UniquePidText() + "-" + std::to_string(cid); }
  static std::string displayName(uint32_t cid) { return testhost::UniquePidText() + std::to_string(cid); }

  std::unique_ptr<Child> start(const std::string& name, std::vector<std::string> argv,
                               Child::LineFilter filter = nullptr) {
    argv.insert(argv.begin(), name);
    const std::string base = std::filesystem::path(name).filename().string();
    const std::string tag = base + "-" + std::to_string(++mStarted);
    std::map<std::string, std::string> env = {{"ORTOLAN_PIPE_DIR", mDir.path()},
                                              {"ORTOLAN_LOG_LEVEL", "warning"},
                                              {"ORTOLAN_LOG_FILE", path(tag + ".log")}};
    env.insert(mExtraEnv.begin(), mExtraEnv.end());
    auto child = std::make_unique<Child>(argv, env, path(tag + ".err"), std::move(filter));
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

  // A master whose "master IP:PORT" line came; its port in *port. Its
  // lines come without their time stamps.
  std::unique_ptr<Child> startMaster(const std::vector<std::string>& args, uint16_t* port) {
    auto master = start(tool("ortolan-master"), args, testhost::withoutTimeStamp);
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

  // Variables every program started from now on gets too.
  std::map<std::string, std::string> mExtraEnv;

 private:
  TempDir mDir;
  int mStarted = 0;
  std::map<const Child*, std::string> mStderr;
  std::map<const Child*, std::string> mLogs;
};

// The plug-in's record of a full delivery queue, as the log writes it.
inline const std::string kQueueFull = reinterpret_cast<const char*>(u8"异步回调队列满");

}  // namespace tooltest
