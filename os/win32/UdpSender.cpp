/*
 * Sends bytes over IPv4 through one Winsock socket kept in mFd, where -1 means closed. open() must
 * succeed before sendTo() can deliver, and it fails unless the process has already started
 * Winsock, which nothing here does. sendTo() reports a failure as a portable reason beside the raw
 * Winsock code.
 */
#include "os/UdpSender.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "os/win32/SocketErrors.h"

namespace os {

namespace win32 {

UdpSender::Failure udpSendFailureOf(int wsaError) {
  switch (wsaError) {
    case WSAEWOULDBLOCK:
      return UdpSender::Failure::kWouldBlock;
    case WSAETIMEDOUT:
      return UdpSender::Failure::kTimedOut;
    default:
      return UdpSender::Failure::kOther;
  }
}

}  // namespace win32

namespace {

SOCKET socketOf(std::intptr_t stored) { return static_cast<SOCKET>(stored); }

}  // namespace

UdpSender::UdpSender() : mFd(-1) {}

UdpSender::~UdpSender() { close(); }

bool UdpSender::open(int type) {
  // Drops the socket of an earlier open(), so reopening leaks none and a failed open leaves the
  // object closed.
  close();
  const SOCKET s = ::socket(AF_INET, type, 0);
  if (s == INVALID_SOCKET) return false;
  // Like close-on-exec: a child process must not keep the socket.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  mFd = static_cast<std::intptr_t>(s);
  return true;
}

void UdpSender::close() {
  if (mFd >= 0) {
    ::closesocket(socketOf(mFd));
    // Makes a repeated close(), such as the destructor's after an explicit one, do nothing.
    mFd = -1;
  }
}

UdpSender::SendResult UdpSender::sendTo(const uint8_t* data, uint32_t length, const char* ip,
                                        uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = ::inet_addr(ip != nullptr ? ip : "");
  // A closed object sends on INVALID_SOCKET and fails as the system does.
  const int sent = ::sendto(socketOf(mFd), reinterpret_cast<const char*>(data), static_cast<int>(length), 0,
                            reinterpret_cast<const sockaddr*>(&to), static_cast<int>(sizeof(to)));
  if (sent != SOCKET_ERROR) return SendResult{static_cast<int32_t>(sent), Failure::kNone, 0};
  // Read at once: a later Winsock call may overwrite this thread's error code.
  const int error = ::WSAGetLastError();
  return SendResult{-1, win32::udpSendFailureOf(error), static_cast<int32_t>(error)};
}

}  // namespace os
