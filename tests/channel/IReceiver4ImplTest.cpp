#include "channel/IReceiver4Impl.h"

#include "channel/DeliverySettings.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>
#include <stdexcept>
#include <string>

#include "channel/Deleters.h"
#include "platform/LogIds.h"
#include "support/CountedMedia.h"
#include "support/LogRecorder.h"
#include "support/TestHost.h"
#include "support/ReceiverRecords.h"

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
const char kD4[] = "%s 向vorlane 回调frame 长度小于等于2 size:%d ";
const char kD5[] = "%s 出现未知异常。 program id %s request id %d ";
const char kD6[] = "%s 停止播放，异步回调线程退出。 program id %s request id %d ";

const uint32_t kAudio = 1;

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

  void pushFrame(int64_t pts, uint32_t size = 100, uint32_t stream = 0, bool key = false) {
    boost::shared_ptr<iptv::IFrame> frame(testhost::frame(stream, key || pts == 0, pts, size),
                                          IFrameDeleter());
    mQueue->FrameArrived(frame);
  }
  // Frames of stream 1, which the profile makes audio: no key frames to
  // skip to after an overflow.
  void pushAudio(int64_t pts) { pushFrame(pts, 100, kAudio); }
  // Video is stream 0, audio stream 1.
  const void* pushProfile() {
    boost::shared_ptr<iptv::IProgram> profile(testhost::profile({{0, 0}, {1, kAudio}}),
                                              IProgramDeleter());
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
  EXPECT_EQ(mLog.count(test::kDeliveredLength), 25u);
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
  for (int64_t pts = 1; pts <= 1499; ++pts) pushAudio(pts);
  EXPECT_EQ(mLog.count(kQ1), 0u);
  pushAudio(5000);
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
  for (int64_t pts = 1; pts <= 10; ++pts) pushAudio(pts);
  const void* later = pushProfile();
  for (int64_t pts = 11; pts <= 1498; ++pts) pushAudio(pts);
  pushAudio(5000);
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
  EXPECT_EQ(mLog.count(test::kDeliveredLength), 4u);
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

const char kSkip[] =
    "%s 异步回调队列丢帧后，跳过%d个视频帧，视频从下一个关键帧开始回调。 program id %s request id %d ";
const char kBytes[] =
    "%s 异步回调队列里的帧超过%d MB,收到数据帧，清空队列的前一半。 program id %s request id %d ";

std::vector<int64_t> ptsOf(const std::vector<Delivery>& got, uint32_t stream) {
  std::vector<int64_t> pts;
  for (const Delivery& d : got) {
    if (d.isFrame && d.streamNum == stream) pts.push_back(d.pts);
  }
  return pts;
}

TEST_F(DeliveryQueueTest, AfterAnOverflowVideoResumesAtTheKeyFrameLeftInTheQueue) {
  pushProfile();
  // 1499 frames: odd pts video, even pts audio, one video key frame at 1001.
  for (int64_t pts = 1; pts <= 1499; ++pts) {
    pushFrame(pts, 100, pts % 2 == 1 ? 0 : kAudio, pts == 1001);
  }
  pushFrame(5001);  // the overflow: video, not a key frame, after the key frame
  const auto skip = mLog.find(kSkip);
  ASSERT_TRUE(skip);
  // 750..1000 hold the video frames 751, 753, ..., 999.
  EXPECT_NE(skip->text.find(u8"跳过125个视频帧"), std::string::npos) << skip->text;
  mQueue->Start();
  ASSERT_TRUE(mCallback->waitForCount(1 + 375 + 250 + 1));
  mQueue->Stop();
  const std::vector<Delivery> got = mCallback->deliveries();
  const std::vector<int64_t> video = ptsOf(got, 0);
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video.front(), 1001);
  EXPECT_EQ(video.back(), 5001);
  // Audio goes on across the hole: 750 to 1498.
  const std::vector<int64_t> audio = ptsOf(got, kAudio);
  ASSERT_EQ(audio.size(), 375u);
  EXPECT_EQ(audio.front(), 750);
}

