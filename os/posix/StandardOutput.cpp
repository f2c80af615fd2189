#include "os/StandardOutput.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace os {
namespace {

std::atomic<uint64_t> gDroppedLines{0};

bool dropped() {
  gDroppedLines.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// True when a write to `fd` would not wait now. For a pipe that holds for a
// line of up to a page, unless another writer fills the pipe in between.
bool writableNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (p.revents & POLLOUT) != 0;
}

}  // namespace

bool writeStandardOutputNow(const char* data, size_t size) {
  if (size == 0) return true;
  const int fd = STDOUT_FILENO;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return dropped();
  ssize_t written;
  if (S_ISSOCK(st.st_mode)) {
    do {
      written = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
  } else {
    if (!writableNow(fd)) return dropped();
    do {
      written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);
  }
  return written == static_cast<ssize_t>(size) ? true : dropped();
}

bool waitStandardOutputWritten(uint32_t) { return true; }

uint64_t droppedStandardOutputLines() { return gDroppedLines.load(std::memory_order_relaxed); }

void blockBrokenPipeSignal() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace os
