/*
 * Sends to a client and sleeps between sends, in such a way that a stop signal or a lost client
 * ends either early. Both sendAll() and waitUntil() poll the socket together with the stop event;
 * waitUntil() also discards, through drain(), what the client writes.
 */
#include "Connection.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include "Clock.h"

namespace tools {
namespace agent {
namespace {

constexpr short kGoneEvents = POLLHUP | POLLERR | POLLRDHUP;

}  // namespace

Connection::Connection(UniqueFd fd) : mFd(std::move(fd)) {}

IoResult Connection::sendAll(const uint8_t* data, size_t size, const StopEvent& stop) {
  size_t sent = 0;
  while (sent < size) {
    if (stop.isSet()) return IoResult::kStopped;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    const ssize_t n = ::send(mFd.get(), data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::kPeerGone;
    // The client is behind: wait for room without holding anyone else up.
    pollfd waits[2] = {{mFd.get(), POLLOUT, 0}, {stop.waitable(), POLLIN, 0}};
    // No timeout: room, a hang-up or the stop event ends the wait. After EINTR revents is still 0,
    // and the send is tried again.
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return IoResult::kPeerGone;
    if (waits[1].revents != 0) return IoResult::kStopped;
    // A hang-up shows in the next send's error.
  }
  return IoResult::kDone;
}

IoResult Connection::waitUntil(int64_t deadlineNs, const StopEvent& stop) {
  for (;;) {
    if (stop.isSet()) return IoResult::kStopped;
    const int64_t left = deadlineNs - monotonicNs();
    if (left <= 0) return IoResult::kDone;
    // 1500000000 ns left become 1 s and 500000000 ns.
    const timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    pollfd waits[2] = {{mFd.get(), static_cast<short>(POLLIN | POLLRDHUP), 0}, {stop.waitable(), POLLIN, 0}};
    if (::ppoll(waits, 2, &timeout, nullptr) < 0) {
      if (errno == EINTR) continue;
      return IoResult::kPeerGone;
    }
    if (waits[1].revents != 0) return IoResult::kStopped;
    // Unread input would make ppoll return at once each time, turning the wait into a busy loop.
    if ((waits[0].revents & (POLLIN | kGoneEvents)) != 0 && drain() == IoResult::kPeerGone) {
      return IoResult::kPeerGone;
    }
  }
}

IoResult Connection::drain() {
  // Bounded, so a client that keeps writing cannot keep the session here.
  uint8_t scratch[4096];
  // At most 16 * 4096 = 65536 bytes a call; with more pending, waitUntil() checks stop and
  // deadline before reading on.
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::recv(mFd.get(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return IoResult::kPeerGone;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? IoResult::kDone : IoResult::kPeerGone;
  }
  return IoResult::kDone;
}

}  // namespace agent
}  // namespace tools
