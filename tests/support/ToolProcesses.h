#pragma once
// The real programs around the plug-in, started as processes by the tests
// of tests/tools on either system: a child with its standard output read
// line by line, the lock that serialises the tests that start a master, the
// host's closing table, and the fixture that starts agents, hosts and
// masters in a private pipe directory and reaps them. What differs between
// the systems is in support/ToolSystem.h.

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

#include "agent/MasterProtocol.h"
#include "support/ChildProcess.h"
#include "support/HostTable.h"
#include "support/Scratch.h"
#include "support/TestPaths.h"
#include "support/TimeStamp.h"
#include "support/ToolSystem.h"

namespace tooltest {

using namespace std::chrono_literals;
using hosttable::number;
using hosttable::Row;
using hosttable::tableRow;
using Clock = std::chrono::steady_clock;

inline const std::string kToolsDir = testpaths::kToolsDir;
inline const std::string kPlugin = testpaths::kPluginPath;
// The master's objects as POSIX names them, for the tests that look at them
// directly.
inline const char kMasterBlockFile[] = "/dev/shm/" ORTOLAN_MASTER_BLOCK_BASE;
inline const char kMasterMutexFile[] = "/dev/shm/" ORTOLAN_MASTER_MUTEX_BASE;

inline std::string tool(const char* name) { return programFile(kToolsDir, name); }

// ffmpeg's arguments for a 2 s clip at `file`: 320x240 H.264 at 25 frames a
// second with a key frame every second, and AAC sound.
inline std::vector<std::string> clipArguments(const std::string& file) {
  return {"-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25", "-f", "lavfi",
          "-i", "sine=duration=2", "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
          file};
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
  while (masterBlockExists()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

using testhost::TempDir;

// A tool a test started: its standard output read line by line on a thread
// of its own, its standard error into a file (see support/ChildProcess.h).
using Child = testhost::ChildProcess;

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
    std::map<std::string, std::string> env = pipeDirectoryEnvironment(mDir.path());
    env.insert({{"ORTOLAN_LOG_LEVEL", "warning"}, {"ORTOLAN_LOG_FILE", path(tag + ".log")}});
    env.insert(mExtraEnv.begin(), mExtraEnv.end());
    auto child = std::make_unique<Child>(argv, env, path(tag + ".err"), std::move(filter));
    mStderr[child.get()] = path(tag + ".err");
    mLogs[child.get()] = path(tag + ".log");
    return child;
  }

  // An agent that reports "ready".
  std::unique_ptr<Child> startAgent(const std::vector<std::string>& args) {
    auto agent = start(tool("ortolan-agent"), args);
    EXPECT_TRUE(agent->started()) << agent->startError();
    EXPECT_TRUE(agent->waitForLine("ready", kStartWait)) << stderrOf(*agent);
    return agent;
  }

  std::unique_ptr<Child> startHost(std::vector<std::string> args) {
    args.insert(args.begin(), {"--plugin", kPlugin});
    auto host = start(tool("ortolan-host"), args);
    EXPECT_TRUE(host->started()) << host->startError();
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

  // Stops a program as its service manager would (SIGTERM on POSIX) and
  // expects it to end as it should.
  void stop(Child& child) {
    askToStop(child);
    const std::optional<int> status = child.waitExit(kExitWait);
    EXPECT_EQ(status, std::optional<int>(kAskedToStopStatus)) << tail(stderrOf(child));
  }

  std::string stderrOf(const Child& child) { return readFile(mStderr[&child]); }
  std::string logOf(const Child& child) { return readFile(mLogs[&child]); }

  static std::string tail(const std::string& text) {
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  // The agent's presence file (an event on Windows) of cid, held or not.
  bool presenceFileExists(uint32_t cid) const { return presenceObjectExists(mDir.path(), displayName(cid)); }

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
