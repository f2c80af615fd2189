// The child-process helper the end-to-end tests start their programs with,
// driven through small shell scripts.

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/Scratch.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using testhost::ChildProcess;

TEST(ChildProcess, PassesArgumentsAndEnvironmentAndReportsTheExit) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    std::vector<std::string> lines;
    int status;
  };
  const std::vector<Case> cases = {
      {"arguments kept whole", "printf '%s\\n' \"$@\"", {"a b", "", "c\"d"}, {"a b", "", "c\"d"}, 0},
      {"environment replaced and added", "echo \"$HOME|$CHILD_PROCESS_TEST\"", {}, {"/nowhere|set"}, 0},
      {"last line without newline", "printf 'one\\r\\ntwo'", {}, {"one", "two"}, 0},
      {"exit status", "echo out; exit 7", {}, {"out"}, 7},
      {"ended by a signal", "kill -TERM $$", {}, {}, 128 + 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/bin/sh", "-c", c.script, "sh"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess child(argv, {{"HOME", "/nowhere"}, {"CHILD_PROCESS_TEST", "set"}});
    ASSERT_TRUE(child.started()) << child.startError();
    EXPECT_GT(child.pid(), 0u);
    EXPECT_EQ(child.waitExit(30s), std::optional<int>(c.status));
    EXPECT_EQ(child.lines(), c.lines);
  }
}

TEST(ChildProcess, AnswersOnItsInputAndIsKilledWhileItRuns) {
  // The shell's sleep outlives it, holding its output open: neither the
  // kill nor the end of the test may wait for that.
  Watchdog watchdog("killing a process whose child holds its output", 60s);
  pid_t sleeper = -1;
  {
    ChildProcess child({"/bin/sh", "-c", "read line; echo \"got $line\"; sleep 120 & echo $!; wait"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.write("ping\n"));
    EXPECT_EQ(child.waitForLine("got ping", 30s), std::optional<std::string>("got ping"));
    ASSERT_TRUE(child.waitForLineCount(2, 30s));
    sleeper = static_cast<pid_t>(std::stol(child.lines().at(1)));
    EXPECT_FALSE(child.waitForLineCount(3, 100ms));
    EXPECT_EQ(child.waitExit(100ms), std::nullopt);
    child.kill();
    EXPECT_EQ(child.waitExit(1s), std::optional<int>(ChildProcess::kKilledStatus));
    EXPECT_FALSE(child.write("more\n"));
  }
  if (sleeper > 0) ::kill(sleeper, SIGKILL);
}

TEST(ChildProcess, StandardErrorGoesToItsFileAndAMissingProgramSaysWhy) {
  testhost::TempDir dir;
  const std::string err = dir.path() + "/err";
  {
    ChildProcess child({"/bin/sh", "-c", "echo complaint >&2"}, {}, err);
    EXPECT_EQ(child.waitExit(30s), std::optional<int>(0));
  }
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "complaint\n");

  ChildProcess missing({dir.path() + "/no-such-program"});
  EXPECT_FALSE(missing.started());
  EXPECT_NE(missing.startError().find("no-such-program"), std::string::npos);
  EXPECT_EQ(missing.waitExit(1s), std::nullopt);
}

}  // namespace
