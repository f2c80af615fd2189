/*
 * Receives UDP datagrams over IPv4 through Winsock. The constructor starts Winsock, bind() opens
 * the socket and records its port, and receive() then waits for one datagram at a time. Until
 * bind() succeeds, receive() returns -1 at once. bind() reports failure through its error string,
 * while receive() gives -1 for a timeout and an error alike.
 */
#include "master/NoticeSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

namespace tools {
namespace {

// The largest UDP payload: a datagram read whole, so its length is known
// however large it is (Winsock has no MSG_TRUNC).
constexpr int kLargestDatagram = 65536;

// Holds Winsock up for the scope.
class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data;
    mStarted = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    if (mStarted) ::WSACleanup();
  }
  // A copy would run WSACleanup a second time for a single WSAStartup.
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  bool started() const { return mStarted; }

 private:
  bool mStarted;
};

// Builds, for example, "socket: <system text> (error 10048)". The system text ends in a line
// break, which is trimmed to keep the message on one line; if there is no text, only the number
// follows the colon.
std::string describe(const std::string& what, int code) {
  char text[256] = {};
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ')) --length;
  return what + ": " + std::string(text, length) + (length > 0 ? " " : "") + "(error " + std::to_string(code) + ")";
}

}  // namespace

// Winsock counts its startups, so this brief use does not shut it down for a live NoticeSocket.
bool NoticeSocket::isIPv4Text(const std::string& ip) {
  const WinsockUse winsock;
  in_addr address{};
  return winsock.started() && ::inet_pton(AF_INET, ip.c_str(), &address) == 1;
}

NoticeSocket::NoticeSocket() : mSocket(INVALID_SOCKET), mStarted(false), mPort(0) {
  WSADATA data;
  mStarted = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

NoticeSocket::~NoticeSocket() {
  // The socket has to be closed while Winsock is still up.
  if (mSocket != INVALID_SOCKET) ::closesocket(static_cast<SOCKET>(mSocket));
  if (mStarted) ::WSACleanup();
}

bool NoticeSocket::bind(const std::string& ip, uint16_t port, std::string* error) {
  if (mSocket != INVALID_SOCKET) {
    *error = "the socket is bound already";
    return false;
  }
  if (!mStarted) {
    *error = "Winsock did not start";
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    *error = "not an IPv4 address: " + ip;
    return false;
  }
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    *error = describe("socket", ::WSAGetLastError());
    return false;
  }
  // Another program's socket on the same port must not share it.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  int length = sizeof address;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = describe("cannot bind " + ip + ":" + std::to_string(port), ::WSAGetLastError());
    ::closesocket(s);
    return false;
  }
  // Stored only once both calls succeed, so a failed bind() leaves the object unbound and it can
  // be tried again.
  mSocket = s;
  // Read back from the socket, because a requested port of 0 lets the system choose one.
  mPort = ntohs(address.sin_port);
  return true;
}

int64_t NoticeSocket::receive(uint8_t* buffer, size_t capacity, int timeoutMs) {
  if (mSocket == INVALID_SOCKET) return -1;
  const SOCKET s = static_cast<SOCKET>(mSocket);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  // 2500 ms becomes 2 s and 500000 us.
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (::select(0, &readable, nullptr, nullptr, &timeout) != 1) return -1;
  std::vector<char> whole(kLargestDatagram);
  const int n = ::recv(s, whole.data(), kLargestDatagram, 0);
  // WSAECONNRESET: an ICMP report about an earlier datagram, not one.
  if (n < 0) return -1;
  // Copies at most capacity bytes but returns the full length: a 2000-byte datagram with capacity
  // 1500 fills 1500 and returns 2000, so a result above capacity means it was cut. An empty
  // datagram returns 0, not -1.
  std::memcpy(buffer, whole.data(), static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity);
  return n;
}

}  // namespace tools
