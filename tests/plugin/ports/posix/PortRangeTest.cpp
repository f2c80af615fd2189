#include "plugin/ports/PortRange.h"

#include "os/posix/NamedSharedBlock.h"
#include "plugin/ports/posix/PortBlock.h"
#include "plugin/ports/TestRange.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/posix/ForkedChild.h"
#include "support/posix/ShmNames.h"
#include "support/LogRecorder.h"
#include "support/posix/TamperedObject.h"

namespace Pelvane {
namespace Ortolan {
namespace {

std::string uniqueBlockName() { return testhost::uniqueShmName("OrtolanPortTest"); }

// The range on a block of its own; the values are written and read through a
// second attachment, as another process would.
class BlockRange final : public TestRange {
 public:
  explicit BlockRange(PortRange::PortProbe probe) : mName(uniqueBlockName()), mRange(mName, std::move(probe)) {
    EXPECT_EQ(mRange.GetAttachResult(), 0);
    EXPECT_EQ(mOther.open(mName, kPortBlockSize, &InitPortBlock), 1);
  }

  PortRange& range() override { return mRange; }
  std::unique_ptr<PortRange> another(PortRange::PortProbe probe) override {
    return std::make_unique<PortRange>(mName, std::move(probe));
  }
  void set(const PortValues& values) override {
    ASSERT_EQ(mOther.lock(os::NamedSharedBlock::kInfinite), 0);
    EXPECT_TRUE(WritePortBlock(mOther, {values.first, values.end, values.next}));
    mOther.unlock();
  }
  PortValues get() override {
    PortBlockValues values{0, 0, 0};
    EXPECT_EQ(mOther.lock(os::NamedSharedBlock::kInfinite), 0);
    EXPECT_TRUE(ReadPortBlock(mOther, &values));
    mOther.unlock();
    return {values.firstPort, values.endPort, values.nextPort};
  }

 private:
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

TEST(PortRangePosix, ConstructionAttachesToNothing) {
  const std::string name = uniqueBlockName();
  PortRange range(name);
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  EXPECT_LT(fd, 0) << "the block exists before its first use";
  if (fd >= 0) ::close(fd);
}

// Another account can hold the block's guard byte or its mutex as long as
// it likes. Each call then fails within about a second, with a record naming
// the block, and the calls after the holder went succeed.
enum class Holder { kGuard, kMutex };

class HeldBlockTest : public ::testing::TestWithParam<Holder> {};

TEST_P(HeldBlockTest, FailsTheCallInBoundedTimeAndRecoversWhenTheHolderGoes) {
  const std::string name = uniqueBlockName();
  const Holder holder = GetParam();
  RecordingProbe free;
  PortRange range(name, free.probe());
  if (holder == Holder::kMutex) {
    ASSERT_EQ(range.GetAttachResult(), 0);
  }
  testhost::ForkedChild child([&](testhost::ForkedChild::Child& self) {
    if (holder == Holder::kGuard) {
      if (!testhost::holdGuardByte(name, true)) self.fail();
    } else {
      static os::NamedSharedBlock block;
      if (block.open(name, kPortBlockSize, &InitPortBlock) != 1 || block.lock(0) != 0) {
        self.fail();
      }
    }
    self.readyAndWait();
  });
  ASSERT_TRUE(child.waitReady());
  LogRecorder log;
  // Bounded even when the call is not: the test fails instead of hanging.
  auto call = std::async(std::launch::async, [&] { return range.GetFreeUDPPort(); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the call still waits";
  EXPECT_EQ(call.get(), PortRange::kNoFreePort);
  EXPECT_TRUE(free.takeProbed().empty());
  const auto named = log.matching([&](const LogRecord& r) { return r.text.find(name) != std::string::npos; });
  EXPECT_EQ(named.size(), 1u);
  child.killAndReap();
  if (holder == Holder::kGuard) ::shm_unlink(name.c_str());
  EXPECT_EQ(range.GetFreeUDPPort(), 10000);
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldBlockTest, ::testing::Values(Holder::kGuard, Holder::kMutex),
                         [](const ::testing::TestParamInfo<Holder>& info) {
                           return std::string(info.param == Holder::kGuard ? "Guard" : "Mutex");
                         });

// Another account truncates, overwrites or replaces the block, over and over
// while this process draws from it, then once while another process holds
// its lock: nothing faults, that process still holds this one off (the call
// fails in bounded time, with the record), and once it has gone the counter
// goes on from what the block holds by then.
class TamperedBlockTest : public ::testing::TestWithParam<testhost::Tamper> {};

TEST_P(TamperedBlockTest, TamperingNeitherFaultsNorBreaksTheLock) {
  const std::string name = uniqueBlockName();
  const testhost::Tamper tamper = GetParam();
  RecordingProbe busy({}, true);
  PortRange range(name, busy.probe());
  ASSERT_EQ(range.GetAttachResult(), 0);
  std::thread tamperer([&] {
    for (int i = 0; i < 100; ++i) testhost::tamperWith(name, tamper);
  });
  EXPECT_EQ(range.GetFreeUDPPort(), PortRange::kNoFreePort);
  tamperer.join();
  EXPECT_EQ(busy.takeProbed().size(), PortRange::kMaxCandidates);

  // From here on a range that finds every port free, on a block in a known
  // state: the test's tampering restarted it or left it as it was.
  testhost::tamperWith(name, tamper);
  RecordingProbe free;
  PortRange drawing(name, free.probe());
  const int32_t joined = drawing.GetAttachResult();
  ASSERT_EQ(joined, tamper == testhost::Tamper::kReplace ? 0 : 1);
  const uint16_t first = drawing.GetFreeUDPPort();
  EXPECT_EQ(first, 10000) << "short or out-of-range values start the counter afresh";

  testhost::ForkedChild child([&](testhost::ForkedChild::Child& self) {
    static os::NamedSharedBlock block;
    if (block.open(name, kPortBlockSize, &InitPortBlock) != 1 || block.lock(0) != 0) self.fail();
    self.readyAndWait();
  });
  ASSERT_TRUE(child.waitReady());
  testhost::tamperWith(name, tamper);
  LogRecorder log;
  EXPECT_EQ(drawing.GetFreeUDPPort(), PortRange::kNoFreePort) << "the lock no longer excludes the other process";
  EXPECT_EQ(log.matching([&](const LogRecord& r) { return r.text.find(name) != std::string::npos; }).size(), 1u);
  EXPECT_TRUE(free.takeProbed() == std::vector<uint16_t>{10000});
  child.killAndReap();
  // Replaced, the name is another block; this process still draws from its own.
  EXPECT_EQ(drawing.GetFreeUDPPort(), tamper == testhost::Tamper::kReplace ? 10001 : 10000);
  ::shm_unlink(name.c_str());
}

INSTANTIATE_TEST_SUITE_P(Tampers, TamperedBlockTest, ::testing::ValuesIn(testhost::kEveryTamper),
                         testhost::tamperName);

}  // namespace

std::unique_ptr<TestRange> makeTestRange(PortRange::PortProbe probe) {
  return std::make_unique<BlockRange>(std::move(probe));
}

}  // namespace Ortolan
}  // namespace Pelvane
