#pragma once
// Descriptor 1 put somewhere else for a test: a pipe nobody reads, a closed
// descriptor.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace test {

// Fills the far end `fd` as long as it takes bytes; its flags are restored.
inline bool fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const std::string chunk(4096, 'x');
  ssize_t n = 0;
  for (int i = 0; i < 100000 && (n = ::write(fd, chunk.data(), chunk.size())) > 0; ++i) {
  }
  const bool full = n < 0 && errno == EAGAIN;
  return ::fcntl(fd, F_SETFL, flags) == 0 && full;
}

inline std::string drain(int fd) {
  std::string got;
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buffer[4096];
  ssize_t n;
  for (int i = 0; i < 100000 && (n = ::read(fd, buffer, sizeof buffer)) > 0; ++i) got.append(buffer, n);
  ::fcntl(fd, F_SETFL, flags);
  return got;
}

// Puts `fd` in place of descriptor 1 while it lives.
class StdoutSwap {
 public:
  explicit StdoutSwap(int fd) {
    std::fflush(stdout);
    mSaved = ::dup(STDOUT_FILENO);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
    } else {
      ::close(STDOUT_FILENO);
    }
  }
  ~StdoutSwap() {
    ::dup2(mSaved, STDOUT_FILENO);
    ::close(mSaved);
  }
  StdoutSwap(const StdoutSwap&) = delete;
  StdoutSwap& operator=(const StdoutSwap&) = delete;

 private:
  int mSaved = -1;
};

}  // namespace test
