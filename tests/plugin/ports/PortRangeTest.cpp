#include "plugin/ports/PortRange.h"

#include "os/NamedSharedBlock.h"
#include "os/ProcessMutex.h"
#include "plugin/ports/PortBlock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Pelvane {
namespace Ortolan {
namespace {

std::string uniqueBlockName() {
  static std::atomic<int> counter{0};
  return "/OrtolanPortTest." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// Records every port it is asked about; ports in `busy` are refused.
class RecordingProbe {
 public:
  explicit RecordingProbe(std::set<uint16_t> busy = {}, bool allBusy = false)
      : mBusy(std::move(busy)), mAllBusy(allBusy) {}

  PortRange::PortProbe probe() {
    return [this](uint16_t port) {
      std::lock_guard<std::mutex> lock(mMutex);
      mProbed.push_back(port);
      return !mAllBusy && mBusy.count(port) == 0;
    };
  }

  std::vector<uint16_t> takeProbed() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<uint16_t> probed;
    probed.swap(mProbed);
    return probed;
  }

 private:
  const std::set<uint16_t> mBusy;
  const bool mAllBusy;
  std::mutex mMutex;
  std::vector<uint16_t> mProbed;  // guarded by mMutex
};

TEST(PortRangeTest, FreshRangeHandsOutFromFirstPortAndWrapsBeforeEnd) {
  RecordingProbe free;
  PortRange range(uniqueBlockName(), free.probe());
  ASSERT_EQ(range.GetAttachResult(), 0);
  ASSERT_TRUE(range.IsAvailable());

  for (uint32_t expected = 10000; expected < 20000; ++expected) {
    ASSERT_EQ(range.GetFreeUDPPort(), static_cast<uint16_t>(expected));
  }
  EXPECT_EQ(range.GetFreeUDPPort(), 10000);
  EXPECT_EQ(range.GetFreeUDPPort(), 10001);
}

TEST(PortRangeTest, BusyPortIsSkippedAndTheNextCallGoesOnAfterIt) {
  RecordingProbe probe({10000});
  PortRange range(uniqueBlockName(), probe.probe());

  EXPECT_EQ(range.GetFreeUDPPort(), 10001);
  EXPECT_EQ(probe.takeProbed(), (std::vector<uint16_t>{10000, 10001}));
  EXPECT_EQ(range.GetFreeUDPPort(), 10002);
  EXPECT_EQ(probe.takeProbed(), (std::vector<uint16_t>{10002}));
}

TEST(PortRangeTest, AllBusyGivesUpAfterFiveThousandProbesAndLeavesTheCounterThere) {
  RecordingProbe busy({}, true);
  PortRange range(uniqueBlockName(), busy.probe());

  // Each call goes on where the last gave up; two calls cover the whole range.
  const uint16_t firstProbes[] = {10000, 15000, 10000};
  for (uint16_t first : firstProbes) {
    SCOPED_TRACE(first);
    EXPECT_EQ(range.GetFreeUDPPort(), PortRange::kNoFreePort);
    const std::vector<uint16_t> probed = busy.takeProbed();
    ASSERT_EQ(probed.size(), PortRange::kMaxCandidates);
    for (size_t i = 0; i < probed.size(); ++i) {
      ASSERT_EQ(probed[i], static_cast<uint16_t>(first + i)) << "probe " << i;
    }
  }
}

TEST(PortRangeTest, AttachmentsOfOneBlockShareTheCounterUntilTheLastLeaves) {
  const std::string name = uniqueBlockName();
  RecordingProbe free;
  {
    PortRange first(name, free.probe());
    PortRange second(name, free.probe());
    EXPECT_EQ(first.GetAttachResult(), 0);
    EXPECT_EQ(second.GetAttachResult(), 1);
    EXPECT_EQ(first.GetFreeUDPPort(), 10000);
    EXPECT_EQ(second.GetFreeUDPPort(), 10001);
    EXPECT_EQ(first.GetFreeUDPPort(), 10002);
  }
  PortRange again(name, free.probe());
  EXPECT_EQ(again.GetAttachResult(), 0);
  EXPECT_EQ(again.GetFreeUDPPort(), 10000);
}

TEST(PortRangeTest, ConcurrentCallersGetDistinctCandidates) {
  RecordingProbe free;
  PortRange range(uniqueBlockName(), free.probe());
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 250;
  std::vector<std::vector<uint16_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&range, &got, t] {
      for (int i = 0; i < kCallsEach; ++i) got[t].push_back(range.GetFreeUDPPort());
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<uint16_t> all;
  for (const auto& ports : got) all.insert(ports.begin(), ports.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kCallsEach));
  EXPECT_EQ(*all.begin(), 10000);
  EXPECT_EQ(*all.rbegin(), 10000 + kThreads * kCallsEach - 1);
}

// Values another process of the account left in the block: what the next
// three calls hand out, and what the block holds afterwards.
TEST(PortRangeTest, ValuesOutsideTheRangeAreBroughtBackBeforeUse) {
  const struct {
    uint16_t first, end, next;
    uint16_t handedOut[3];
    uint16_t firstAfter, endAfter, nextAfter;
  } cases[] = {
      {5, 7, 5, {10000, 10001, 10002}, 10000, 20000, 10003},
      {0, 0, 0, {10000, 10001, 10002}, 10000, 20000, 10003},
      {10000, 20000, 5, {10000, 10001, 10002}, 10000, 20000, 10003},
      {10000, 20000, 65535, {10000, 10001, 10002}, 10000, 20000, 10003},
      {10000, 20000, 20000, {10000, 10001, 10002}, 10000, 20000, 10003},
      {15000, 65535, 15000, {15000, 15001, 15002}, 15000, 20000, 15003},
      {15000, 12000, 16000, {16000, 16001, 16002}, 15000, 20000, 16003},
      {65535, 20000, 65535, {10000, 10001, 10002}, 10000, 20000, 10003},
      {20000, 20000, 20000, {10000, 10001, 10002}, 10000, 20000, 10003},
      // A narrower range inside the bounds is kept, wrap included.
      {12000, 12002, 12001, {12001, 12000, 12001}, 12000, 12002, 12000},
      {19999, 20000, 19999, {19999, 19999, 19999}, 19999, 20000, 19999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " " << c.end << " " << c.next);
    const std::string name = uniqueBlockName();
    RecordingProbe free;
    PortRange range(name, free.probe());
    os::NamedSharedBlock other;
    ASSERT_EQ(other.open(name, sizeof(PortBlock), &InitPortBlock), 1);
    auto* block = static_cast<PortBlock*>(other.data());
    ASSERT_EQ(block->mutex.lock(os::ProcessMutex::kInfinite), 0);
    block->gFirstPort = c.first;
    block->gEndPort = c.end;
    block->gNextPort = c.next;
    block->mutex.unlock();

    for (uint16_t expected : c.handedOut) EXPECT_EQ(range.GetFreeUDPPort(), expected);

    ASSERT_EQ(block->mutex.lock(os::ProcessMutex::kInfinite), 0);
    EXPECT_EQ(block->gFirstPort, c.firstAfter);
    EXPECT_EQ(block->gEndPort, c.endAfter);
    EXPECT_EQ(block->gNextPort, c.nextAfter);
    block->mutex.unlock();
  }
}

TEST(PortRangeTest, UnavailableBlockFindsNoPortWithoutProbing) {
  RecordingProbe free;
  PortRange range("no-leading-slash", free.probe());
  EXPECT_EQ(range.GetAttachResult(), -1);
  EXPECT_FALSE(range.IsAvailable());
  EXPECT_EQ(range.GetFreeUDPPort(), PortRange::kNoFreePort);
  EXPECT_TRUE(free.takeProbed().empty());
}

TEST(PortRangeTest, DefaultProbeReturnsAPortOfTheRange) {
  PortRange range(uniqueBlockName());
  ASSERT_TRUE(range.IsAvailable());
  const uint16_t port = range.GetFreeUDPPort();
  EXPECT_GE(port, 10000);
  EXPECT_LT(port, 20000);
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
