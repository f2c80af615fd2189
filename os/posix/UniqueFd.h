#pragma once
// Owner of one file descriptor: closed when the owner goes.

#include <unistd.h>

namespace os {

// Movable, not copyable; -1 holds nothing. Not thread-safe.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : mFd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : mFd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      mFd = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return mFd; }
  bool valid() const { return mFd >= 0; }
  int release() {
    const int fd = mFd;
    mFd = -1;
    return fd;
  }
  void reset() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
  }

 private:
  int mFd = -1;
};

}  // namespace os
