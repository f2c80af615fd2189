// The system's grant of a UDP receive buffer: what it cannot hold is not
// taken for granted.

#include "tools/agent/UdpBuffer.h"

#include <gtest/gtest.h>

namespace {

TEST(UdpBufferGrant, ASmallBufferIsGrantedAnImpossibleOneNot) {
  EXPECT_TRUE(tools::agent::udpReceiveBufferGranted(4096));
  EXPECT_FALSE(tools::agent::udpReceiveBufferGranted(1 << 30));
}

}  // namespace
