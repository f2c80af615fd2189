// The real plug-in, loaded by a separate host process that knows it only
// through its headers (helpers/plugin_host_check), on both systems. The
// case of a forked child is in posix/ beside this file.

#include <gtest/gtest.h>

#include "ortolan/Version.h"

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Scratch.h"
#include "support/TestPaths.h"
#include "support/ToolSystem.h"

namespace {

using namespace std::chrono_literals;
using testhost::ChildProcess;

// The plug-in host check in one of its modes; killed and reaped if the test
// ends early. With a logFile the plug-in's warnings go there; otherwise it
// logs nothing.
std::unique_ptr<ChildProcess> startHost(const std::string& mode, const std::string& logFile = "",
                                        std::map<std::string, std::string> env = {}) {
  const std::string host = tooltest::programFile(testpaths::kHelperDir, "plugin_host_check");
  if (logFile.empty()) {
    env["ORTOLAN_LOG_LEVEL"] = "off";
  } else {
    env["ORTOLAN_LOG_LEVEL"] = "warning";
    env["ORTOLAN_LOG_FILE"] = logFile;
  }
  auto child = std::make_unique<ChildProcess>(std::vector<std::string>{host, testpaths::kPluginPath, mode}, env);
  EXPECT_TRUE(child->started()) << child->startError();
  return child;
}

// Its exit status once it ended; its output in *output.
std::optional<int> finish(ChildProcess& host, std::string* output = nullptr) {
  host.closeInput();
  const std::optional<int> status = host.waitExit(tooltest::kExitWait);
  if (output != nullptr) {
    for (const std::string& line : host.lines()) *output += line + "\n";
  }
  return status;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PluginHostTest, DrivesTheReceiverInterfaceThroughTheExports) {
  auto host = startHost("receivers");
  std::string output;
  EXPECT_EQ(finish(*host, &output), std::optional<int>(0)) << output;
  ASSERT_FALSE(host->lines().empty());
  EXPECT_EQ(host->lines().back(), "ALL CHECKS HELD") << output;
}

TEST(PluginHostTest, LoadingLogsTheVersionOnce) {
  testhost::TempDir dir("ortolan-plugin-host");
  ASSERT_FALSE(dir.path().empty());
  const std::string logFile = dir.path() + "/plugin.log";
  {
    auto host = startHost("receivers", logFile);
    std::string output;
    EXPECT_EQ(finish(*host, &output), std::optional<int>(0)) << output;
  }
  const std::string log = readFile(logFile);
  const std::string record =
      std::string(reinterpret_cast<const char*>(u8"PluginLibrary 加载LivePlugin，版本 ")) + ORTOLAN_VERSION;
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
  auto host = startHost("unload-playing");
  std::string output;
  EXPECT_EQ(finish(*host, &output), std::optional<int>(0)) << output;
}

// One counter for both processes: each draw comes after the one before in
// the range's cyclic order, past at most a few ports that were busy or that
// other processes of the machine drew meanwhile.
TEST(PluginHostTest, TwoProcessesDrawSuccessivePortsFromOneRange) {
  auto a = startHost("ports");
  auto b = startHost("ports");
  ChildProcess* hosts[] = {a.get(), b.get()};
  std::vector<unsigned> got;
  for (int i = 0; i < 10; ++i) {
    ChildProcess& host = *hosts[i % 2];
    const size_t answered = host.lines().size();
    ASSERT_TRUE(host.write("port\n"));
    ASSERT_TRUE(host.waitForLineCount(answered + 1, tooltest::kStartWait));
    got.push_back(static_cast<unsigned>(std::stoul(host.lines().at(answered))));
  }
  const std::set<unsigned> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(got[i], 10000u);
    EXPECT_LT(got[i], 20000u);
    if (i > 0) {
      const unsigned step = (got[i] + 10000 - got[i - 1]) % 10000;
      EXPECT_GT(step, 0u) << ::testing::PrintToString(got);
      EXPECT_LT(step, 10u) << ::testing::PrintToString(got);
    }
  }
  for (ChildProcess* host : hosts) {
    ASSERT_TRUE(host->write("quit\n"));
    EXPECT_EQ(finish(*host), std::optional<int>(0));
    ASSERT_FALSE(host->lines().empty());
    EXPECT_EQ(host->lines().back(), "ALL CHECKS HELD");
  }
}

}  // namespace
