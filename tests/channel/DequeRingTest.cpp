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

// Delivered entries parked in the ring keep their frames until the producer
// overwrites their slots, at most kMaxParked of them, and never show as
// entries; every path that rearranges the ring lets them go.
TEST(DequeRingTest, ParkedSharesGoWhenTheirSlotsAreFilled) {
  const int aliveBefore = testhost::aliveFrames();
  auto alive = [&] { return testhost::aliveFrames() - aliveBefore; };
  DequeRing ring;
  for (int64_t pts = 0; pts < 12; ++pts) ring.push_back(FrameEntry(pts));
  DequeData batch[12];
  for (DequeData& entry : batch) entry = ring.take_front();
  ASSERT_TRUE(ring.empty());

  // Capped at one batch; the caller keeps the rest.
  EXPECT_EQ(ring.park(batch, 12), DequeRing::kMaxParked);
  EXPECT_EQ(ring.parked(), DequeRing::kMaxParked);
  EXPECT_TRUE(ring.empty());
  for (DequeData& entry : batch) entry = DequeData();
  EXPECT_EQ(alive(), static_cast<int>(DequeRing::kMaxParked));

  // Each push overwrites one parked share.
  ring.push_back(FrameEntry(100));
  ring.push_back(FrameEntry(101));
  EXPECT_EQ(ring.parked(), DequeRing::kMaxParked - 2);
  EXPECT_EQ(alive(), static_cast<int>(DequeRing::kMaxParked));
  EXPECT_EQ(Contents(ring), (std::deque<int64_t>{100, 101}));

  // With no slot free, a push at the front takes the last parked slot.
  for (int64_t pts = 102; ring.size() < ring.capacity(); ++pts) ring.push_back(FrameEntry(pts));
  EXPECT_EQ(ring.parked(), 0u);
  DequeData three[3] = {ring.take_front(), ring.take_front(), ring.take_front()};
  EXPECT_EQ(ring.park(three, 3), 3u);
  ASSERT_EQ(ring.size() + ring.parked(), ring.capacity());
  ring.push_front(FrameEntry(99));
  EXPECT_EQ(ring.parked(), 2u);
  EXPECT_EQ(ring[0].mFrame->GetPts(), 99);
  EXPECT_EQ(alive(), static_cast<int>(ring.size() + ring.parked()));

  // Growing, truncating and clearing drop what is parked.
  DequeData taken[2] = {ring.take_front(), ring.take_front()};
  EXPECT_EQ(ring.park(taken, 2), 2u);
  ring.truncate(ring.size() - 1);
  EXPECT_EQ(ring.parked(), 0u);
  EXPECT_EQ(alive(), static_cast<int>(ring.size()));
  DequeData again[1] = {ring.take_front()};
  EXPECT_EQ(ring.park(again, 1), 1u);
  while (ring.size() < ring.capacity()) ring.push_back(FrameEntry(500));
  EXPECT_EQ(ring.parked(), 0u);
  ring.push_back(FrameEntry(501));
  EXPECT_EQ(alive(), static_cast<int>(ring.size()));
  ring.clear();
  EXPECT_EQ(alive(), 0);
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
