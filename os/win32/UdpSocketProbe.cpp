#include "os/UdpSocketProbe.h"

#include <winsock2.h>

namespace os {
namespace {

// Callers of the probe (the port range, on host threads) hold no use of the
// socket library, so the probe takes one of its own.
class SocketLibraryUse {
 public:
  SocketLibraryUse() {
    WSADATA data{};
    mStarted = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~SocketLibraryUse() {
    if (mStarted) ::WSACleanup();
  }
  SocketLibraryUse(const SocketLibraryUse&) = delete;
  SocketLibraryUse& operator=(const SocketLibraryUse&) = delete;
  bool started() const { return mStarted; }

 private:
  bool mStarted = false;
};

class UniqueSocket {
 public:
  explicit UniqueSocket(SOCKET s) : mSocket(s) {}
  ~UniqueSocket() {
    if (mSocket != INVALID_SOCKET) ::closesocket(mSocket);
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  SOCKET get() const { return mSocket; }

 private:
  SOCKET mSocket;
};

}  // namespace

bool canBindUdpPortOnAllAddresses(uint16_t port) {
  if (port == 0) {
    return false;
  }
  const SocketLibraryUse library;
  if (!library.started()) {
    return false;
  }
  const UniqueSocket sock(::socket(AF_INET, SOCK_DGRAM, 0));
  if (sock.get() == INVALID_SOCKET) {
    return false;
  }
  // Without it a wildcard bind may share a port someone holds on one
  // address; with it the bind fails whenever the port is in use anywhere.
  BOOL exclusive = TRUE;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  return ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

}  // namespace os
