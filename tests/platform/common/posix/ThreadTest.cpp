// A module thread that writes to a pipe or a socket whose reader went away
// gets EPIPE rather than a SIGPIPE that ends the process. The cases both
// systems share are in ../ThreadTest.cpp.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/common/Thread.h"

namespace {

// A body that writes to a pipe and to a socket whose readers are gone, as
// the module does when the host's standard output or a peer went away.
class BrokenPipeWriter : public CThread {
 public:
  BrokenPipeWriter() : CThread(false) {}
  ~BrokenPipeWriter() override { waitThreadExit(kInfiniteWait); }

  int pipeErrno = 0;
  int socketErrno = 0;

 protected:
  uint32_t threadBody() override {
    pipeErrno = writeToOrphan(false);
    socketErrno = writeToOrphan(true);
    return 0;
  }

 private:
  static int writeToOrphan(bool socket) {
    int fds[2];
    if ((socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC)) != 0) {
      return -1;
    }
    ::close(fds[0]);
    const char byte = 'x';
    const int error = ::write(fds[1], &byte, 1) < 0 ? errno : 0;
    ::close(fds[1]);
    return error;
  }
};

TEST(ThreadTest, WriteWithoutAReaderFailsInsteadOfEndingTheProcess) {
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  BrokenPipeWriter t;
  ASSERT_TRUE(t.run());
  ASSERT_TRUE(t.waitThreadExit(kInfiniteWait));
  EXPECT_EQ(t.pipeErrno, EPIPE);
  EXPECT_EQ(t.socketErrno, EPIPE);
  // The starting thread's own mask is left as it was.
  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(::sigismember(&before, SIGPIPE), ::sigismember(&after, SIGPIPE));
}

}  // namespace
