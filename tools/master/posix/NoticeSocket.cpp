/*
 * Receives UDP datagrams over IPv4 with POSIX sockets. bind() opens the descriptor and records the
 * port really in use; receive() then polls that descriptor and takes one datagram per call, and
 * returns -1 before a successful bind(). The destructor closes the descriptor.
 */
#include "master/NoticeSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tools {

// inet_pton() takes four decimal parts only, so "localhost" and "127.1" are refused.
bool NoticeSocket::isIPv4Text(const std::string& ip) {
  in_addr address{};
  return ::inet_pton(AF_INET, ip.c_str(), &address) == 1;
}

NoticeSocket::NoticeSocket() : mSocket(kNoSocket), mStarted(false), mPort(0) {}

NoticeSocket::~NoticeSocket() {
  if (mSocket != kNoSocket) ::close(static_cast<int>(mSocket));
}

bool NoticeSocket::bind(const std::string& ip, uint16_t port, std::string* error) {
  if (mSocket != kNoSocket) {
    *error = "the socket is bound already";
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    *error = "not an IPv4 address: " + ip;
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  socklen_t length = sizeof address;
  // getsockname() overwrites address, which is how a port of 0 becomes the one the system chose.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = "cannot bind " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Set only after both calls succeeded, so bind() may be tried again after a failure.
  mSocket = static_cast<uintptr_t>(fd);
  mPort = ntohs(address.sin_port);
  return true;
}

int64_t NoticeSocket::receive(uint8_t* buffer, size_t capacity, int timeoutMs) {
  if (mSocket == kNoSocket) return -1;
  pollfd p{static_cast<int>(mSocket), POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return -1;
  // MSG_TRUNC reports the datagram's own length, so an oversized one is
  // told apart from a notice.
  const ssize_t n = ::recv(static_cast<int>(mSocket), buffer, capacity, MSG_DONTWAIT | MSG_TRUNC);
  // MSG_DONTWAIT makes recv() fail rather than block if the datagram poll() announced is gone.
  return n < 0 ? -1 : static_cast<int64_t>(n);
}

}  // namespace tools