TEST_F(DeliveryQueueTest, AfterAnOverflowWithoutAKeyFrameIncomingVideoWaitsForOne) {
  pushProfile();
  for (int64_t pts = 1; pts <= 1499; ++pts) pushFrame(pts, 100, pts % 2 == 1 ? 0 : kAudio);
  pushFrame(5001);             // overflow; video without a key frame: skipped
  pushAudio(5002);             // audio goes on
  pushFrame(5003);             // still no key frame: skipped
  pushFrame(5005, 100, 0, true);  // the key frame
  pushFrame(5007);             // and what follows it
  mQueue->Start();
  ASSERT_TRUE(mCallback->waitForCount(1 + 375 + 1 + 2));
  mQueue->Stop();
  const std::vector<Delivery> got = mCallback->deliveries();
  EXPECT_EQ(ptsOf(got, 0), (std::vector<int64_t>{5005, 5007}));
  EXPECT_EQ(ptsOf(got, kAudio).back(), 5002);
}

TEST_F(DeliveryQueueTest, AfterAProfileEmptiedTheQueueVideoWaitsForAKeyFrame) {
  pushProfile();
  for (int64_t pts = 1; pts <= 1499; ++pts) pushAudio(pts);
  const void* profile = pushProfile();  // the overflow empties the queue
  pushFrame(7001);
  pushFrame(7003, 100, 0, true);
  pushFrame(7005);
  const std::vector<Delivery> got = startAndDrain(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].object, profile);
  EXPECT_EQ(ptsOf(got, 0), (std::vector<int64_t>{7003, 7005}));
}

TEST_F(DeliveryQueueTest, QueuedFrameDataOverTheByteBoundDropsTheOldestHalf) {
  const uint32_t kFrame = 400 * 1024;
  const void* profile = pushProfile();
  // 81 frames stay under 32 MiB; the 82nd would pass it.
  for (int64_t pts = 1; pts <= 81; ++pts) pushFrame(pts, kFrame, kAudio);
  EXPECT_EQ(mLog.count(kBytes), 0u);
  pushFrame(82, kFrame, kAudio);
  EXPECT_EQ(mLog.count(kBytes), 1u);
  EXPECT_EQ(mLog.count(kQ1), 0u);
  EXPECT_EQ(mLog.count(kQ2), 1u);
  const std::vector<Delivery> got = startAndDrain(43);
  ASSERT_EQ(got.size(), 43u);
  EXPECT_EQ(got[0].object, profile);
  // Profile and 40 frames went; 41..81 stay, then the new one.
  EXPECT_EQ(got[1].pts, 41);
  EXPECT_EQ(got[42].pts, 82);
}

TEST_F(DeliveryQueueTest, FramesNeverPinMoreThanTheByteBound) {
  const uint32_t kFrame = 3 * 1024 * 1024;
  pushProfile();
  for (int64_t pts = 1; pts <= 200; ++pts) pushFrame(pts, kFrame, kAudio);
  uint64_t most = 0;
  for (const LogRecord& record : mLog.withFormat(kQ4)) {
    const size_t at = record.text.find(u8"还有") + std::string(u8"还有").size();
    most = std::max<uint64_t>(most, std::stoull(record.text.substr(at)));
  }
  // The profile and at most 10 frames of 3 MiB.
  EXPECT_LE(most, 11u);
  EXPECT_GT(mLog.count(kBytes), 0u);
}

// A callback that throws what it is given at one frame.
class ThrowingCallback : public iptv::IReceiverCallback {
 public:
  explicit ThrowingCallback(std::function<void()> thrower) : mThrower(std::move(thrower)) {}
  int32_t notifyProgram(iptv::IProgram*, uint32_t) override { return 0; }
  int32_t notifyFrame(iptv::IFrame* frame, uint32_t) override {
    mDelivered.push_back(frame->GetPts());
    if (frame->GetPts() == 2) mThrower();
    return 0;
  }
  std::vector<int64_t> mDelivered;  // delivery thread only until Stop
 private:
  std::function<void()> mThrower;
};

class HostExceptionTest : public ::testing::TestWithParam<std::function<void()>> {};

