#pragma once
// A program a test starts as a separate process, on Linux and on Windows:
// arguments and environment given, its standard output read line by line on
// a thread of its own, its standard error appended to a file, its standard
// input a pipe the test may write to. Every wait is bounded; the destructor
// kills the process (if it still runs), reaps it and joins the reader.
//
//   ChildProcess agent({tool("ortolan-agent"), "--program", "abcd-1"},
//                      {{"ORTOLAN_LOG_LEVEL", "warning"}}, dir + "/agent.err");
//   ASSERT_TRUE(agent.waitForLine("ready", 30s)) << agent.startError();
//   agent.kill();

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testhost {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  using Match = std::function<bool(const std::string&)>;
  // Rewrites each line as it comes, before anyone sees it.
  using LineFilter = std::function<std::string(std::string)>;

  // argv[0] is the program's path. env entries replace or add variables of
  // this process's environment. An empty stderrPath discards standard error.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               const std::string& stderrPath = "", LineFilter filter = nullptr);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const;
  // Why it did not start; empty when it did.
  const std::string& startError() const { return mStartError; }
  // The operating system's id of the process, 0 when it did not start.
  uint32_t pid() const;

  // The first line from the start that matches; none within timeout or
  // when the output ended without one. Lines come without "\n" or "\r\n".
  std::optional<std::string> waitForLine(const Match& match, Clock::duration timeout);
  std::optional<std::string> waitForLine(const std::string& exact, Clock::duration timeout);
  // True once count lines came within timeout.
  bool waitForLineCount(size_t count, Clock::duration timeout);
  std::vector<std::string> lines() const;
  size_t countLines(const Match& match) const;

  // Writes text to the standard input; false once the process stopped
  // reading it.
  bool write(const std::string& text);
  void closeInput();

  // The exit code (on Linux 128 + the signal that ended it); none while it
  // still runs after timeout. Its standard output is complete once known,
  // but for what a process it started still writes after 5 s.
  std::optional<int> waitExit(Clock::duration timeout);

  // Ends it at once (SIGKILL, TerminateProcess) and reaps it; bounded.
  void kill();
  // Windows has no signals to send another process. A member all the same,
  // as the POSIX tests call it on the child they hold.
#ifndef _WIN32
  // Sends it sig, unless it was never started or is reaped already.
  void signal(int sig);
#endif

  // The exit code kill() leaves, on both platforms.
  static constexpr int kKilledStatus = 137;

 private:
  struct Os;  // the platform's handles
  struct OsDeleter {
    void operator()(Os* os) const;
  };
  void readLines();
  void stopReader();
  // The platform's part, in posix/ and win32/ beside this header.
  bool osStart(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& stderrPath);
  // Up to size bytes; 0 at the end of the output; -1 when nothing came
  // within a short while, so that the reader can see mStopReading.
  long osRead(char* buffer, size_t size);
  void osCloseOutput();
  // The exit code once the process ended within timeout.
  std::optional<int> osWait(Clock::duration timeout);
  void osKill();

  std::unique_ptr<Os, OsDeleter> mOs;
  const LineFilter mFilter;  // constant after construction
  std::string mStartError;
  std::optional<int> mStatus;  // set once reaped; test thread only
  std::thread mReader;
  std::atomic<bool> mStopReading{false};
  mutable std::mutex mLock;
  std::condition_variable mChanged;
  std::vector<std::string> mLines;  // guarded by mLock
  bool mEof = false;                // guarded by mLock
};

}  // namespace testhost
