#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

#include "os/UdpSocketProbe.h"

namespace {

// Binds a loopback UDP socket to `port` (0: any) and returns the bound port,
// or 0; the socket stays open in *fd.
uint16_t bindLoopback(uint16_t port, int* fd) {
  *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (*fd < 0) {
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof(addr);
  if (::bind(*fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

long openFdCount() {
  return static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                         std::filesystem::directory_iterator()));
}

TEST(UdpSocketProbeTest, ProbeLeavesNoSocketBehind) {
  int busyFd = -1;
  const uint16_t busy = bindLoopback(0, &busyFd);
  ASSERT_NE(busy, 0);
  int freeFd = -1;
  const uint16_t freePort = bindLoopback(0, &freeFd);
  ::close(freeFd);
  ASSERT_NE(freePort, 0);

  const long before = openFdCount();
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(os::canBindUdpPortOnAllAddresses(busy));
    ASSERT_TRUE(os::canBindUdpPortOnAllAddresses(freePort));
  }
  EXPECT_EQ(openFdCount(), before);

  // The probe released the free port: the test can take it itself.
  int again = -1;
  EXPECT_EQ(bindLoopback(freePort, &again), freePort);
  ::close(again);
  ::close(busyFd);
}

TEST(UdpSocketProbeTest, PortZeroIsRefused) { EXPECT_FALSE(os::canBindUdpPortOnAllAddresses(0)); }

}  // namespace
