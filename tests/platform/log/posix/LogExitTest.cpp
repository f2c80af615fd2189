/*
 * Runs the log_exit_helper program as a child process and reads back what its log wrote, because
 * what happens to queued records at process exit can only be seen from outside that process.
 * runHelper builds the child's environment and arguments, spawns it and waits with a time limit;
 * the tests then parse the log file, or the captured standard error, and compare the records with
 * those they expect. The cases cover exit at each level setting, exit while a writer still runs,
 * unloading the plug-in, and a log file that cannot be opened.
 */
#include "platform/log/LogTestSupport.h"
#include "support/TestPaths.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kHelper = std::string(testpaths::kHelperDir) + "/log_exit_helper";
// A multiple of three, so the cycle of debug, warning and error gives each level exactly 1000
// records.
constexpr int kRecords = 3000;

// The defaults stand for a child that was not started, ran past the deadline or died from a
// signal; status means something only when exited is true.
struct Exit {
  bool exited = false;
  int status = -1;
};

// Runs the helper with the given log settings and waits (bounded) for it;
// its standard error goes to stderrPath when one is given.
Exit runHelper(const std::string& file, const std::string& level, const std::vector<std::string>& args,
               const std::string& stderrPath = std::string()) {
  std::vector<std::string> env;
  // Settings inherited from the shell or the test runner are left out, so the two added below are
  // the child's only ones with this prefix. The 12 is the length of "ORTOLAN_LOG_".
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ORTOLAN_LOG_", 12) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back("ORTOLAN_LOG_FILE=" + file);
  env.push_back("ORTOLAN_LOG_LEVEL=" + level);
  // envp holds pointers into the strings of env, so env must not grow or change between here and
  // the spawn. The same goes for argv and argStrings below.
  std::vector<char*> envp;
  for (std::string& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{kHelper};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  Exit result;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Without a path the child simply inherits the test's standard error.
  if (!stderrPath.empty()) {
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, kHelper.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno, and on failure there is no child
  // to wait for.
  if (spawned != 0) {
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  // With WNOHANG, waitpid returns 0 as long as the child is still running, so the loop can watch
  // the deadline between polls.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    // A hung child is killed and then reaped, so it leaves no zombie; the caller sees exited ==
    // false, just as for a crash.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(5ms);
  }
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : -1;
  return result;
}

// One level setting and the levels whose records must reach the file under it; unknownLevelNoted
// expects one more record that names the rejected value.
struct ExitCase {
  const char* name;
  const char* level;  // ORTOLAN_LOG_LEVEL
  bool debug, warning, error;
  bool unknownLevelNoted;
};

TEST(LogExit, EveryRecordOfAnEnabledLevelIsInTheFileAfterExit) {
  ASSERT_EQ(::access(kHelper.c_str(), X_OK), 0) << kHelper << " missing: build the log_exit_helper target";
  const ExitCase cases[] = {
      {"debug", "debug", true, true, true, false},
      {"warning", "warning", false, true, true, false},
      {"error", "error", false, false, true, false},
      {"case does not matter", "Error", false, false, true, false},
      {"off", "off", false, false, false, false},
      {"unknown", "verbose", false, true, true, true},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    logtest::TempLogFile file("exit_level");
    const Exit exit = runHelper(file.path(), c.level, {std::to_string(kRecords)});
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);

    // Each text carries its record number, so a failed emplace means that the same record was
    // written twice.
    std::map<std::string, std::string> levelByText;
    for (const std::string& raw : file.lines()) {
      std::optional<logtest::Line> line = logtest::parseLine(raw);
      ASSERT_TRUE(line.has_value()) << raw;
      EXPECT_TRUE(levelByText.emplace(line->text, line->level).second) << "twice: " << raw;
    }
    size_t expected = 0;
    for (int i = 0; i < kRecords; ++i) {
      // Record i has level i % 3: record 3 is debug, 4 is warning, 5 is error.
      const char* level = i % 3 == 0 ? "debug" : i % 3 == 1 ? "warning" : "error";
      const bool enabled = i % 3 == 0 ? c.debug : i % 3 == 1 ? c.warning : c.error;
      const auto found = levelByText.find(u8"exit record " + std::to_string(i) + u8" 频道 ABCD1");
      if (enabled) {
        // Counted for the size check at the end: "warning" gives 2000 records plus 2 from the
        // static object, 2002 in all, and "verbose" one more for the note.
        ++expected;
        ASSERT_NE(found, levelByText.end()) << "record " << i;
        EXPECT_EQ(found->second, level);
      } else {
        EXPECT_EQ(found, levelByText.end()) << "record " << i;
      }
    }
    // Written by a static object as the helper loads and as it exits.
    expected += c.warning ? 2 : 0;
    EXPECT_EQ(levelByText.count(u8"log_exit_helper 静态对象构造"), c.warning ? 1u : 0u);
    EXPECT_EQ(levelByText.count(u8"log_exit_helper 静态对象析构"), c.warning ? 1u : 0u);
    if (c.unknownLevelNoted) {
      ++expected;
      EXPECT_EQ(levelByText.count("ORTOLAN_LOG_LEVEL=verbose is not debug, warning, error or off; using warning"), 1u);
    }
    // Catches lines that none of the lookups above asked for.
    EXPECT_EQ(levelByText.size(), expected);
  }
}

TEST(LogExit, WriterStillRunningAtExitDoesNotCrashTheProcess) {
  ASSERT_EQ(::access(kHelper.c_str(), X_OK), 0) << kHelper << " missing: build the log_exit_helper target";
  // The outcome depends on how the threads interleave, so one clean run would say little. How many
  // records get written is left open; the file just must not be empty.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    logtest::TempLogFile file("exit_racing");
    const Exit exit = runHelper(file.path(), "debug", {"100", "racing"});
    ASSERT_TRUE(exit.exited) << "killed by a signal or hung";
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(file.lines().empty());
  }
}

