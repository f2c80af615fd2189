/*
 * Tests whether a UDP port can be bound by binding a short-lived IPv4 socket, so the answer holds
 * only for that moment.
 */
#include "os/UdpSocketProbe.h"

#include "os/posix/UniqueFd.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace os {
namespace {

}  // namespace

bool canBindUdpPortOnAllAddresses(uint16_t port) {
  // Binding port 0 lets the system pick a port, which would prove nothing.
  if (port == 0) {
    return false;
  }
  const UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  return ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

}  // namespace os
