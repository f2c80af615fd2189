// The child-process helper the end-to-end tests start their programs with,
// on both systems, driven through helpers/child_echo. What only POSIX has
// (signals, a shell whose own child holds the output) is in posix/.

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/Scratch.h"
#include "support/TestPaths.h"
#include "support/ToolSystem.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using testhost::ChildProcess;

std::string echo() { return tooltest::programFile(testpaths::kHelperDir, "child_echo"); }

// Runs each case in a fresh child. The first entry of args picks what the helper does, and the
// rest are its operands, which is why "args" itself is not among the expected lines.
TEST(ChildProcess, PassesArgumentsAndEnvironmentAndReportsTheExit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;
    int status;
  };
  const std::vector<Case> cases = {
      // Windows hands a program one command line: each argument must come
      // back whole, quotes and backslashes included.
      {"arguments kept whole",
       {"args", "a b", "", "c\"d", "e\\", "f\\\"g", "h\\\\ i"},
       {"a b", "", "c\"d", "e\\", "f\\\"g", "h\\\\ i"},
       0},
      {"environment replaced and added", {"env", "HOME", "CHILD_PROCESS_TEST"}, {"/nowhere|set"}, 0},
      {"last line without a line end", {"unended"}, {"one", "two"}, 0},
      {"exit status", {"exit", "7"}, {"out"}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {echo()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // HOME normally exists already and tests replacement, while CHILD_PROCESS_TEST tests addition;
    // both values come back in the one line "/nowhere|set".
    ChildProcess child(argv, {{"HOME", "/nowhere"}, {"CHILD_PROCESS_TEST", "set"}});
    ASSERT_TRUE(child.started()) << child.startError();
    EXPECT_GT(child.pid(), 0u);
    // Waiting comes before the comparison of the lines, since a child that still runs may have
    // more to print.
    EXPECT_EQ(child.waitExit(tooltest::kExitWait), std::optional<int>(c.status));
    EXPECT_EQ(child.lines(), c.lines);
  }
}

TEST(ChildProcess, AnswersOnItsInputAndIsKilledWhileItRuns) {
  Watchdog watchdog("killing a process that waits", 120s);
  ChildProcess child({echo(), "answer"});
  ASSERT_TRUE(child.started()) << child.startError();
  ASSERT_TRUE(child.write("ping\n"));
  EXPECT_EQ(child.waitForLine("got ping", tooltest::kStartWait), std::optional<std::string>("got ping"));
  // The helper has answered one line and now waits for input, so a second line must not turn up
  // and the wait has to run out.
  EXPECT_FALSE(child.waitForLineCount(2, 100ms));
  // Shows that the child is still running, so the status checked below comes from kill() and not
  // from an exit of its own.
  EXPECT_EQ(child.waitExit(100ms), std::nullopt);
  child.kill();
  EXPECT_EQ(child.waitExit(1s), std::optional<int>(ChildProcess::kKilledStatus));
  // The exit has been collected, so write() must report failure instead of claiming that the text
  // was delivered.
  EXPECT_FALSE(child.write("more\n"));
}

TEST(ChildProcess, StandardErrorGoesToItsFileAndAMissingProgramSaysWhy) {
  testhost::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string err = dir.path() + "/err";
  {
    // The inner block ends the ChildProcess before its error file is read.
    ChildProcess child({echo(), "stderr"}, {}, err);
    EXPECT_EQ(child.waitExit(tooltest::kExitWait), std::optional<int>(0));
  }
  std::ifstream in(err, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Windows ends the line as its text files do.
  std::string said = text.str();
  // Drops just the carriage return: "complaint\r\n" has 11 characters, so the one at index 9 goes
  // and "complaint\n" is left on both systems.
  if (said.size() >= 2 && said.compare(said.size() - 2, 2, "\r\n") == 0) said.erase(said.size() - 2, 1);
  EXPECT_EQ(said, "complaint\n");

  // The directory is new and holds no such file, so the start must fail, name the program in its
  // error, and leave waitExit with no status to give.
  ChildProcess missing({dir.path() + "/no-such-program"});
  EXPECT_FALSE(missing.started());
  EXPECT_NE(missing.startError().find("no-such-program"), std::string::npos);
  EXPECT_EQ(missing.waitExit(1s), std::nullopt);
}

}  // namespace
