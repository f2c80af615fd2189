#include "channel/LiveChannel.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "channel/Deleters.h"
#include "platform/LogIds.h"
#include "support/CountedMedia.h"
#include "support/FakeEntities.h"
#include "support/LogRecorder.h"
#include "support/TestHost.h"

namespace Pelvane {
namespace Ortolan {
namespace {

using testhost::Delivery;
using testhost::RecordingCallback;

const char kR3[] = "%s 启动频道失败。program id %s ";
const char kR4[] = "%s 停止频道成功。program id %s ";
const char kR5[] = "%s profile为空，暂时无法向新用户发送profile。program id %s request id %d ";
const char kR6[] = "%s 准备向新用户发送profile。program id %s request id %d ";
const char kR8[] = "%s 收到profile无效。program id %s ";
const char kR9[] = "%s 收到profile无效,没有找到视频流号。program id %s ";
const char kR10[] = "%s 向旧用户发送profile。program id %s request id %d ";
const char kR11[] = "%s 收到回调frame的长度为 size:%d";
const char kR12[] = "%s 收到回调frame长度小于等于2 size:%d ";
const char kR13[] = "%s 在收到profile之前收到帧 pts=0x%I64x program id %s";
const char kR14[] = "%s 收到帧 pts=0x%I64x program id %s";
const char kR15[] = "%s 新用户发送profile。program id %s request id %d ";
const char kR16[] = "%s 新用户从关键帧开始发送。program id %s request id %d ";
const char kOverflow[] =
    "%s 帧缓存超过上限(%u帧或%u字节)，清空缓存，从下一个视频关键帧重新缓存。program id %s";

// A receiver's queue with its recording host callback.
struct TestReceiver {
  explicit TestReceiver(uint32_t requestId)
      : handle(&callback, [](iptv::IReceiverCallback*) {}),
        queue(boost::make_shared<IReceiver4Impl>(handle, requestId, ProgramId("abcd", 1))) {
    queue->Start();
  }
  ~TestReceiver() { queue->Stop(); }

  // Frames delivered as their pts, a profile as -1; waits for n deliveries.
  std::vector<int64_t> flow(size_t n) {
    EXPECT_TRUE(callback.waitForCount(n)) << "got " << callback.count() << " of " << n;
    std::vector<int64_t> out;
    for (const Delivery& d : callback.deliveries()) out.push_back(d.isFrame ? d.pts : -1);
    return out;
  }

  RecordingCallback callback;
  boost::shared_ptr<iptv::IReceiverCallback> handle;
  boost::shared_ptr<IReceiver4Impl> queue;
};

class LiveChannelTest : public ::testing::Test {
 protected:
  LiveChannelTest()
      : mChannel(boost::make_shared<LiveChannel>(ProgramId("abcd", 1), "10.1.2.3", 7u, "http://p")) {}
  ~LiveChannelTest() override {
    mChannel.reset();
    EXPECT_EQ(testhost::aliveFrames().load(), 0);
    EXPECT_EQ(testhost::aliveProfiles().load(), 0);
  }

  void video(int64_t pts, bool key) { mChannel->FrameArrived(testhost::frame(0, key, pts)); }
  void audio(int64_t pts) { mChannel->FrameArrived(testhost::frame(1, true, pts)); }
  void validProfile() { mChannel->ProgramArrived(testhost::profile({{1, 1}, {0, 0}})); }