TEST(LogExit, UnloadingThePluginWritesOutItsRecordsAndUnmapsIt) {
  ASSERT_EQ(::access(kHelper.c_str(), X_OK), 0) << kHelper << " missing: build the log_exit_helper target";
  constexpr int kStops = 2000;
  logtest::TempLogFile file("unload");
  const Exit exit = runHelper(file.path(), "warning", {"unload", testpaths::kPluginPath, std::to_string(kStops)});
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0) << "3: still mapped after dlclose, 4: not loadable";

  size_t starts = 0;
  size_t stops = 0;
  for (const std::string& raw : file.lines()) {
    std::optional<logtest::Line> line = logtest::parseLine(raw);
    ASSERT_TRUE(line.has_value()) << raw;
    // The comparison adds 1 for a match and 0 otherwise.
    starts += line->text == u8"StartPlugin 启动LivePlugin。regionId 7 ip 10.0.0.1 payloadServerUrl http://payload/";
    stops += line->text == u8"StopPlugin 停止LivePlugin。regionId 7 ip 10.0.0.1 payloadServerUrl http://payload/";
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(stops, static_cast<size_t>(kStops + 1));
}

TEST(LogExit, UnopenableFileFallsBackToStandardError) {
  ASSERT_EQ(::access(kHelper.c_str(), X_OK), 0) << kHelper << " missing: build the log_exit_helper target";
  // A regular file used as a directory makes the open fail whatever the user's permissions, so
  // this also holds when the tests run as root.
  logtest::TempLogFile parent("exit_parent");
  { std::ofstream(parent.path()) << "a file, not a directory\n"; }
  logtest::TempLogFile stderrFile("exit_stderr");
  const std::string unopenable = parent.path() + "/child.log";
  const Exit exit = runHelper(unopenable, "warning", {"3"}, stderrFile.path());
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);

  std::vector<std::string> texts;
  for (const std::string& raw : stderrFile.lines()) {
    // Unlike the log files above, standard error may carry lines from other sources, so what does
    // not parse is skipped.
    std::optional<logtest::Line> line = logtest::parseLine(raw);
    if (line) {
      texts.push_back(line->text);
    }
  }
  const std::vector<std::string> expected{
      "ORTOLAN_LOG_FILE=" + unopenable + " cannot be opened; writing to standard error",
      u8"log_exit_helper 静态对象构造",
      u8"exit record 1 频道 ABCD1",
      u8"exit record 2 频道 ABCD1",
      u8"log_exit_helper 静态对象析构",
  };
  // Order counts too: the fallback note comes first and the static object's destructor last. Of
  // the three records asked for, number 0 is debug and stays out at level warning.
  EXPECT_EQ(texts, expected);
}

}  // namespace
