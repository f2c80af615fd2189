#include "channel/IReceiver4Impl.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "channel/Deleters.h"
#include "platform/LogIds.h"
#include "support/CountedMedia.h"
#include "support/LogRecorder.h"
#include "support/TestHost.h"

namespace Pelvane {
namespace Ortolan {
namespace {

using testhost::Delivery;
using testhost::RecordingCallback;

const char kQ1[] = "%s 异步回调队列满,收到数据帧，清空队列的前一半。 program id %s request id %d ";
const char kQ2[] = "%s 异步回调队列满，发现Profile数据。 program id %s request id %d ";
const char kQ3[] = "%s 异步回调队列满,收到Profile，清空队列。 program id %s request id %d ";
const char kQ4[] = "当前用户的回调队列里面还有%d个帧没有回调,requestId:%d";
const char kS1[] = "%s 停止播放，等待异步回调线程退出。 program id %s request id %d ";
const char kD2[] = "%s 向vorlane 回调帧 pts=0x%I64x program id %s request id %d ";
const char kD3[] = "%s 向vorlane 回调frame的长度为 size:%d ";
const char kD4[] = "%s 向vorlane 回调frame 长度小于等于2 size:%d ";
const char kD5[] = "%s 出现未知异常。 program id %s request id %d ";
const char kD6[] = "%s 停止播放，异步回调线程退出。 program id %s request id %d ";

class DeliveryQueueTest : public ::testing::Test {
 protected:
  DeliveryQueueTest()
      : mCallback(new RecordingCallback()),
        mHandle(mCallback.get(), [](iptv::IReceiverCallback*) {}),
        mQueue(boost::make_shared<IReceiver4Impl>(mHandle, 77u, ProgramId("abcd", 1234))) {}

  ~DeliveryQueueTest() override {
    mQueue->Stop();
    mQueue.reset();
    mHandle.reset();
  }

  void pushFrame(int64_t pts, uint32_t size = 100) {
    boost::shared_ptr<iptv::IFrame> frame(testhost::frame(0, pts == 0, pts, size), IFrameDeleter());
    mQueue->FrameArrived(frame);
  }
  const void* pushProfile() {
    boost::shared_ptr<iptv::IProgram> profile(testhost::profile({{0, 0}}), IProgramDeleter());
    mQueue->ProgramArrived(profile);
    return profile.get();
  }
  std::vector<Delivery> startAndDrain(size_t expected) {
    mQueue->Start();
    EXPECT_TRUE(mCallback->waitForCount(expected));
    mQueue->Stop();
    return mCallback->deliveries();
  }

  LogRecorder mLog;
  std::unique_ptr<RecordingCallback> mCallback;
  boost::shared_ptr<iptv::IReceiverCallback> mHandle;
  boost::shared_ptr<IReceiver4Impl> mQueue;
};

TEST_F(DeliveryQueueTest, DeliversInOrderOnItsOwnThread) {
  mQueue->Start();
  const void* profile = pushProfile();
  for (int64_t pts = 0; pts < 25; ++pts) pushFrame(pts);
  ASSERT_TRUE(mCallback->waitForCount(26));
  const std::vector<Delivery> got = mCallback->deliveries();
  EXPECT_FALSE(got[0].isFrame);
  EXPECT_EQ(got[0].object, profile);
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].isFrame);
    EXPECT_EQ(got[i].pts, static_cast<int64_t>(i - 1));
    EXPECT_EQ(got[i].requestId, 77u);
    EXPECT_NE(got[i].thread, std::this_thread::get_id());
    EXPECT_EQ(got[i].thread, got[0].thread);
  }
  EXPECT_EQ(mLog.count(kQ4), 26u);
  EXPECT_EQ(mLog.count(kD3), 25u);
}

TEST_F(DeliveryQueueTest, FirstEntryReportsOneQueued) {
  pushFrame(0);
  const auto q4 = mLog.find(kQ4);
  ASSERT_TRUE(q4);
  EXPECT_EQ(q4->text, u8"当前用户的回调队列里面还有1个帧没有回调,requestId:77");
  EXPECT_EQ(q4->level, LogLevel::Debug);
  EXPECT_EQ(q4->category, kReceiverCategory);
}

