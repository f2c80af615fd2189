// A receiver operation that runs out of memory reports it by its result:
// nothing thrown reaches the host, whose compiler may not even share our
// exceptions, and the receiver keeps what it had.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "plugin/LiveChannelManager.h"
#include "receiver/LiveReceiver.h"
#include "support/CountedMedia.h"
#include "support/FakeEntities.h"
#include "support/LogRecorder.h"
#include "support/TestHost.h"

// Allocation failures on demand, for this test executable: the allocation
// numbered tFailAt (counted on this thread since arming) throws.
namespace {
thread_local long tFailAt = -1;
thread_local long tAllocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (tFailAt >= 0 && tAllocations++ == tFailAt) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Not inlined: the compiler would take the free() for a mismatch.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace Pelvane {
namespace Ortolan {
namespace {

using namespace std::chrono_literals;

TEST(ReceiverOutOfMemoryTest, SetCallbackReportsItAndKeepsTheEarlierCallback) {
  LogRecorder log;
  testhost::FakeEntities entities;
  LiveChannelManager manager;
  testhost::RecordingCallback kept;
  testhost::RecordingCallback refused;
  LiveReceiver* receiver = manager.CreateIReceiver4Instance();
  ASSERT_NE(receiver, nullptr);
  ASSERT_EQ(receiver->setcallback(0, &kept), 0);

  tAllocations = 0;
  tFailAt = 0;
  int32_t result = 0;
  EXPECT_NO_THROW(result = receiver->setcallback(0, &refused));
  tFailAt = -1;
  EXPECT_EQ(result, iptv::kReceiverUnexpected);
  EXPECT_EQ(log.count("%s 出现未知错误 "), 1u);

  ASSERT_EQ(receiver->play("oomr-1", 0, 3, 0, 0), 0);
  IChannelDataArrived* sink = entities.sink("oomr1");
  ASSERT_NE(sink, nullptr);
  sink->ProgramArrived(testhost::profile({{0, 0}}));
  sink->FrameArrived(testhost::frame(0, true, 1));
  EXPECT_TRUE(kept.waitForCount(2));
  EXPECT_EQ(refused.deliveries().size(), 0u);
  manager.DestroyReceiver(receiver);
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
