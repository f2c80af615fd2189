/*
 * Checks isUdpPortFree against a port that a real socket holds. Each parameterised case binds a
 * socket to one local address, expects the port to be busy, closes the socket and expects the same
 * port to be free. The kernel picks the port, so the cases need no fixed number.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/common/UdpPort.h"

namespace {

// A UDP socket bound by the test to an ephemeral port of one address.
class BoundUdpSocket {
 public:
  explicit BoundUdpSocket(const char* ip) : mFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (mFd < 0) {
      return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip, &addr.sin_addr) != 1 ||
        ::bind(mFd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      // The port stays 0 on failure, which the test reports as a failed bind; the destructor still
      // closes the descriptor.
      return;
    }
    socklen_t len = sizeof(addr);
    // The bind asked for port 0, so the number actually assigned has to be read back.
    if (::getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      mPort = ntohs(addr.sin_port);
    }
  }
  ~BoundUdpSocket() { close(); }
  BoundUdpSocket(const BoundUdpSocket&) = delete;
  BoundUdpSocket& operator=(const BoundUdpSocket&) = delete;

  uint16_t port() const { return mPort; }
  void close() {
    if (mFd >= 0) {
      ::close(mFd);
      // The test closes the socket early and the destructor closes again; -1 turns that second
      // call into a no-op.
      mFd = -1;
    }
  }

 private:
  int mFd;
  uint16_t mPort = 0;
};

class UdpPortTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UdpPortTest, BoundPortIsBusyUntilClosed) {
  BoundUdpSocket holder(GetParam());
  const uint16_t port = holder.port();
  ASSERT_NE(port, 0) << "could not bind a test socket on " << GetParam();

  EXPECT_FALSE(isUdpPortFree(port));
  holder.close();
  EXPECT_TRUE(isUdpPortFree(port));
}

// 127.0.0.2 shows that the probe covers every address, not only the one it
// might happen to bind.
INSTANTIATE_TEST_SUITE_P(BindAddress, UdpPortTest, ::testing::Values("0.0.0.0", "127.0.0.1", "127.0.0.2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (ch == '.') {
                               ch = '_';
                             }
                           }
                           return name;
                         });

TEST(UdpPortTest, PortZeroIsNeverFree) { EXPECT_FALSE(isUdpPortFree(0)); }

}  // namespace
