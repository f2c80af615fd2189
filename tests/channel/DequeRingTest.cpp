#include "channel/DequeRing.h"

#include <gtest/gtest.h>

#include <deque>

#include "channel/Deleters.h"
#include "support/CountedMedia.h"

namespace Pelvane {
namespace Ortolan {
namespace {

DequeData FrameEntry(int64_t pts) {
  DequeData entry;
  entry.mIsFrame = true;
  entry.mFrame.reset(testhost::frame(1, false, pts), IFrameDeleter());
  return entry;
}

std::deque<int64_t> Contents(DequeRing& ring) {
  std::deque<int64_t> pts;
  for (size_t i = 0; i < ring.size(); ++i) pts.push_back(ring[i].mFrame->GetPts());
  return pts;
}

// Pushes and takes interleaved so that the head wraps round and the ring
// grows while wrapped, checked step by step against a std::deque; every
// share is given back once the entries are gone.
TEST(DequeRingTest, KeepsOrderAndSharesAcrossWrapsAndGrowth) {
  const int aliveBefore = testhost::aliveFrames();
  {
    DequeRing ring;
    std::deque<int64_t> expected;
    int64_t next = 0;
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < round % 7 + 3; ++i) {
        if (round % 5 == 4) {
          ring.push_front(FrameEntry(-next));
          expected.push_front(-next);
        } else {
          ring.push_back(FrameEntry(next));
          expected.push_back(next);
        }
        ++next;
      }
      for (int i = 0; i < round % 4 + 1 && !ring.empty(); ++i) {
        DequeData taken = ring.take_front();
        ASSERT_EQ(taken.mFrame->GetPts(), expected.front()) << "round " << round;
        expected.pop_front();
      }
      ASSERT_EQ(Contents(ring), expected) << "round " << round;
    }
    ASSERT_GT(ring.capacity(), 16u);
    EXPECT_EQ(testhost::aliveFrames() - aliveBefore, static_cast<int>(ring.size()));

    // Dropping the tail keeps the front and releases the rest at once.
    ring.truncate(3);
    expected.resize(3);
    EXPECT_EQ(Contents(ring), expected);
    EXPECT_EQ(testhost::aliveFrames() - aliveBefore, 3);

    // A cleared ring keeps its storage and frees its shares.
    const size_t capacity = ring.capacity();
    ring.clear();
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.capacity(), capacity);
    EXPECT_EQ(testhost::aliveFrames(), aliveBefore);
    ring.push_back(FrameEntry(7));
    EXPECT_EQ(Contents(ring), std::deque<int64_t>{7});
  }
  EXPECT_EQ(testhost::aliveFrames(), aliveBefore);
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