TEST_F(DeliveryQueueTest, FullQueueDropsTheOldestHalfForAFrameKeepingTheProfile) {
  const void* profile = pushProfile();
  for (int64_t pts = 1; pts <= 1499; ++pts) pushFrame(pts);
  EXPECT_EQ(mLog.count(kQ1), 0u);
  pushFrame(5000);
  EXPECT_EQ(mLog.count(kQ1), 1u);
  EXPECT_EQ(mLog.count(kQ2), 1u);
  const std::vector<Delivery> got = startAndDrain(752);
  ASSERT_EQ(got.size(), 752u);
  EXPECT_FALSE(got[0].isFrame);
  EXPECT_EQ(got[0].object, profile);
  // The 750 newest of the old frames, then the new one.
  EXPECT_EQ(got[1].pts, 750);
  EXPECT_EQ(got[750].pts, 1499);
  EXPECT_EQ(got[751].pts, 5000);
}

TEST_F(DeliveryQueueTest, OnlyTheLaterOfTwoDroppedProfilesSurvives) {
  pushProfile();
  for (int64_t pts = 1; pts <= 10; ++pts) pushFrame(pts);
  const void* later = pushProfile();
  for (int64_t pts = 11; pts <= 1498; ++pts) pushFrame(pts);
  pushFrame(5000);
  EXPECT_EQ(mLog.count(kQ2), 2u);
  const std::vector<Delivery> got = startAndDrain(752);
  ASSERT_EQ(got.size(), 752u);
  EXPECT_EQ(got[0].object, later);
  EXPECT_EQ(got[1].pts, 749);
  EXPECT_EQ(got[751].pts, 5000);
}

TEST_F(DeliveryQueueTest, FullQueueEmptiesForAProfile) {
  for (int64_t pts = 1; pts <= 1500; ++pts) pushFrame(pts);
  const void* profile = pushProfile();
  EXPECT_EQ(mLog.count(kQ3), 1u);
  const auto q4 = mLog.withFormat(kQ4);
  EXPECT_EQ(q4.back().text, u8"当前用户的回调队列里面还有1个帧没有回调,requestId:77");
  const std::vector<Delivery> got = startAndDrain(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].object, profile);
}

TEST_F(DeliveryQueueTest, NothingIsQueuedAfterStop) {
  mQueue->Start();
  mQueue->Stop();
  mLog.clear();
  pushFrame(1);
  pushProfile();
  // Only the profile's own begin/end timing records remain.
  for (const LogRecord& record : mLog.records()) EXPECT_EQ(record.category, kTimingCategory);
  EXPECT_EQ(mLog.count(kQ4), 0u);
  EXPECT_EQ(mCallback->count(), 0u);
  EXPECT_EQ(testhost::aliveFrames().load(), 0);
}

TEST_F(DeliveryQueueTest, StopWhileWaitingEndsTheThreadAndASecondStopIsSilent) {
  mQueue->Start();
  ASSERT_TRUE(mLog.waitFor(kQ4, std::chrono::milliseconds(0)) == std::nullopt);
  mQueue->Stop();
  EXPECT_EQ(mLog.count(kS1), 1u);
  EXPECT_EQ(mLog.count(kD6), 1u);
  const auto d6 = mLog.find(kD6);
  EXPECT_EQ(d6->text, u8"Pelvane::Ortolan::IReceiver4Impl::DeliverThreadFunction "
                      u8"停止播放，异步回调线程退出。 program id abcd1234 request id 77 ");
  mQueue->Stop();
  EXPECT_EQ(mLog.count(kS1), 1u);
}

