// Which UDP inputs the agent reads with its own socket buffer: a URL that
// sets the FIFO or the buffer itself keeps libavformat's reading.

#include "tools/agent/UdpBuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UdpBuffer, OnlyUdpUrlsThatSetNeitherFifoNorBufferAreOurs) {
  const struct {
    const char* url;
    bool ours;
  } cases[] = {
      {"udp://127.0.0.1:5000", true},
      {"udp://239.1.1.1:5000?localaddr=127.0.0.1&reuse=1", true},
      {"udp://@:5000", true},
      {"udp://127.0.0.1:5000?fifo_size=1000000", false},
      {"udp://127.0.0.1:5000?reuse=1&buffer_size=65536", false},
      {"rtp://127.0.0.1:5000", false},
      {"srt://127.0.0.1:9000", false},
      {"/srv/udp://x.ts", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::agent::udpBufferLeftToUs(c.url), c.ours) << c.url;
}

}  // namespace
