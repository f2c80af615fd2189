// The real plug-in, loaded by a separate host process that knows it only
// through its headers.

#include <gtest/gtest.h>

#include "ortolan/Version.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstring>
#include <string>
#include <thread>

namespace {

const std::string kHost = std::string(ORTOLAN_TEST_HELPER_DIR) + "/plugin_host_check";

// A child host with its stdin and stdout on pipes; killed and reaped if the
// test ends early.
class HostProcess {
 public:
  // With a logFile the plug-in's warnings go there; otherwise it logs nothing.
  explicit HostProcess(const char* mode, const std::string& logFile = "", bool leakCheck = true) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    mPid = fork();
    if (mPid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (!leakCheck) {
        // The leak checker's own exit-time check deadlocks in a child forked
        // from threads that held its allocator's lock.
        const char* options = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(options != nullptr ? options : "") + ":detect_leaks=0").c_str(), 1);
      }
      if (logFile.empty()) {
        setenv("ORTOLAN_LOG_LEVEL", "off", 1);
      } else {
        setenv("ORTOLAN_LOG_LEVEL", "warning", 1);
        setenv("ORTOLAN_LOG_FILE", logFile.c_str(), 1);
      }
      execl(kHost.c_str(), kHost.c_str(), ORTOLAN_PLUGIN_PATH, mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    mIn = fdopen(in[1], "w");
    mOut = fdopen(out[0], "r");
  }
  ~HostProcess() {
    if (mIn != nullptr) std::fclose(mIn);
    if (mPid > 0 && !mReaped) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
    if (mOut != nullptr) std::fclose(mOut);
  }

  std::string ask(const std::string& command) {
    std::fprintf(mIn, "%s\n", command.c_str());
    std::fflush(mIn);
    char line[256] = {};
    if (std::fgets(line, sizeof line, mOut) == nullptr) return "";
    line[std::strcspn(line, "\n")] = '\0';
    return line;
  }

  // Closes its input, then waits (bounded) for its exit status; -1 on timeout.
  int finish(std::string* output = nullptr) {
    std::fclose(mIn);
    mIn = nullptr;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, mOut) != nullptr) {
      if (output != nullptr) *output += buffer;
    }
    for (int i = 0; i < 1200; ++i) {
      int status = 0;
      if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  pid_t mPid = -1;
  bool mReaped = false;
  FILE* mIn = nullptr;
  FILE* mOut = nullptr;
};

TEST(PluginHostTest, DrivesTheReceiverInterfaceThroughTheExports) {
  HostProcess host("receivers");
  std::string output;
  EXPECT_EQ(host.finish(&output), 0) << output;
  EXPECT_NE(output.find("ALL CHECKS HELD"), std::string::npos) << output;
}

TEST(PluginHostTest, LoadingLogsTheVersionOnce) {
  char dir[] = "/tmp/ortolan-plugin-host-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string logFile = std::string(dir) + "/plugin.log";
  {
    HostProcess host("receivers", logFile);
    std::string output;
    EXPECT_EQ(host.finish(&output), 0) << output;
  }
  std::string log;
  {
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    log = text.str();
  }
  std::remove(logFile.c_str());
  rmdir(dir);
  const std::string record = std::string(u8"PluginLibrary 加载LivePlugin，版本 ") + ORTOLAN_VERSION;
  const size_t at = log.find(record);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(record, at + 1), std::string::npos) << log;
  // Warning level, the plug-in's module and category.
  const size_t lineStart = log.rfind('\n', at);
  const size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
  EXPECT_NE(log.substr(from, at - from).find(" warning 0x40000000000000 2 "), std::string::npos)
      << log.substr(from, at - from);
}

TEST(PluginHostTest, UnloadingWithReceiversStillPlayingEndsCleanly) {
  HostProcess host("unload-playing");
  std::string output;
  EXPECT_EQ(host.finish(&output), 0) << output;
}

TEST(PluginHostTest, AForkedChildThatExitsEndsAtOnceAndTheParentPlaysOn) {
  HostProcess host("fork-exit", "", false);
  std::string output;
  EXPECT_EQ(host.finish(&output), 0) << output;
}

TEST(PluginHostTest, TwoProcessesDrawSuccessivePortsFromOneRange) {
  HostProcess a("ports");
  HostProcess b("ports");
  std::vector<int> got;
  for (int i = 0; i < 6; ++i) {
    const std::string answer = (i % 2 == 0 ? a : b).ask("port");
    ASSERT_FALSE(answer.empty());
    got.push_back(std::stoi(answer));
  }
  for (size_t i = 1; i < got.size(); ++i) {
    // Successive candidates; a busy port on this machine may be skipped.
    EXPECT_GT(got[i], got[i - 1]) << "at " << i;
    EXPECT_LT(got[i], got[i - 1] + 10) << "at " << i;
  }
  for (int port : got) {
    EXPECT_GE(port, 10000);
    EXPECT_LT(port, 20000);
  }
  EXPECT_EQ(a.ask("quit"), "ALL CHECKS HELD");
  EXPECT_EQ(b.ask("quit"), "ALL CHECKS HELD");
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

}  // namespace
