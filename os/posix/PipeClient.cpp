/*
 * Connects to a listening Unix stream socket, checks the account at the other end and offers
 * blocking reads on the connection. connect() works on a local descriptor and publishes it in mFd
 * under mMutex only once the peer has passed isTrustedUid(). read() copies the descriptor under
 * the mutex but blocks without it, so close() can step in from another thread, shut the socket
 * down and leave the final ::close to the last reader.
 */
#include "os/PipeClient.h"

#include "os/posix/UniqueFd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os/posix/TrustedUsers.h"

namespace os {

namespace {

int64_t monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 5 s and 250000000 ns give 5250.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// No socket at the path, or nobody listening on it: connectWithin() reports both as kWaitFailed,
// like a timeout.
bool isWaitError(int error) { return error == ENOENT || error == ECONNREFUSED; }


// Connects the non-blocking socket fd within timeoutMs.
PipeConnectResult connectWithin(int fd, const sockaddr_un& address, uint32_t timeoutMs, int32_t* error) {
  const int64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return PipeConnectResult::kConnected;
    }
    const int failure = errno;
    const int64_t remaining = deadline - monotonicMs();
    if (failure == EINTR) {
      continue;
    }
    if (failure == EAGAIN || failure == EINPROGRESS) {
      // Every instance busy: the listener's backlog is full.
      if (remaining <= 0) {
        *error = ETIMEDOUT;
        return PipeConnectResult::kWaitFailed;
      }
      // EAGAIN means no attempt is under way, so there is nothing to poll for: sleep 1 ms and
      // connect again.
      if (failure == EAGAIN) {
        ::poll(nullptr, 0, 1);
        continue;
      }
      pollfd waiting{fd, POLLOUT, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(remaining));
      if (ready == 0) {
        *error = ETIMEDOUT;
        return PipeConnectResult::kWaitFailed;
      }
      // A writable socket only says that the attempt has ended; SO_ERROR holds its outcome.
      int soError = 0;
      socklen_t length = sizeof soError;
      if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
        *error = errno;
        return PipeConnectResult::kOpenFailed;
      }
      if (soError == 0) {
        return PipeConnectResult::kConnected;
      }
      *error = soError;
      return isWaitError(soError) ? PipeConnectResult::kWaitFailed : PipeConnectResult::kOpenFailed;
    }
    *error = failure;
    return isWaitError(failure) ? PipeConnectResult::kWaitFailed : PipeConnectResult::kOpenFailed;
  }
}

}  // namespace

PipeClient::PipeClient() : mFd(-1), mShutDown(false), mEverOpen(false), mReaders(0) {}

// Does not wait for readers: no read() may still be running here.
PipeClient::~PipeClient() {
  if (mFd >= 0) {
    ::shutdown(mFd, SHUT_RDWR);
    ::close(mFd);
  }
}

PipeConnectResult PipeClient::connect(const std::string& path, uint32_t timeoutMs, int32_t* error) {
  int32_t ignored = 0;
  if (error == nullptr) error = &ignored;
  {
    MutexLock hold(mMutex);
    // After close(), mFd stays set until the last reader has left, so reconnecting before then
    // fails with EISCONN.
    if (mFd >= 0) {
      *error = EISCONN;
      return PipeConnectResult::kOpenFailed;
    }
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = ENAMETOOLONG;
    return PipeConnectResult::kOpenFailed;
  }
  // The zeroed address and the length check above leave a terminating null after the path.
  std::memcpy(address.sun_path, path.data(), path.size());

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    *error = errno;
    return PipeConnectResult::kOpenFailed;
  }
  const PipeConnectResult result = connectWithin(socket.get(), address, timeoutMs, error);
  if (result != PipeConnectResult::kConnected) {
    return result;
  }
  // Reads block from here on; close() is what ends them early.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *error = errno;
    return PipeConnectResult::kOpenFailed;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    *error = errno;
    return PipeConnectResult::kOpenFailed;
  }
  if (!isTrustedUid(static_cast<uint32_t>(peer.uid))) {
    *error = EACCES;
    MutexLock hold(mMutex);
    mRefusedAccount = "uid " + std::to_string(peer.uid);
    return PipeConnectResult::kRefused;
  }
  MutexLock hold(mMutex);
  mFd = socket.release();
  mShutDown = false;
  mEverOpen = true;
  return PipeConnectResult::kConnected;
}

int32_t PipeClient::read(void* buffer, uint32_t size, int32_t* error) {
  int fd = -1;
  {
    MutexLock hold(mMutex);
    if (mFd < 0 || mShutDown) {
      *error = mEverOpen ? ECANCELED : EBADF;
      return -1;
    }
    fd = mFd;
    // While counted, this reader keeps close() from closing the descriptor, whose number could
    // otherwise be reused under the blocked read.
    ++mReaders;
  }
  ssize_t count = -1;
  do {
    count = ::read(fd, buffer, size);
  } while (count < 0 && errno == EINTR);
  // Saved now, as the locking and closing below may change errno.
  const int failure = errno;

  bool cancelled = false;
  {
    MutexLock hold(mMutex);
    --mReaders;
    cancelled = mShutDown;
    // close() left the descriptor to the readers; the last one out closes it.
    if (mShutDown && mReaders == 0) {
      ::close(mFd);
      mFd = -1;
    }
  }
  // Bytes already received are returned even if close() came meanwhile.
  if (count > 0) {
    return static_cast<int32_t>(count);
  }
  if (cancelled) {
    *error = ECANCELED;
  } else {
    *error = count == 0 ? EPIPE : failure;
  }
  return -1;
}

void PipeClient::close() {
  MutexLock hold(mMutex);
  if (mFd < 0 || mShutDown) {
    return;
  }
  ::shutdown(mFd, SHUT_RDWR);
  // The shutdown wakes blocked readers; the flag turns new ones away and tells the woken ones to
  // report ECANCELED.
  mShutDown = true;
  if (mReaders == 0) {
    ::close(mFd);
    mFd = -1;
  }
}

std::string PipeClient::refusedAccount() const {
  MutexLock hold(mMutex);
  return mRefusedAccount.empty() ? "?" : mRefusedAccount;
}

bool PipeClient::isOpen() const {
  MutexLock hold(mMutex);
  return mFd >= 0 && !mShutDown;
}

// An empty variable counts as unset.
std::string pipeDirectory() {
  const char* directory = std::getenv("ORTOLAN_PIPE_DIR");
  if (directory == nullptr || *directory == '\0') {
    return "/tmp";
  }
  return directory;
}

}  // namespace os
