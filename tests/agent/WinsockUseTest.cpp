#include "agent/WinsockUse.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "agent/CUdpSocket.h"

namespace Pelvane {
namespace Ortolan {
namespace {

// Every test starts and ends with nobody using the library: a socket left
// alive by an earlier test is a leak.
class WinsockUse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, winsockUseCount());
    ASSERT_FALSE(winsockStarted());
  }
  void TearDown() override {
    EXPECT_EQ(0, winsockUseCount());
    EXPECT_FALSE(winsockStarted());
  }
};

TEST_F(WinsockUse, StartsWithTheFirstSocketAndStopsWithTheLast) {
  auto first = std::make_unique<CUdpSocket>();
  EXPECT_EQ(1, winsockUseCount());
  EXPECT_TRUE(winsockStarted());
  auto second = std::make_unique<CUdpSocket>();
  EXPECT_EQ(2, winsockUseCount());

  first.reset();
  EXPECT_EQ(1, winsockUseCount());
  EXPECT_TRUE(winsockStarted()) << "shut down while a socket still uses it";

  second.reset();
  EXPECT_EQ(0, winsockUseCount());
  EXPECT_FALSE(winsockStarted());
}

TEST_F(WinsockUse, StartsAgainAfterAShutdown) {
  EXPECT_TRUE(acquireWinsock());
  releaseWinsock();
  EXPECT_FALSE(winsockStarted());
  EXPECT_TRUE(acquireWinsock());
  EXPECT_TRUE(winsockStarted());
  EXPECT_EQ(1, winsockUseCount());
  releaseWinsock();
}

TEST_F(WinsockUse, ConcurrentUsersLeaveItBalanced) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        CUdpSocket socket;
        // While this thread is a user, the library must be running.
        if (!winsockStarted() || winsockUseCount() < 1) {
          ADD_FAILURE() << "library not running for a live user";
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
