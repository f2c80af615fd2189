#include "support/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace testhost {

struct ChildProcess::Os {
  pid_t pid = -1;
  int output = -1;  // read end of its standard output; reader thread only
  int input = -1;   // write end of its standard input; test thread only
};

void ChildProcess::OsDeleter::operator()(Os* os) const { delete os; }

bool ChildProcess::started() const { return mOs && mOs->pid > 0; }

uint32_t ChildProcess::pid() const { return started() ? static_cast<uint32_t>(mOs->pid) : 0; }

bool ChildProcess::osStart(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& stderrPath) {
  mOs.reset(new Os);
  int out[2];
  int in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    mStartError = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (::pipe2(in, O_CLOEXEC) != 0) {
    mStartError = std::string("pipe: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (env.count(entry.substr(0, entry.find('='))) == 0) environment.push_back(entry);
  }
  for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.empty() ? "/dev/null" : stderrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  if (rc != 0) {
    mStartError = "posix_spawnp " + argv[0] + ": " + std::strerror(rc);
    ::close(out[0]);
    ::close(in[1]);
    return false;
  }
  mOs->pid = pid;
  mOs->output = out[0];
  mOs->input = in[1];
  return true;
}

long ChildProcess::osRead(char* buffer, size_t size) {
  pollfd p{mOs->output, POLLIN, 0};
  const int ready = ::poll(&p, 1, 50);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return -1;
  for (;;) {
    const ssize_t n = ::read(mOs->output, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<long>(n);
  }
}

void ChildProcess::osCloseOutput() {
  ::close(mOs->output);
  mOs->output = -1;
}

bool ChildProcess::write(const std::string& text) {
  if (!started() || mOs->input < 0) return false;
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL does not apply to pipes: a closed reader gives EPIPE
    // only with SIGPIPE ignored, which a test process need not do, so the
    // signal is blocked around the write.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const ssize_t n = ::write(mOs->input, text.data() + sent, text.size() - sent);
    const int error = errno;
    timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n < 0 && error == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::closeInput() {
  if (mOs && mOs->input >= 0) {
    ::close(mOs->input);
    mOs->input = -1;
  }
}

std::optional<int> ChildProcess::osWait(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(mOs->pid, &status, WNOHANG);
    if (done == mOs->pid) {
      closeInput();
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ChildProcess::osKill() { ::kill(mOs->pid, SIGKILL); }

void ChildProcess::signal(int sig) {
  if (started() && !mStatus) ::kill(mOs->pid, sig);
}

}  // namespace testhost