TEST_P(HostExceptionTest, IsRecordedAndDeliveryGoesOn) {
  LogRecorder log;
  ThrowingCallback callback(GetParam());
  boost::shared_ptr<iptv::IReceiverCallback> handle(&callback, [](iptv::IReceiverCallback*) {});
  boost::shared_ptr<IReceiver4Impl> queue =
      boost::make_shared<IReceiver4Impl>(handle, 5u, ProgramId("wxyz", 1));
  queue->Start();
  for (int64_t pts = 1; pts <= 3; ++pts) {
    boost::shared_ptr<iptv::IFrame> frame(testhost::frame(0, pts == 1, pts), IFrameDeleter());
    queue->FrameArrived(frame);
  }
  ASSERT_TRUE(log.waitFor(kD5, std::chrono::seconds(10)));
  // A size of its own tells its delivery apart: frame 3 may or may not have
  // been in the failed batch.
  boost::shared_ptr<iptv::IFrame> later(testhost::frame(0, false, 100, 777), IFrameDeleter());
  queue->FrameArrived(later);
  // Still delivering: the frame after the failure arrives.
  EXPECT_TRUE(log.waitFor(
      [](const LogRecord& r) {
        return r.format == test::kDeliveredLength && r.text.find("size:777 ") != std::string::npos;
      },
      std::chrono::seconds(10)));
  queue->Stop();
  ASSERT_GE(callback.mDelivered.size(), 3u);
  EXPECT_EQ(callback.mDelivered.back(), 100);
  EXPECT_EQ(log.count(kD5), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Thrown, HostExceptionTest,
    ::testing::Values([] { throw std::runtime_error("host failed"); },
                      [] { throw boost::thread_interrupted(); }, [] { throw 42; }));

TEST(DeliveryQueueCallbackGoneTest, DeliversNothingAndStopsNormally) {
  LogRecorder log;
  RecordingCallback callback;
  boost::shared_ptr<iptv::IReceiverCallback> handle(&callback, [](iptv::IReceiverCallback*) {});
  boost::shared_ptr<IReceiver4Impl> queue =
      boost::make_shared<IReceiver4Impl>(handle, 5u, ProgramId("wxyz", 1));
  handle.reset();
  queue->Start();
  for (int64_t pts = 1; pts <= 30; ++pts) {
    boost::shared_ptr<iptv::IFrame> frame(testhost::frame(0, true, pts), IFrameDeleter());
    queue->FrameArrived(frame);
  }
  // The thread takes the entries without delivering them; the shares of at
  // most one batch wait in the ring for the next pushes, the rest are gone.
  // Bounded wait for that.
  for (int i = 0; i < 500 && testhost::aliveFrames().load() > static_cast<int>(DequeRing::kMaxParked); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(testhost::aliveFrames().load(), static_cast<int>(DequeRing::kMaxParked));
  queue->Stop();
  EXPECT_EQ(testhost::aliveFrames().load(), 0);
  EXPECT_EQ(callback.count(), 0u);
  EXPECT_EQ(log.count(kD6), 1u);
  EXPECT_EQ(log.count(kD5), 0u);
}

// A thread woken for frame after frame in quick succession looks for the
// next push a moment before it sleeps; a frame pushed before, during or
// after that look (the gaps below straddle its length) must still be
// delivered: the look gives up the lock and must not lose a wake-up.
TEST_F(DeliveryQueueTest, FrameAfterAQuickRunIsDeliveredWhateverTheGap) {
  mQueue->Start();
  int64_t pts = 0;
  for (const auto gap : {std::chrono::microseconds(0), std::chrono::microseconds(20), std::chrono::microseconds(45),
                         std::chrono::microseconds(55), std::chrono::microseconds(150), std::chrono::microseconds(5000)}) {
    // Each frame once the one before has been delivered: short sleeps in a row.
    for (int i = 0; i < 20; ++i) {
      pushFrame(pts++);
      ASSERT_TRUE(mCallback->waitForCount(static_cast<size_t>(pts), std::chrono::seconds(5)));
    }
    const auto until = std::chrono::steady_clock::now() + gap;
    while (std::chrono::steady_clock::now() < until) {
    }
    pushFrame(pts++);
    ASSERT_TRUE(mCallback->waitForCount(static_cast<size_t>(pts), std::chrono::seconds(5)))
        << "gap " << gap.count() << " us";
  }
}

// With a batching interval the thread delivers the first item at once, and
// what arrives within the interval only at its end, together.
TEST_F(DeliveryQueueTest, BatchingIntervalHoldsLaterItemsUntilItEnds) {
  mQueue->SetDeliveryBatchMs(1000);
  mQueue->Start();
  pushFrame(0);
  ASSERT_TRUE(mCallback->waitForCount(1));
  for (int64_t pts = 1; pts <= 12; ++pts) pushFrame(pts);
  // Far inside the interval: nothing more may have been delivered.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(mCallback->count(), 1u);
  ASSERT_TRUE(mCallback->waitForCount(13));
  const std::vector<Delivery> got = mCallback->deliveries();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].pts, static_cast<int64_t>(i));
}

