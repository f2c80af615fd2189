// The plug-in in a host process that forks: POSIX alone has fork(). The
// cases both systems share are in ../PluginHostTest.cpp.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestPaths.h"
#include "support/ToolSystem.h"

namespace {

TEST(PluginHostTest, AForkedChildThatExitsEndsAtOnceAndTheParentPlaysOn) {
  // The leak checker's own exit-time check deadlocks in a child forked from
  // threads that held its allocator's lock.
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::map<std::string, std::string> env = {
      {"ORTOLAN_LOG_LEVEL", "off"},
      {"ASAN_OPTIONS", std::string(options != nullptr ? options : "") + ":detect_leaks=0"}};
  testhost::ChildProcess host({tooltest::programFile(testpaths::kHelperDir, "plugin_host_check"),
                               testpaths::kPluginPath, "fork-exit"},
                              env);
  ASSERT_TRUE(host.started()) << host.startError();
  host.closeInput();
  const std::optional<int> status = host.waitExit(tooltest::kExitWait);
  std::string output;
  for (const std::string& line : host.lines()) output += line + "\n";
  EXPECT_EQ(status, std::optional<int>(0)) << output;
}

}  // namespace
