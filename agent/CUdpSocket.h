#pragma once
// A UDP socket that sends datagrams to IPv4 addresses. Each object counts
// as one user of the socket library (see WinsockUse.h) for its whole life.
//
// Not thread-safe: one thread at a time, e.g. a program entity's notify
// thread.

#include <cstdint>

#include "os/UdpSender.h"

namespace Pelvane {
namespace Ortolan {

class CUdpSocket {
 public:
  // No socket yet.
  CUdpSocket();
  // Closes the socket if one is open.
  ~CUdpSocket();

  CUdpSocket(const CUdpSocket&) = delete;
  CUdpSocket& operator=(const CUdpSocket&) = delete;

  // Opens an IPv4 socket of `type` (SOCK_DGRAM for the agent link) with the
  // default protocol, replacing one opened before. True when it opened.
  bool create(int type);

  // Sends `length` bytes from `data` as one datagram to `ip` (dotted text)
  // and `port` (host order). Returns the bytes sent, or -1 when the socket
  // had no room right now (non-blocking). Throws PelTimeOutException when a
  // send time-out passed and PelSocketException on any other failure, both
  // with code 1.
  int32_t sendTo(const uint8_t* data, uint32_t length, const char* ip, uint16_t port);

 private:
  os::UdpSender mSocket;  // closed until create()
};

}  // namespace Ortolan
}  // namespace Pelvane
