#pragma once
// Runs the port_client helper as a child process and talks to it over two
// pipes. Every wait is bounded; the child is always reaped, and killed by
// its pid first if it is still running when the object ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestPaths.h"

extern char** environ;

namespace ports_test {

// Generous: the helper may run under a sanitizer on a busy 2-core machine.
constexpr std::chrono::milliseconds kAnswerTimeout{30000};

class PortClientProcess {
 public:
  // Starts port_client on the given block. Check running() afterwards.
  explicit PortClientProcess(const std::string& blockName) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    const std::string path = std::string(testpaths::kHelperDir) + "/port_client";
    std::vector<std::string> args = {path, blockName};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    mToChild = toChild[1];
    mFromChild = fromChild[0];
    if (rc == 0) mPid = pid;
  }

  ~PortClientProcess() {
    if (mPid > 0) {
      kill();
      waitForExit();
    }
    if (mToChild >= 0) ::close(mToChild);
    if (mFromChild >= 0) ::close(mFromChild);
  }

  PortClientProcess(const PortClientProcess&) = delete;
  PortClientProcess& operator=(const PortClientProcess&) = delete;

  bool running() const { return mPid > 0; }
  pid_t pid() const { return mPid; }

  bool send(const std::string& line) {
    const std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(mToChild, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next line of output without its newline; nothing when none came in
  // time or the child closed its output.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = kAnswerTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t end = mBuffer.find('\n');
      if (end != std::string::npos) {
        std::string line = mBuffer.substr(0, end);
        mBuffer.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{mFromChild, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t n = ::read(mFromChild, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      mBuffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends a command and returns its one-line answer ("" when none came).
  std::string ask(const std::string& command) {
    if (!send(command)) return "";
    return readLine().value_or("");
  }

  void kill() {
    if (mPid > 0) ::kill(mPid, SIGKILL);
  }

  // Reaps the child; returns its wait status, or -1 when it had to be killed
  // after the time-out (or was reaped already).
  int waitForExit(std::chrono::milliseconds timeout = kAnswerTimeout) {
    if (mPid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(mPid, &status, WNOHANG);
      if (done == mPid) break;
      if (done < 0 && errno != EINTR) {
        mPid = -1;
        return -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(mPid, SIGKILL);
        while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mPid = -1;
    return status;
  }

 private:
  pid_t mPid = -1;
  int mToChild = -1;
  int mFromChild = -1;
  std::string mBuffer;
};

}  // namespace ports_test
