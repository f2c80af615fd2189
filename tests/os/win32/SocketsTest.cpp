// Winsock in the core: the UDP sender to a loopback receiver and the meaning
// of its errors, and the probe of the port table.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/SocketLibrary.h"
#include "os/SocketTypes.h"
#include "os/UdpSender.h"
#include "os/UdpSocketProbe.h"
#include "os/win32/SocketErrors.h"

namespace {

using Failure = os::UdpSender::Failure;

// Holds one start of the socket library while it lives.
class SocketLibrary {
 public:
  // A start that failed is remembered, so the destructor stops the library only to match a start
  // that succeeded.
  SocketLibrary() : mStarted(os::startSocketLibrary()) {}
  ~SocketLibrary() {
    if (mStarted) os::stopSocketLibrary();
  }
  // A copy would stop the library a second time for a single start.
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
  bool started() const { return mStarted; }

 private:
  bool mStarted;
};

// A UDP socket bound to `address`:`port` (0: any port).
class BoundSocket {
 public:
  // A failure at any step leaves mPort at 0 instead of reporting an error, so tests check port()
  // before they rely on the socket.
  BoundSocket(uint32_t address, uint16_t port) : mSocket(::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (mSocket == INVALID_SOCKET) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(port);
    int length = sizeof addr;
    // With port 0 the bind picks a free port, and getsockname then writes the chosen one over the
    // 0 in `addr`. `length` must hold the buffer's size on entry.
    if (::bind(mSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(mSocket, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      mPort = ntohs(addr.sin_port);
    }
    // Reads below never wait for ever.
    DWORD timeoutMs = 10000;
    ::setsockopt(mSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
  }
  ~BoundSocket() { close(); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  uint16_t port() const { return mPort; }
  SOCKET get() const { return mSocket; }
  // Can be called early and again by the destructor, since the handle is marked invalid after the
  // first close. mPort keeps its value, so a test can still ask about the port it has just given
  // up.
  void close() {
    if (mSocket != INVALID_SOCKET) ::closesocket(mSocket);
    mSocket = INVALID_SOCKET;
  }

 private:
  SOCKET mSocket;
  uint16_t mPort = 0;
};

class UdpSenderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mLibrary.started()); }
  // As a fixture member it outlives the locals of the test body, so their sockets are closed
  // before the library is stopped.
  SocketLibrary mLibrary;
};

TEST_F(UdpSenderTest, SendsOneDatagramToALoopbackReceiver) {
  BoundSocket receiver(INADDR_LOOPBACK, 0);
  ASSERT_NE(receiver.port(), 0);
  os::UdpSender sender;
  ASSERT_TRUE(sender.open(os::datagramSocketType()));
  EXPECT_TRUE(sender.isOpen());
  // The zero bytes in the middle would show a sender that took the data for a terminated string.
  const uint8_t notice[12] = {1, 0, 0, 0, 'A', 'B', 'C', 'D', 7, 0, 0, 0};
  const os::UdpSender::SendResult result = sender.sendTo(notice, sizeof notice, "127.0.0.1", receiver.port());
  EXPECT_EQ(result.sent, 12);
  EXPECT_EQ(result.failure, Failure::kNone);
  EXPECT_EQ(result.error, 0);
  char got[64];
  const int count = ::recv(receiver.get(), got, sizeof got, 0);
  ASSERT_EQ(count, 12) << ::WSAGetLastError();
  EXPECT_EQ(std::memcmp(got, notice, sizeof notice), 0);
}

// A sender never opened and one opened and then closed must give the same error, the system's own
// code for a call without a valid socket.
TEST_F(UdpSenderTest, ClosedSenderFailsAsTheSystemDoes) {
  os::UdpSender sender;
  EXPECT_FALSE(sender.isOpen());
  const uint8_t byte = 0;
  const os::UdpSender::SendResult result = sender.sendTo(&byte, 1, "127.0.0.1", 9);
  EXPECT_EQ(result.sent, -1);
  EXPECT_EQ(result.failure, Failure::kOther);
  EXPECT_EQ(result.error, WSAENOTSOCK);

  ASSERT_TRUE(sender.open(os::datagramSocketType()));
  sender.close();
  EXPECT_FALSE(sender.isOpen());
  EXPECT_EQ(sender.sendTo(&byte, 1, "127.0.0.1", 9).error, WSAENOTSOCK);
}

// The numeric rows pin the Winsock macros to their values: 10035 is WSAEWOULDBLOCK and 10060 is
// WSAETIMEDOUT.
TEST(UdpSendFailureTest, WinsockCodesMapToTheirMeaning) {
  struct Case {
    int error;
    Failure failure;
  };
  // Winsock's codes, not the C library's errno values of the same names.
  const Case cases[] = {{WSAEWOULDBLOCK, Failure::kWouldBlock}, {10035, Failure::kWouldBlock},
                        {WSAETIMEDOUT, Failure::kTimedOut},     {10060, Failure::kTimedOut},
                        {EWOULDBLOCK, Failure::kOther},         {ETIMEDOUT, Failure::kOther},
                        {WSAENOTSOCK, Failure::kOther},         {WSAEACCES, Failure::kOther}};
  for (const Case& c : cases) {
    EXPECT_EQ(os::win32::udpSendFailureOf(c.error), c.failure) << c.error;
  }
}

TEST(UdpSocketProbeTest, PortHeldOnAnyAddressIsBusy) {
  SocketLibrary library;
  ASSERT_TRUE(library.started());
  // The casts give both macros one type, which the braced list needs for its type to be deduced.
  for (const uint32_t address : {static_cast<uint32_t>(INADDR_LOOPBACK), static_cast<uint32_t>(INADDR_ANY)}) {
    BoundSocket holder(address, 0);
    ASSERT_NE(holder.port(), 0);
    EXPECT_FALSE(os::canBindUdpPortOnAllAddresses(holder.port())) << address;
    holder.close();
    EXPECT_TRUE(os::canBindUdpPortOnAllAddresses(holder.port())) << address;
  }
}

// To bind, port 0 means any free port and would succeed, so the probe has to refuse it by itself.
TEST(UdpSocketProbeTest, PortZeroIsNeverFree) { EXPECT_FALSE(os::canBindUdpPortOnAllAddresses(0)); }

// The port range probes on threads that hold no use of the library.
TEST(UdpSocketProbeTest, WorksWithoutTheCallerStartingTheLibrary) {
  // Only the number leaves this block: at its end the socket closes first and the library stops
  // after it, so the port is free again and this test's start is undone.
  uint16_t port = 0;
  {
    SocketLibrary library;
    ASSERT_TRUE(library.started());
    BoundSocket chosen(INADDR_ANY, 0);
    port = chosen.port();
  }
  ASSERT_NE(port, 0);
  // Checks the precondition: if a socket can be made here, something else keeps the library
  // started and the test would prove nothing.
  const SOCKET unstarted = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (unstarted != INVALID_SOCKET) {
    ::closesocket(unstarted);
    GTEST_SKIP() << "the socket library works here without being started";
  }
  ASSERT_EQ(::WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_TRUE(os::canBindUdpPortOnAllAddresses(port));
}

}  // namespace
