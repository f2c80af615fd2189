/*
 * Sends through CUdpSocket on the loopback address and checks both the datagram that arrives and
 * the exception raised when a send fails. LoopbackReceiver is the far end: a test builds it first,
 * makes sure its port is not 0, sends to that port and then calls receive. The failures are rows
 * of FailingSend, all run through one parameterised test.
 */
#include "agent/CUdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

#include "agent/PelExceptions.h"

namespace Pelvane {
namespace Ortolan {
namespace {

// Compared letter for letter, spelling included, with the error number directly behind it.
const char kSocketErrorPrefix[] = "Socket Exception: Error occured while sending Data. ErrCode: ";

// A UDP socket bound to 127.0.0.1 on a port the system picks.
class LoopbackReceiver {
 public:
  LoopbackReceiver() : mFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), mPort(0) {
    if (mFd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    // sin_port was left at 0, which asks the system for a free port, and getsockname tells which
    // one it was. If either call fails, mPort stays 0, and the tests check for that before
    // sending.
    if (::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      mPort = ntohs(addr.sin_port);
    }
  }
  ~LoopbackReceiver() {
    if (mFd >= 0) ::close(mFd);
  }

  uint16_t port() const { return mPort; }

  // One datagram, or an empty string when none came within 2 s.
  std::string receive() {
    // The wait is bounded here because recv on its own would block for good if the datagram were
    // lost.
    pollfd p{mFd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return std::string();
    char buffer[2048];
    const ssize_t n = ::recv(mFd, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  const int mFd;
  uint16_t mPort;
};

TEST(CUdpSocket, SendsOneDatagramOverLoopback) {
  LoopbackReceiver receiver;
  ASSERT_NE(0, receiver.port());
  CUdpSocket socket;
  ASSERT_TRUE(socket.create(SOCK_DGRAM));
  const uint8_t notice[12] = {0x64, 0, 0, 0, 'A', 'B', 'C', 'D', 0x78, 0x56, 0x34, 0x12};

  EXPECT_EQ(12, socket.sendTo(notice, sizeof(notice), "127.0.0.1", receiver.port()));
  // The length is given explicitly because the notice contains zero bytes, at which a C string
  // would end.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(notice), sizeof(notice)), receiver.receive());
}

TEST(CUdpSocket, CreateRefusesAnUnknownType) {
  CUdpSocket socket;
  EXPECT_FALSE(socket.create(0x7FFF));
}

TEST(CUdpSocket, RecreateReplacesTheSocketAndStillSends) {
  LoopbackReceiver receiver;
  ASSERT_NE(0, receiver.port());
  CUdpSocket socket;
  ASSERT_TRUE(socket.create(SOCK_DGRAM));
  // The second create on the same object must leave it with a working socket, which the send below
  // proves.
  ASSERT_TRUE(socket.create(SOCK_DGRAM));
  const uint8_t byte = 0x5A;
  EXPECT_EQ(1, socket.sendTo(&byte, 1, "127.0.0.1", receiver.port()));
  EXPECT_EQ(std::string(1, '\x5A'), receiver.receive());
}

struct FailingSend {
  const char* name;
  bool create;     // open a socket first
  const char* ip;  // text inet_addr reads
  uint16_t port;
  uint32_t length;
  int error;       // expected errno, 0 when the system may pick
};

class CUdpSocketFailures : public ::testing::TestWithParam<FailingSend> {};

TEST_P(CUdpSocketFailures, RaiseSocketExceptionWithTheErrorCodeInTheText) {
  const FailingSend& c = GetParam();
  CUdpSocket socket;
  if (c.create) {
    ASSERT_TRUE(socket.create(SOCK_DGRAM));
  }
  // As long as the length passed, so even the 70000 byte case points at memory that exists.
  const std::string data(c.length, '\0');
  try {
    socket.sendTo(reinterpret_cast<const uint8_t*>(data.data()), c.length, c.ip, c.port);
    FAIL() << "sendTo returned";
  } catch (const PelSocketException& e) {
    EXPECT_EQ(1, e.code()) << "the code is 1, not the system's error";
    const std::string text = e.what();
    if (c.error != 0) {
      EXPECT_EQ(kSocketErrorPrefix + std::to_string(c.error), text);
    } else {
      // The whole text has to match, and the number may not begin with 0, so an error code of 0 is
      // not accepted.
      EXPECT_TRUE(std::regex_match(text, std::regex(std::string(kSocketErrorPrefix) + "[1-9][0-9]*")))
          << text;
    }
  }
}

// 70000 bytes is over the 65507 that fit into one IPv4 UDP datagram (65535 less 20 for the IP
// header and 8 for the UDP header). A socket that was never created has no valid descriptor, hence
// EBADF.
INSTANTIATE_TEST_SUITE_P(
    All, CUdpSocketFailures,
    ::testing::Values(
        FailingSend{"NeverCreated", false, "127.0.0.1", 9, 12, EBADF},
        FailingSend{"PortZero", true, "127.0.0.1", 0, 12, EINVAL},
        // inet_addr cannot read it and yields the broadcast address, which a
        // socket without broadcast permission may not send to; nothing
        // leaves the machine.
        FailingSend{"UnreadableAddress", true, "not-an-ip", 9, 12, 0},
        // One datagram or nothing: it is never cut.
        FailingSend{"LargerThanADatagram", true, "127.0.0.1", 9, 70000, EMSGSIZE}),
    [](const ::testing::TestParamInfo<FailingSend>& info) { return info.param.name; });

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
