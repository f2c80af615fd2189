/*
 * Sends IPv4 datagrams through one owned socket and sorts send errors into a few kinds, keeping
 * the system's error number beside them. open() comes before sendTo(): with no socket, the send
 * fails as kOther.
 */
#include "os/UdpSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace os {

UdpSender::UdpSender() : mFd(-1) {}

UdpSender::~UdpSender() { close(); }

bool UdpSender::open(int type) {
  // Opening again replaces the earlier socket instead of leaking it.
  close();
  mFd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  return mFd >= 0;
}

void UdpSender::close() {
  if (mFd >= 0) {
    ::close(static_cast<int>(mFd));
    mFd = -1;
  }
}

UdpSender::SendResult UdpSender::sendTo(const uint8_t* data, uint32_t length, const char* ip,
                                        uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = ::inet_addr(ip != nullptr ? ip : "");
  ssize_t sent;
  do {
    sent = ::sendto(static_cast<int>(mFd), data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return SendResult{static_cast<int32_t>(sent), Failure::kNone, 0};
  // Saved at once, since a later library call may overwrite errno.
  const int err = errno;
  Failure failure = Failure::kOther;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    failure = Failure::kWouldBlock;
  } else if (err == ETIMEDOUT) {
    failure = Failure::kTimedOut;
  }
  return SendResult{-1, failure, static_cast<int32_t>(err)};
}

}  // namespace os
