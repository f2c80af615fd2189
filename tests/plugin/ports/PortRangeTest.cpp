/*
 * Checks how a port range chooses candidates, with a recording probe in place of a real one so
 * that busy ports can be arranged. Each test gets a private state from makeTestRange(), so the
 * same expectations hold for either system's implementation. Draws go through range(), set() and
 * get() write and read the state from the side, and takeProbed() tells which candidates a call
 * tried. The state is a half-open range plus the candidate for the next draw.
 */
#include "plugin/ports/PortRange.h"

#include "plugin/ports/TestRange.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace Pelvane {
namespace Ortolan {
namespace {

TEST(PortRangeTest, FreshRangeHandsOutFromFirstPortAndWrapsBeforeEnd) {
  RecordingProbe free;
  auto test = makeTestRange(free.probe());
  PortRange& range = test->range();
  ASSERT_EQ(range.GetAttachResult(), 0);
  ASSERT_TRUE(range.IsAvailable());

  // The end is exclusive: 19999 is the last port of a lap, and the draw after it gives 10000
  // again.
  for (uint32_t expected = 10000; expected < 20000; ++expected) {
    ASSERT_EQ(range.GetFreeUDPPort(), static_cast<uint16_t>(expected));
  }
  EXPECT_EQ(range.GetFreeUDPPort(), 10000);
  EXPECT_EQ(range.GetFreeUDPPort(), 10001);
  // The counter holds the next candidate, not the last port handed out.
  EXPECT_EQ(test->get().next, 10002);
}

TEST(PortRangeTest, BusyPortIsSkippedAndTheNextCallGoesOnAfterIt) {
  RecordingProbe probe({10000});
  auto test = makeTestRange(probe.probe());

  // The refused 10000 costs one probe and the same call moves on to 10001. The counter is then
  // 10002, so the second call does not ask about 10000 again.
  EXPECT_EQ(test->range().GetFreeUDPPort(), 10001);
  EXPECT_EQ(probe.takeProbed(), (std::vector<uint16_t>{10000, 10001}));
  EXPECT_EQ(test->range().GetFreeUDPPort(), 10002);
  EXPECT_EQ(probe.takeProbed(), (std::vector<uint16_t>{10002}));
}

TEST(PortRangeTest, AllBusyGivesUpAfterFiveThousandProbesAndLeavesTheCounterThere) {
  RecordingProbe busy({}, true);
  auto test = makeTestRange(busy.probe());

  // Each call goes on where the last gave up; two calls cover the whole range.
  const uint16_t firstProbes[] = {10000, 15000, 10000};
  for (uint16_t first : firstProbes) {
    SCOPED_TRACE(first);
    EXPECT_EQ(test->range().GetFreeUDPPort(), PortRange::kNoFreePort);
    // Taking the probes also empties the record, so each pass sees those of its own call only.
    const std::vector<uint16_t> probed = busy.takeProbed();
    ASSERT_EQ(probed.size(), PortRange::kMaxCandidates);
    for (size_t i = 0; i < probed.size(); ++i) {
      // No wrap falls inside a call here: from 15000, the last probe, i = 4999, is 19999.
      ASSERT_EQ(probed[i], static_cast<uint16_t>(first + i)) << "probe " << i;
    }
  }
}

TEST(PortRangeTest, RangesOnOneStateShareTheCounter) {
  RecordingProbe free;
  auto test = makeTestRange(free.probe());
  std::unique_ptr<PortRange> second = test->another(free.probe());
  // 0 is the answer for the range that was first on the state, 1 for one that found it already
  // there.
  EXPECT_EQ(test->range().GetAttachResult(), 0);
  EXPECT_EQ(second->GetAttachResult(), 1);
  EXPECT_EQ(test->range().GetFreeUDPPort(), 10000);
  EXPECT_EQ(second->GetFreeUDPPort(), 10001);
  EXPECT_EQ(test->range().GetFreeUDPPort(), 10002);
}

TEST(PortRangeTest, ConcurrentCallersGetDistinctCandidates) {
  RecordingProbe free;
  auto test = makeTestRange(free.probe());
  PortRange& range = test->range();
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 250;
  std::vector<std::vector<uint16_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&range, &got, t] {
      // Each thread appends to a vector of its own, and the outer vector is sized before the
      // threads start, so the test adds no race to the one it is after.
      for (int i = 0; i < kCallsEach; ++i) got[t].push_back(range.GetFreeUDPPort());
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<uint16_t> all;
  for (const auto& ports : got) all.insert(ports.begin(), ports.end());
  // A set drops duplicates, so 1000 entries mean no port went out twice. With 10000 the lowest and
  // 10999 the highest, none was skipped either.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kCallsEach));
  EXPECT_EQ(*all.begin(), 10000);
  EXPECT_EQ(*all.rbegin(), 10000 + kThreads * kCallsEach - 1);
}

// Values another process left in the shared state: what the next three
// calls hand out, and what the state holds afterwards.
TEST(PortRangeTest, ValuesOutsideTheRangeAreBroughtBackBeforeUse) {
  // The values are mended one by one, not thrown away together. In {15000, 12000, 16000} the end
  // lies below the first port and becomes 20000, while 15000 and 16000 stay. In {65535, 20000,
  // 65535} the first port and the counter both go back to 10000.
  const struct {
    PortValues before;
    uint16_t handedOut[3];
    PortValues after;
  } cases[] = {
      {{5, 7, 5}, {10000, 10001, 10002}, {10000, 20000, 10003}},
      {{0, 0, 0}, {10000, 10001, 10002}, {10000, 20000, 10003}},
      {{10000, 20000, 5}, {10000, 10001, 10002}, {10000, 20000, 10003}},
      {{10000, 20000, 65535}, {10000, 10001, 10002}, {10000, 20000, 10003}},
      {{10000, 20000, 20000}, {10000, 10001, 10002}, {10000, 20000, 10003}},
      {{15000, 65535, 15000}, {15000, 15001, 15002}, {15000, 20000, 15003}},
      {{15000, 12000, 16000}, {16000, 16001, 16002}, {15000, 20000, 16003}},
      {{65535, 20000, 65535}, {10000, 10001, 10002}, {10000, 20000, 10003}},
      {{20000, 20000, 20000}, {10000, 10001, 10002}, {10000, 20000, 10003}},
      // A narrower range inside the bounds is kept, wrap included.
      {{12000, 12002, 12001}, {12001, 12000, 12001}, {12000, 12002, 12000}},
      {{19999, 20000, 19999}, {19999, 19999, 19999}, {19999, 20000, 19999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.before.first << " " << c.before.end << " " << c.before.next);
    RecordingProbe free;
    auto test = makeTestRange(free.probe());
    test->set(c.before);

    for (uint16_t expected : c.handedOut) EXPECT_EQ(test->range().GetFreeUDPPort(), expected);

    const PortValues after = test->get();
    EXPECT_EQ(after.first, c.after.first);
    EXPECT_EQ(after.end, c.after.end);
    EXPECT_EQ(after.next, c.after.next);
  }
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