// A profile delivered on its own does not start the interval: the frames
// that a joining receiver gets a moment after it come at once; only then
// does pacing begin.
TEST_F(DeliveryQueueTest, BatchingIntervalBeginsWithTheFirstFrame) {
  mQueue->SetDeliveryBatchMs(DeliverySettings::kMaxBatchMs);
  mQueue->Start();
  pushProfile();
  ASSERT_TRUE(mCallback->waitForCount(1));
  pushFrame(0);
  ASSERT_TRUE(mCallback->waitForCount(2, std::chrono::milliseconds(3000)));
  pushFrame(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(mCallback->count(), 2u);
}

// Stop does not wait for a pacing thread's interval to end.
TEST_F(DeliveryQueueTest, StopEndsAThreadSleepingOutItsInterval) {
  mQueue->SetDeliveryBatchMs(DeliverySettings::kMaxBatchMs);
  mQueue->Start();
  pushFrame(0);
  ASSERT_TRUE(mCallback->waitForCount(1));
  pushFrame(1);
  std::future<void> stopped = std::async(std::launch::async, [this] { mQueue->Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  stopped.wait();
  EXPECT_EQ(mCallback->count(), 1u);
  EXPECT_EQ(mLog.count(kD6), 1u);
}

// A callback that needs more stack than a small thread would have (a
// decoder's or muxer's tables): it runs to its end on the delivery thread.
class DeepStackCallback : public iptv::IReceiverCallback {
 public:
  int32_t notifyProgram(iptv::IProgram*, uint32_t) override { return 0; }
  int32_t notifyFrame(iptv::IFrame*, uint32_t) override {
    mSum = useStack();
    mDone = true;
    return 0;
  }
  std::atomic<bool> mDone{false};
  std::atomic<int> mSum{0};

 private:
  // 512 KiB, every page touched: twice the 256 KiB delivery threads once
  // had.
  __attribute__((noinline)) static int useStack() {
    volatile char buffer[512 * 1024];
    for (size_t i = 0; i < sizeof buffer; i += 4096) buffer[i] = static_cast<char>(i >> 12);
    int sum = 0;
    for (size_t i = 0; i < sizeof buffer; i += 4096) sum += buffer[i];
    return sum;
  }
};

TEST(DeliveryStackTest, ACallbackMayUseHalfAMebibyteOfStack) {
#if defined(__SANITIZE_THREAD__)
  // Measured: the thread sanitizer's own state and frames take some 800 KiB
  // of a thread's stack, so this callback would need 1.5 MiB there.
  GTEST_SKIP() << "the thread sanitizer takes most of a 1 MiB stack";
#endif
  DeepStackCallback callback;
  boost::shared_ptr<iptv::IReceiverCallback> handle(&callback, [](iptv::IReceiverCallback*) {});
  boost::shared_ptr<IReceiver4Impl> queue = boost::make_shared<IReceiver4Impl>(handle, 9u, ProgramId("deep", 1));
  queue->Start();
  boost::shared_ptr<iptv::IFrame> frame(testhost::frame(0, true, 1), IFrameDeleter());
  queue->FrameArrived(frame);
  for (int i = 0; i < 1000 && !callback.mDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  queue->Stop();
  EXPECT_TRUE(callback.mDone);
  EXPECT_NE(callback.mSum.load(), 0);
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
