#include "plugin/ports/PortRange.h"

#include "os/NamedSharedBlock.h"
#include "os/ProcessMutex.h"
#include "plugin/ports/PortBlock.h"
#include "plugin/ports/TestRange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

namespace Pelvane {
namespace Ortolan {
namespace {

std::string uniqueBlockName() {
  static std::atomic<int> counter{0};
  return "/OrtolanPortTest." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// The range on a block of its own; the values are written and read through a
// second attachment, as another process would.
class BlockRange final : public TestRange {
 public:
  explicit BlockRange(PortRange::PortProbe probe) : mName(uniqueBlockName()), mRange(mName, std::move(probe)) {
    EXPECT_EQ(mOther.open(mName, sizeof(PortBlock), &InitPortBlock), 1);
  }

  PortRange& range() override { return mRange; }
  std::unique_ptr<PortRange> another(PortRange::PortProbe probe) override {
    return std::make_unique<PortRange>(mName, std::move(probe));
  }
  void set(const PortValues& values) override {
    PortBlock* block = this->block();
    if (block == nullptr || block->mutex.lock(os::ProcessMutex::kInfinite) != 0) return;
    block->gFirstPort = values.first;
    block->gEndPort = values.end;
    block->gNextPort = values.next;
    block->mutex.unlock();
  }
  PortValues get() override {
    PortBlock* block = this->block();
    if (block == nullptr || block->mutex.lock(os::ProcessMutex::kInfinite) != 0) return {0, 0, 0};
    const PortValues values{block->gFirstPort, block->gEndPort, block->gNextPort};
    block->mutex.unlock();
    return values;
  }

 private:
  PortBlock* block() {
    auto* block = static_cast<PortBlock*>(mOther.data());
    EXPECT_NE(block, nullptr);
    return block;
  }

  const std::string mName;
  PortRange mRange;
  os::NamedSharedBlock mOther;
};

TEST(PortRangePosix, TheLastAttachmentToLeaveTakesTheCounterWithIt) {
  const std::string name = uniqueBlockName();
  RecordingProbe free;
  {
    PortRange first(name, free.probe());
    PortRange second(name, free.probe());
    EXPECT_EQ(first.GetFreeUDPPort(), 10000);
    EXPECT_EQ(second.GetFreeUDPPort(), 10001);
  }
  PortRange again(name, free.probe());
  EXPECT_EQ(again.GetAttachResult(), 0);
  EXPECT_EQ(again.GetFreeUDPPort(), 10000);
}

TEST(PortRangePosix, UnavailableBlockFindsNoPortWithoutProbing) {
  RecordingProbe free;
  PortRange range("no-leading-slash", free.probe());
  EXPECT_EQ(range.GetAttachResult(), -1);
  EXPECT_FALSE(range.IsAvailable());
  EXPECT_EQ(range.GetFreeUDPPort(), PortRange::kNoFreePort);
  EXPECT_TRUE(free.takeProbed().empty());
}

TEST(PortRangePosix, DefaultProbeReturnsAPortOfTheRange) {
  PortRange range(uniqueBlockName());
  ASSERT_TRUE(range.IsAvailable());
  const uint16_t port = range.GetFreeUDPPort();
  EXPECT_GE(port, 10000);
  EXPECT_LT(port, 20000);
}

}  // namespace

std::unique_ptr<TestRange> makeTestRange(PortRange::PortProbe probe) {
  return std::make_unique<BlockRange>(std::move(probe));
}

}  // namespace Ortolan
}  // namespace Pelvane
