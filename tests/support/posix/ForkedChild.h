#pragma once
// A forked child process that sets something up (attaches a block, takes a
// lock, ...), reports that it is ready and then waits, holding it, until the
// test kills it. The child never returns into the test framework.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdint>
#include <functional>
#include <string>

namespace testhost {

class ForkedChild {
 public:
  // What the child's body may do with its end of the report pipe.
  class Child {
   public:
    explicit Child(int fd) : mFd(fd) {}
    // Reports readiness and waits to be killed.
    [[noreturn]] void readyAndWait() {
      const char ready = 'r';
      if (::write(mFd, &ready, 1) != 1) ::_exit(3);
      for (;;) ::pause();
    }
    [[noreturn]] void fail() { ::_exit(2); }

   private:
    int mFd;
  };

  explicit ForkedChild(const std::function<void(Child&)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    mPid = ::fork();
    if (mPid == 0) {
      ::close(fds[0]);
      Child child(fds[1]);
      body(child);
      ::_exit(4);  // the body neither reported nor failed
    }
    ::close(fds[1]);
    mReadyFd = fds[0];
  }

  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  ~ForkedChild() {
    killAndReap();
    if (mReadyFd >= 0) ::close(mReadyFd);
  }

  // Bounded wait for the child's report.
  bool waitReady(int timeoutMs = 30000) {
    if (mPid <= 0) return false;
    pollfd pfd{mReadyFd, POLLIN, 0};
    char ready = 0;
    return ::poll(&pfd, 1, timeoutMs) == 1 && ::read(mReadyFd, &ready, 1) == 1 && ready == 'r';
  }

  // SIGKILL always ends the child, so the blocking reap is bounded.
  void killAndReap() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGKILL);
    int status = 0;
    while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
    }
    mPid = -1;
  }

 private:
  pid_t mPid = -1;
  int mReadyFd = -1;
};

// Takes, for the rest of the process's life, the open-file-description
// write lock on byte 0 of the shared-memory object `name` (the guard of a
// named shared block), as any account that may open the object can. With
// `create`, an object missing is made first. False when that fails.
// Other processes attaching to the object hold the guard for a moment, so
// it is tried for up to 10 s.
inline bool holdGuardByte(const std::string& name, bool create) {
  const int fd = ::shm_open(name.c_str(), create ? O_CREAT | O_RDWR : O_RDWR, 0600);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    ::usleep(1000);
  }
  return false;
}

}  // namespace testhost