  LogRecorder mLog;
  testhost::FakeEntities mEntities;
  boost::shared_ptr<LiveChannel> mChannel;
};

TEST_F(LiveChannelTest, FramesBeforeAnyProfileAreReleasedWithARecord) {
  TestReceiver r(1);
  mChannel->AddReceiver(r.queue);
  EXPECT_EQ(mLog.count(kR5), 1u);
  video(0x123456789, true);
  audio(2);
  EXPECT_EQ(testhost::aliveFrames().load(), 0);
  const auto r13 = mLog.withFormat(kR13);
  ASSERT_EQ(r13.size(), 2u);
  EXPECT_EQ(r13[0].text, u8"Pelvane::Ortolan::LiveChannel::FrameArrived "
                         u8"在收到profile之前收到帧 pts=0x123456789 program id abcd1");
  EXPECT_EQ(r13[0].level, LogLevel::Error);
  EXPECT_EQ(r.callback.count(), 0u);
}

TEST_F(LiveChannelTest, GateOpensAtTheFirstVideoKeyFrameAndNeverCloses) {
  TestReceiver early(1);
  mChannel->AddReceiver(early.queue);
  validProfile();
  audio(1);         // other stream: released
  video(2, false);  // video without the key flag: released
  EXPECT_EQ(testhost::aliveFrames().load(), 0);
  EXPECT_EQ(mLog.count(kR13), 0u);
  video(3, true);  // admitted: the early receiver is served now
  EXPECT_EQ(mLog.count(kR15), 1u);
  audio(4);
  video(5, false);
  // A later profile neither closes the gate nor resets anything.
  mChannel->ProgramArrived(testhost::profile({{3, 4}}));
  video(6, false);
  EXPECT_EQ(early.flow(6), (std::vector<int64_t>{-1, 3, 4, 5, -1, 6}));
}

TEST_F(LiveChannelTest, CacheKeepsThreeKeyFrameGroupsForALateJoiner) {
  validProfile();
  video(10, true);
  audio(11);
  video(12, false);
  video(20, true);
  audio(21);
  video(30, true);
  video(31, false);
  video(40, true);  // fourth key frame: the first group, audio included, goes
  TestReceiver late(2);
  mChannel->AddReceiver(late.queue);
  EXPECT_EQ(mLog.count(kR6), 1u);
  EXPECT_EQ(mLog.count(kR16), 1u);
  video(41, false);
  EXPECT_EQ(late.flow(7), (std::vector<int64_t>{-1, 20, 21, 30, 31, 40, 41}));
}

TEST_F(LiveChannelTest, ReceiverJoiningWhileWaitingForAKeyFrameGetsTheProfileFirst) {
  validProfile();
  video(1, false);
  TestReceiver r(3);
  mChannel->AddReceiver(r.queue);
  EXPECT_EQ(mLog.count(kR6), 1u);
  video(2, true);
  EXPECT_EQ(mLog.count(kR15), 0u);
  EXPECT_EQ(r.flow(2), (std::vector<int64_t>{-1, 2}));
}

TEST_F(LiveChannelTest, AddingAReceiverTwiceKeepsOneEntryAndServesItAgain) {
  validProfile();
  video(1, true);
  TestReceiver r(4);
  mChannel->AddReceiver(r.queue);
  mChannel->AddReceiver(r.queue);
  EXPECT_EQ(mChannel->GetReceiverCount(), 1u);
  video(2, false);
  EXPECT_EQ(r.flow(5), (std::vector<int64_t>{-1, 1, -1, 1, 2}));

  TestReceiver stranger(5);
  mChannel->RemoveReceiver(stranger.queue);
  EXPECT_EQ(mChannel->GetReceiverCount(), 1u);
  mChannel->RemoveReceiver(r.queue);
  EXPECT_EQ(mChannel->GetReceiverCount(), 0u);
}

TEST_F(LiveChannelTest, NewProfilesReachOnlyOldReceivers) {
  validProfile();
  TestReceiver old(6);
  mChannel->AddReceiver(old.queue);  // served at once: old
  TestReceiver pending(7);
  // Make a receiver that stays new: it joins a channel without a profile.
  boost::shared_ptr<LiveChannel> other =
      boost::make_shared<LiveChannel>(ProgramId("wxyz", 2), "", 0u, "");
  other->AddReceiver(pending.queue);
  mChannel->ProgramArrived(testhost::profile({{0, 0}}));
  EXPECT_EQ(mLog.count(kR10), 1u);
  EXPECT_EQ(old.flow(2), (std::vector<int64_t>{-1, -1}));
  EXPECT_EQ(pending.callback.count(), 0u);
}

TEST_F(LiveChannelTest, InvalidProfilesLeaveTheChannelAsItWas) {
  mChannel->ProgramArrived(new testhost::CountedProfile({{0, 0}}, /*withList=*/false));
  EXPECT_EQ(mLog.count(kR8), 1u);
  mChannel->ProgramArrived(testhost::profile({{1, 0}, {1, 1}}));
  EXPECT_EQ(mLog.count(kR9), 1u);
  EXPECT_EQ(testhost::aliveProfiles().load(), 0);
  // Still no profile: frames are refused as before any profile.
  video(1, true);
  EXPECT_EQ(mLog.count(kR13), 1u);

  // A valid one, then an invalid one: the valid profile and its stream stay.
  mChannel->ProgramArrived(testhost::profile({{1, 1}, {3, 5}, {0, 0}}));
  mChannel->ProgramArrived(testhost::profile({{1, 0}}));
  EXPECT_EQ(testhost::aliveProfiles().load(), 1);
  EXPECT_EQ(mChannel->GetVideoStreamNum(), 5);
  mChannel->FrameArrived(testhost::frame(0, true, 2));  // stream 0 is no longer video
  mChannel->FrameArrived(testhost::frame(5, true, 3));
  TestReceiver r(8);
  mChannel->AddReceiver(r.queue);
  EXPECT_EQ(r.flow(2), (std::vector<int64_t>{-1, 3}));
}

TEST_F(LiveChannelTest, ShortFramesAreReportedAndPassedOn) {
  validProfile();
  TestReceiver r(9);
  mChannel->AddReceiver(r.queue);
  for (uint32_t size : {5u, 2u, 1u, 0u}) mChannel->FrameArrived(testhost::frame(0, true, size, size));
  EXPECT_EQ(mLog.count(kR11), 4u);
  const auto r12 = mLog.withFormat(kR12);
  ASSERT_EQ(r12.size(), 3u);
  EXPECT_EQ(r12[0].text,
            u8"Pelvane::Ortolan::LiveChannel::FrameArrived 收到回调frame长度小于等于2 size:2 ");
  EXPECT_EQ(r12[0].category, kReceiverCategory);
  EXPECT_EQ(r.flow(5).size(), 5u);
}

TEST_F(LiveChannelTest, FrameRecordEveryFiveHundredFramesPastTheGate) {
  validProfile();
  video(0, false);  // before the gate: not counted
  for (int64_t pts = 1; pts <= 1001; ++pts) video(pts, pts == 1);
  const auto r14 = mLog.withFormat(kR14);
  ASSERT_EQ(r14.size(), 2u);
  EXPECT_EQ(r14[0].text,
            u8"Pelvane::Ortolan::LiveChannel::FrameArrived 收到帧 pts=0x1f5 program id abcd1");
  EXPECT_NE(r14[1].text.find("pts=0x3e9 "), std::string::npos);
}

TEST_F(LiveChannelTest, CacheBoundDropsEverythingAndRestartsAtTheNextKeyFrame) {
  validProfile();
  video(0, true);
  for (int64_t pts = 1; pts <= static_cast<int64_t>(FrameCache::kMaxFrames); ++pts) video(pts, false);
  EXPECT_EQ(mLog.count(kOverflow), 1u);
  EXPECT_EQ(testhost::aliveFrames().load(), 0);
  // Joining now would start mid-group: the receiver waits for a key frame.
  TestReceiver r(10);
  mChannel->AddReceiver(r.queue);
  video(20000, false);
  EXPECT_EQ(r.callback.count(), 0u);
  video(20001, true);
  video(20002, false);
  EXPECT_EQ(r.flow(3), (std::vector<int64_t>{-1, 20001, 20002}));
}

TEST_F(LiveChannelTest, DestructionStopsTheEntityAndWritesTheStopRecord) {
  mChannel.reset();
  EXPECT_EQ(mEntities.events(),
            (std::vector<std::string>{"create abcd1", "start abcd1", "stop abcd1", "destroy abcd1"}));
  EXPECT_EQ(mEntities.localIp("abcd1"), "10.1.2.3");
  const auto r4 = mLog.find(kR4);
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->text, u8"Pelvane::Ortolan::LiveChannel::Stop 停止频道成功。program id abcd1 ");
}

TEST(LiveChannelStartTest, AFailedStartIsRecordedAndTheChannelStays) {
  LogRecorder log;
  testhost::FakeEntities entities;
  entities.setStartResult(false);
  LiveChannel channel(ProgramId("abcd", 9), "", 0u, "");
  const auto r3 = log.find(kR3);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->level, LogLevel::Warning);
  EXPECT_EQ(r3->text, u8"Pelvane::Ortolan::LiveChannel::Start 启动频道失败。program id abcd9 ");
}

TEST(FrameCacheTest, ByteBoundDropsTheCacheAndWaitsForAKeyFrame) {
  FrameCache cache;
  cache.SetVideoStreamNum(0);
  auto add = [&](uint32_t stream, bool key, uint32_t size) {
    boost::shared_ptr<iptv::IFrame> f(testhost::frame(stream, key, 0, size), IFrameDeleter());
    return cache.AddFrame(f);
  };
  EXPECT_TRUE(add(0, true, 40u << 20));
  EXPECT_TRUE(add(1, true, 24u << 20));  // exactly 64 MiB: still inside
  EXPECT_EQ(cache.ByteCount(), FrameCache::kMaxBytes);
  EXPECT_FALSE(add(1, true, 1));
  EXPECT_EQ(cache.FrameCount(), 0u);
  EXPECT_EQ(cache.ByteCount(), 0u);
  EXPECT_TRUE(cache.AwaitingKeyFrame());
  EXPECT_TRUE(add(1, true, 10));  // audio key frames do not restart it
  EXPECT_EQ(cache.FrameCount(), 0u);
  EXPECT_TRUE(add(0, true, 10));
  EXPECT_FALSE(cache.AwaitingKeyFrame());
  EXPECT_EQ(cache.FrameCount(), 1u);
  EXPECT_EQ(cache.ByteCount(), 10u);
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