TEST_F(DeliveryQueueTest, StopDuringABatchFinishesTheCallAndDropsTheRest) {
  for (int64_t pts = 0; pts < 5; ++pts) pushFrame(pts);
  mCallback->hold();
  mQueue->Start();
  ASSERT_TRUE(mCallback->waitUntilHeld());
  std::thread stopper([&] { mQueue->Stop(); });
  ASSERT_TRUE(mLog.waitFor(kS1, std::chrono::seconds(10)));
  mCallback->release();
  stopper.join();
  EXPECT_EQ(mCallback->count(), 1u);
  EXPECT_EQ(mCallback->inProgress(), 0);
  EXPECT_EQ(mLog.count(kD6), 1u);
  EXPECT_EQ(testhost::aliveFrames().load(), 0);
}

TEST_F(DeliveryQueueTest, ThrowingCallbackLosesTheRestOfItsBatchOnly) {
  mCallback->throwAtPts(2);
  for (int64_t pts = 0; pts < 5; ++pts) pushFrame(pts);
  mQueue->Start();
  ASSERT_TRUE(mLog.waitFor(kD5, std::chrono::seconds(10)));
  pushFrame(100);
  ASSERT_TRUE(mCallback->waitForCount(4));
  mQueue->Stop();
  std::vector<int64_t> pts;
  for (const Delivery& d : mCallback->deliveries()) pts.push_back(d.pts);
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 2, 100}));
  EXPECT_EQ(mLog.count(kD5), 1u);
}

TEST_F(DeliveryQueueTest, ShortFramesAreReportedAndStillDelivered) {
  for (uint32_t size : {0u, 1u, 2u, 3u}) pushFrame(size + 1, size);
  const std::vector<Delivery> got = startAndDrain(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(mLog.count(kD3), 4u);
  const auto d4 = mLog.withFormat(kD4);
  ASSERT_EQ(d4.size(), 3u);
  EXPECT_EQ(d4[0].level, LogLevel::Error);
  EXPECT_EQ(d4[2].text, u8"Pelvane::Ortolan::IReceiver4Impl::DeliverThreadFunction "
                        u8"向vorlane 回调frame 长度小于等于2 size:2 ");
}

TEST_F(DeliveryQueueTest, TimeStampRecordEveryTwoThousandFrames) {
  mQueue->Start();
  for (int64_t pts = 1; pts <= 4001; ++pts) {
    pushFrame(0x100000000LL + pts);
    // Keep well below the queue limit so nothing is trimmed.
    if (pts % 1000 == 0) {
      ASSERT_TRUE(mCallback->waitForCount(static_cast<size_t>(pts)));
    }
  }
  ASSERT_TRUE(mCallback->waitForCount(4001));
  const auto d2 = mLog.withFormat(kD2);
  ASSERT_EQ(d2.size(), 2u);
  EXPECT_EQ(d2[0].text, u8"Pelvane::Ortolan::IReceiver4Impl::DeliverThreadFunction "
                        u8"向vorlane 回调帧 pts=0x1000007d1 program id abcd1234 request id 77 ");
  EXPECT_NE(d2[1].text.find("pts=0x100000fa1 "), std::string::npos);
}

TEST(DeliveryQueueCallbackGoneTest, DeliversNothingAndStopsNormally) {
  LogRecorder log;
  RecordingCallback callback;
  boost::shared_ptr<iptv::IReceiverCallback> handle(&callback, [](iptv::IReceiverCallback*) {});
  boost::shared_ptr<IReceiver4Impl> queue =
      boost::make_shared<IReceiver4Impl>(handle, 5u, ProgramId("wxyz", 1));
  handle.reset();
  queue->Start();
  boost::shared_ptr<iptv::IFrame> frame(testhost::frame(0, true, 1), IFrameDeleter());
  queue->FrameArrived(frame);
  frame.reset();
  // The thread takes the entry and drops it; bounded wait for that.
  for (int i = 0; i < 500 && testhost::aliveFrames().load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testhost::aliveFrames().load(), 0);
  queue->Stop();
  EXPECT_EQ(callback.count(), 0u);
  EXPECT_EQ(log.count(kD6), 1u);
  EXPECT_EQ(log.count(kD5), 0u);
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
