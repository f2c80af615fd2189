/*
 * Feeds made-up profiles and frames to a LiveChannel and checks what reaches its receivers, the
 * log and the faked entity, then tests the FrameCache by itself. Data goes in on the test's own
 * thread through ProgramArrived and FrameArrived, while a TestReceiver's queue hands it to a
 * recording callback on a delivery thread. Tests therefore wait in flow(), which turns the
 * deliveries into a list of numbers whose order can be compared. Log records are looked up by
 * format string and then checked as finished text. The fixture counts live frames and profiles
 * once the channel is gone, so an object that is not released fails the test that lost it.
 */
#include "channel/LiveChannel.h"

#include "os/SystemInfo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <memory>
#include <new>

#include <boost/make_shared.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "channel/Deleters.h"
#include "platform/LogIds.h"
#include "support/CountedMedia.h"
#include "support/FakeEntities.h"
#include "support/LogRecorder.h"
#include "support/TestHost.h"

// Allocation failures on demand, for this test executable: the allocation
// numbered tFailAt (counted on this thread since arming) throws.
namespace {
// A negative value means disarmed. Being thread-local, it leaves allocations on the receivers'
// delivery threads alone.
thread_local long tFailAt = -1;
// Advances only while armed, because the test in operator new stops at tFailAt when that is
// negative.
thread_local long tAllocations = 0;
}  // namespace

// A request for zero bytes asks malloc for one, since malloc(0) may return null and operator new
// must not.
void* operator new(std::size_t size) {
  // The count is compared before it is raised. With tFailAt at 2, allocations 0 and 1 succeed, the
  // third throws and leaves the count at 3, and later ones succeed again, so the error handling
  // under test can itself allocate.
  if (tFailAt >= 0 && tAllocations++ == tFailAt) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Not inlined: the compiler would take the free() for a mismatch.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
// Sized deletes must end in free() too, because the memory came from malloc in the replaced
// operator new.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace Pelvane {
namespace Ortolan {
namespace {

using testhost::Delivery;
using testhost::RecordingCallback;

// The format strings are keys: count(), find() and withFormat() select records by them, so they
// must match the channel's own strings to the last character, trailing spaces included.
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

// A receiver's queue with its recording host callback.
struct TestReceiver {
  // The handle does not own the callback, hence the empty deleter: the callback is a member and
  // must not be deleted through the pointer. The queue is started here, so deliveries can come as
  // soon as a channel knows it.
  explicit TestReceiver(uint32_t requestId)
      : handle(&callback, [](iptv::IReceiverCallback*) {}),
        queue(boost::make_shared<IReceiver4Impl>(handle, requestId, ProgramId("abcd", 1))) {
    queue->Start();
  }
  // Stops the queue while the callback still exists; the members are destroyed only after this
  // body.
  ~TestReceiver() { queue->Stop(); }

  // Frames delivered as their pts, a profile as -1; waits for n deliveries.
  std::vector<int64_t> flow(size_t n) {
    // A timeout is reported as a failure but does not end the test, so the result may hold fewer
    // than n entries. It may also hold more, because whatever has arrived by now is returned.
    EXPECT_TRUE(callback.waitForCount(n)) << "got " << callback.count() << " of " << n;
    std::vector<int64_t> out;
    // The tests use time stamps from 0 upwards, so -1 cannot be mistaken for a frame.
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
  // The channel goes first, as its cache and current profile keep objects alive. Receivers are
  // locals of the test body and are gone by now, so a count other than zero means something was
  // not released.
  ~LiveChannelTest() override {
    mChannel.reset();
    EXPECT_EQ(testhost::aliveFrames().load(), 0);
    EXPECT_EQ(testhost::aliveProfiles().load(), 0);
  }

  void video(int64_t pts, bool key) { mChannel->FrameArrived(testhost::frame(0, key, pts)); }
  // The key flag is set on purpose: an audio frame must neither open the gate nor start a group,
  // even with the flag.
  void audio(int64_t pts) { mChannel->FrameArrived(testhost::frame(1, true, pts)); }
  // In each pair the first number is the kind of stream and the second its number. The tests
  // expect kinds 0 and 3 to count as video and kind 1 not to, so here stream 0 is the video.
  void validProfile() { mChannel->ProgramArrived(testhost::profile({{1, 1}, {0, 0}})); }

  // The order of these members matters: the log and the entities are built before the channel,
  // whose constructor already uses them, and outlive it to record its stop.
  LogRecorder mLog;
  testhost::FakeEntities mEntities;
  boost::shared_ptr<LiveChannel> mChannel;
};

TEST(LiveChannelRecordTest, AShortPidIsPrintedWithoutItsPaddingAndWithItsCid) {
  LogRecorder log;
  testhost::FakeEntities entities;
  { LiveChannel channel(ProgramId("hd", 1080), "10.1.2.3", 7u, "http://p"); }
  const auto started = log.withFormat("%s 启动频道成功。program id %s ");
  ASSERT_EQ(started.size(), 1u);
  // The space after the id makes sure that nothing, padding included, follows 1080.
  EXPECT_NE(started[0].text.find("program id hd1080 "), std::string::npos) << started[0].text;
}

TEST_F(LiveChannelTest, FramesBeforeAnyProfileAreReleasedWithARecord) {
  TestReceiver r(1);
  mChannel->AddReceiver(r.queue);
  EXPECT_EQ(mLog.count(kR5), 1u);
  // This time stamp needs more than 32 bits, so a record that cut it short would show in the text
  // below.
  video(0x123456789, true);
  audio(2);
  // No waiting is needed: a refused frame is released before FrameArrived returns.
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
  // The receiver joined before there was a profile, so it is still new and gets the profile
  // together with the first admitted frame.
  EXPECT_EQ(mLog.count(kR15), 1u);
  audio(4);
  video(5, false);
  // A later profile neither closes the gate nor resets anything.
  mChannel->ProgramArrived(testhost::profile({{3, 4}}));
  // The profile just before names stream 4 as the video, so stream 0 no longer counts as such. The
  // frame still passes, because an open gate does not look at the stream.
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
  // The cache now holds 20, 21, 30, 31 and 40. With the profile in front and the live frame 41
  // behind, the late joiner gets seven deliveries.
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
  // The profile went out on joining, so the first admitted frame must not bring it a second time.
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
  // Each AddReceiver sends the profile and the cached frame 1, which gives -1, 1 twice. Frame 2
  // comes once, because the list holds a single entry.
  EXPECT_EQ(r.flow(5), (std::vector<int64_t>{-1, 1, -1, 1, 2}));

  TestReceiver stranger(5);
  // Removing a queue that was never added changes nothing.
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
  // One profile came on joining, the other from ProgramArrived.
  EXPECT_EQ(old.flow(2), (std::vector<int64_t>{-1, -1}));
  EXPECT_EQ(pending.callback.count(), 0u);
}

TEST_F(LiveChannelTest, InvalidProfilesLeaveTheChannelAsItWas) {
  mChannel->ProgramArrived(new testhost::CountedProfile({{0, 0}}, /*withList=*/false));
  EXPECT_EQ(mLog.count(kR8), 1u);
  // Both streams are of kind 1, so there is a list but no video stream in it. That gives a
  // different record from the missing list above.
  mChannel->ProgramArrived(testhost::profile({{1, 0}, {1, 1}}));
  EXPECT_EQ(mLog.count(kR9), 1u);
  EXPECT_EQ(testhost::aliveProfiles().load(), 0);
  // Still no profile: frames are refused as before any profile.
  video(1, true);
  EXPECT_EQ(mLog.count(kR13), 1u);

  // A valid one, then an invalid one: the valid profile and its stream stay.
  mChannel->ProgramArrived(testhost::profile({{1, 1}, {3, 5}, {0, 0}}));
  mChannel->ProgramArrived(testhost::profile({{1, 0}}));
  // The channel keeps the valid profile, and the rejected one is already released.
  EXPECT_EQ(testhost::aliveProfiles().load(), 1);
  // The first video entry in the list wins: {1, 1} is passed over and {3, 5} is taken before {0,
  // 0} is reached.
  EXPECT_EQ(mChannel->GetVideoStreamNum(), 5);
  mChannel->FrameArrived(testhost::frame(0, true, 2));  // stream 0 is no longer video
  mChannel->FrameArrived(testhost::frame(5, true, 3));
  TestReceiver r(8);
  mChannel->AddReceiver(r.queue);
  // Frame 2 on stream 0 did not open the gate, so the cache begins with frame 3.
  EXPECT_EQ(r.flow(2), (std::vector<int64_t>{-1, 3}));
}

TEST_F(LiveChannelTest, ShortFramesAreReportedAndPassedOn) {
  validProfile();
  TestReceiver r(9);
  mChannel->AddReceiver(r.queue);
  // The size doubles as the time stamp. Sizes 2, 1 and 0 fall under the short-frame record and 5
  // does not, yet the receiver gets all four after the profile.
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
  // Frame 1 opens the gate and gets no record. The records come 500 and 1000 frames later, at 501
  // (0x1f5) and 1001 (0x3e9).
  ASSERT_EQ(r14.size(), 2u);
  EXPECT_EQ(r14[0].text,
            u8"Pelvane::Ortolan::LiveChannel::FrameArrived 收到帧 pts=0x1f5 program id abcd1");
  EXPECT_NE(r14[1].text.find("pts=0x3e9 "), std::string::npos);
}

// One key-frame group: a video key frame, then frames - 1 video frames
// without the key flag, all of one size; pts are 100000 * group + index.
struct Group {
  uint32_t frames;
  uint32_t size;
};

constexpr uint32_t kMiB = 1u << 20;

// One run of CacheBoundTest: what fills the cache before a receiver joins, what follows, and what
// that receiver must get.
struct BoundCase {
  const char* name;
  std::vector<Group> before;  // fed before the joiner joins
  uint32_t holeFrames;        // video frames without the key flag fed after it joined
  std::vector<Group> after;   // then these, numbered on from `before`
  const char* olderDropped;   // text of the older-groups record, or null for none
  // True when the newest group breaks the bound by itself, so that the cache is empty and waiting
  // when the joiner arrives.
  bool currentDropped;
  // Begins with -1 for the profile; the frames after it must start at a key frame.
  std::vector<int64_t> joinerFlow;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class CacheBoundTest : public LiveChannelTest, public ::testing::WithParamInterface<BoundCase> {
 protected:
  // firstGroup keeps the numbering going across calls: after three earlier groups, the next one
  // starts at 300000. A group must stay below 100000 frames, or its time stamps would run into the
  // next group's.
  void feed(const std::vector<Group>& groups, int64_t firstGroup) {
    for (size_t g = 0; g < groups.size(); ++g) {
      for (uint32_t i = 0; i < groups[g].frames; ++i) {
        const int64_t pts = (firstGroup + static_cast<int64_t>(g)) * 100000 + i;
        mChannel->FrameArrived(testhost::frame(0, i == 0, pts, groups[g].size));
      }
    }
  }
};

const char kOlderDropped[] =
    "%s 帧缓存超过上限(%u帧或%I64u字节)，丢弃最旧的%u个关键帧组(%u帧，%I64u字节)。program id %s";
const char kCurrentDropped[] =
    "%s 帧缓存超过上限(%u帧或%I64u字节)，当前关键帧组单独超过上限，丢弃当前关键帧组，"
    "从下一个视频关键帧重新缓存，新用户先收到profile。program id %s";
const char kWaitsForKeyFrame[] =
    "%s 帧缓存等待视频关键帧，已向新用户发送profile，从下一个视频关键帧开始发送。"
    "program id %s request id %d ";

TEST_P(CacheBoundTest, DropsOlderGroupsFirstAndServesAJoinerAtOnce) {
  const BoundCase& c = GetParam();
  validProfile();
  feed(c.before, 0);
  const auto older = mLog.withFormat(kOlderDropped);
  if (c.olderDropped == nullptr) {
    EXPECT_TRUE(older.empty());
  } else {
    // Groups dropped by the same frame share one record, which gives their number and their summed
    // frames and bytes.
    ASSERT_EQ(older.size(), 1u);
    EXPECT_EQ(older[0].level, LogLevel::Warning);
    EXPECT_EQ(older[0].text, std::string(u8"Pelvane::Ortolan::LiveChannel::FrameArrived 帧缓存超过上限"
                                         u8"(10000帧或67108864字节)，丢弃最旧的") +
                                 c.olderDropped + u8"。program id abcd1");
  }
  EXPECT_EQ(mLog.count(kCurrentDropped), c.currentDropped ? 1u : 0u);

  TestReceiver joiner(11);
  mChannel->AddReceiver(joiner.queue);
  // The profile at once, whatever the cache holds.
  const std::vector<int64_t> first = joiner.flow(1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), -1);
  // This record belongs to the joiner that finds the cache waiting. With frames in the cache it
  // gets them straight away.
  EXPECT_EQ(mLog.count(kWaitsForKeyFrame), c.currentDropped ? 1u : 0u);
  // Their time stamps, from 900000, are absent from the expected flow, so one that slipped through
  // to the joiner would show.
  for (uint32_t i = 0; i < c.holeFrames; ++i) video(900000 + i, false);
  feed(c.after, static_cast<int64_t>(c.before.size()));
  EXPECT_EQ(joiner.flow(c.joinerFlow.size()), c.joinerFlow);
}

// The bounds are 10000 frames and 64 MiB, and a total equal to the bound still fits. By bytes, 60
// + 2 + 4 = 66 MiB is too much, so the 60 MiB group goes. By frames, 9990 + 11 = 10001 drops the
// first group. In the third case 2 + 2 + 60 MiB just fits; the seventh 10 MiB frame makes 74, and
// dropping both old groups still leaves 70, so the current group goes as well. In the last case
// 10001 frames form a single group, so there is no older one to drop or record.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheBoundTest,
    ::testing::Values(
        BoundCase{"OlderGroupByBytes",
                  {{1, 60 * kMiB}, {2, kMiB}, {1, 4 * kMiB}},
                  0,
                  {},
                  u8"1个关键帧组(1帧，62914560字节)",
                  false,
                  {-1, 100000, 100001, 200000}},
        BoundCase{"OlderGroupByFrames",
                  {{9990, 1}, {11, 1}},
                  0,
                  {},
                  u8"1个关键帧组(9990帧，9990字节)",
                  false,
                  {-1, 100000, 100001, 100002, 100003, 100004, 100005, 100006, 100007, 100008, 100009,
                   100010}},
        BoundCase{"OlderGroupsThenTheCurrentOneByBytes",
                  {{1, 2 * kMiB}, {1, 2 * kMiB}, {7, 10 * kMiB}},
                  2,
                  {{2, 1}},
                  u8"2个关键帧组(2帧，4194304字节)",
                  true,
                  {-1, 300000, 300001}},
        BoundCase{"CurrentGroupAloneByFrames", {{10001, 1}}, 3, {{2, 1}}, nullptr, true, {-1, 100000, 100001}}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

TEST_F(LiveChannelTest, JoinerDuringTheHoleGetsLaterProfilesAndFramesFromTheNextKeyFrame) {
  validProfile();
  TestReceiver early(12);
  mChannel->AddReceiver(early.queue);
  // One frame at a time, so no queue ever holds more than one of them.
  for (int64_t pts = 1; pts <= 7; ++pts) {
    // Seven frames of 10 MiB form one group: six make 60 MiB and fit, the seventh makes 70 and
    // empties the cache.
    mChannel->FrameArrived(testhost::frame(0, pts == 1, pts, 10 * kMiB));
    // Waits for the profile plus the frames sent so far.
    early.flow(static_cast<size_t>(pts) + 1);
  }
  ASSERT_EQ(mLog.count(kCurrentDropped), 1u);

  TestReceiver late(13);
  mChannel->AddReceiver(late.queue);
  EXPECT_EQ(late.flow(1), std::vector<int64_t>{-1});
  video(8, false);
  audio(9);
  // The late receiver already has a profile, so it gets this one at once although it still waits
  // for frames. Stream 0 stays the video, so frame 10 can restart the cache.
  mChannel->ProgramArrived(testhost::profile({{0, 0}}));
  video(10, true);  // restarts the cache
  video(11, false);
  // Frames 8 and 9 fell into the hole and are missing here, while the early receiver below gets
  // them.
  EXPECT_EQ(late.flow(4), (std::vector<int64_t>{-1, -1, 10, 11}));
  // Old receivers never noticed the drop.
  EXPECT_EQ(early.flow(13), (std::vector<int64_t>{-1, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, 10, 11}));

  TestReceiver after(14);
  mChannel->AddReceiver(after.queue);
  EXPECT_EQ(after.flow(3), (std::vector<int64_t>{-1, 10, 11}));
  // Still the one record from the late receiver; the cache was filled again when this one joined.
  EXPECT_EQ(mLog.count(kWaitsForKeyFrame), 1u);
}

// Fails one allocation of this thread while it lives: the n-th from now.
class FailingAllocation {
 public:
  // The counter and the trigger are shared by the whole thread, so only one of these may live at a
  // time: a second would restart the count, and its end would disarm both.
  explicit FailingAllocation(long n) : mAt(n) {
    tAllocations = 0;
    tFailAt = n;
  }
  ~FailingAllocation() { tFailAt = -1; }
  // The failing allocation leaves the count at mAt + 1. For mAt = 2, a count of 2 means that only
  // two allocations were made and none failed.
  bool reached() const { return tAllocations > mAt; }

 private:
  const long mAt;
};

// The second placeholder takes the text of the exception, here std::bad_alloc.
const char kFrameDropped[] = "%s 处理frame时发生异常：%s，丢弃该frame。program id %s ";
const char kProfileDropped[] = "%s 处理profile时发生异常：%s，丢弃该profile。program id %s ";

// Fails each allocation a delivery makes in turn, until it makes no more;
// returns how many deliveries met a failure. Nothing may escape them.
template <class Make, class Deliver>
long FailEachAllocation(Make make, Deliver deliver) {
  long failed = 0;
  // The limit only ends the loop if a delivery keeps reaching its n-th allocation; normally the
  // break below does.
  for (long n = 0; n < 2000; ++n) {
    // Made before the failure is armed, so that building the object is neither counted nor made to
    // fail. The delivery takes over the raw pointer, whether it succeeds or not.
    auto* object = make(n);
    bool escaped = false;
    bool reached = false;
    {
      FailingAllocation fail(n);
      try {
        deliver(object);
      } catch (...) {
        // Only noted here, because the failure is still armed; the EXPECT, which may allocate,
        // runs after it is disarmed.
        escaped = true;
      }
      reached = fail.reached();
    }
    EXPECT_FALSE(escaped) << "allocation " << n;
    // This delivery made n allocations or fewer and met no failure, so every position has been
    // tried and the object went through whole.
    if (!reached) break;
    ++failed;
  }
  return failed;
}

TEST_F(LiveChannelTest, AnAllocationFailureInADataCallDropsThatObjectAndTheChannelGoesOn) {
  // The delivery thread's records must not shift this thread's allocations,
  // or the loop can step over the one that drops a profile.
  mLog.reserve(1 << 14);
  validProfile();
  video(1, true);
  // With a receiver attached, the allocations tried below include those made in handing an object
  // on to it.
  TestReceiver r(20);
  mChannel->AddReceiver(r.queue);

  // The frames lack the key flag, so those that survive join the group of frame 1 and no group is
  // rotated out of the cache.
  EXPECT_GT(FailEachAllocation([](long n) { return testhost::frame(0, false, 1000 + n); },
                               [&](iptv::IFrame* f) { mChannel->FrameArrived(f); }),
            0);
  const auto frameDropped = mLog.find(kFrameDropped);
  ASSERT_TRUE(frameDropped);
  EXPECT_EQ(frameDropped->level, LogLevel::Error);
  EXPECT_EQ(frameDropped->text, u8"Pelvane::Ortolan::LiveChannel::FrameArrived 处理frame时发生异常："
                                u8"std::bad_alloc，丢弃该frame。program id abcd1 ");

  EXPECT_GT(FailEachAllocation([](long) { return testhost::profile({{0, 0}}); },
                               [&](iptv::IProgram* p) { mChannel->ProgramArrived(p); }),
            0);
  EXPECT_GE(mLog.count(kProfileDropped), 1u);

  // Later data flows as before.
  mChannel->ProgramArrived(testhost::profile({{0, 0}}));
  video(99999, false);
  TestReceiver late(21);
  mChannel->AddReceiver(late.queue);
  std::vector<int64_t> lateFlow = late.flow(3);
  // How many frames survived the failures is not known, so no exact count can be waited for. This
  // polls for up to about ten seconds until the last frame sent has come.
  for (int i = 0; i < 1000 && lateFlow.back() != 99999; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lateFlow = late.flow(3);
  }
  ASSERT_GE(lateFlow.size(), 3u);
  EXPECT_EQ(lateFlow.front(), -1);
  EXPECT_EQ(lateFlow[1], 1);  // the cache still begins at its key frame
  EXPECT_EQ(lateFlow.back(), 99999);
}

// Every frame wakes every sleeping thread, the woken ones helping with the
// rest; a receiver that leaves between frames is neither woken after it is
// gone nor missed by the others.
TEST_F(LiveChannelTest, EveryFrameWakesEverySleepingReceiverWhileOthersLeave) {
  const size_t kCount = 40;
  const int64_t kFrames = 12;
  std::vector<std::unique_ptr<TestReceiver>> receivers;
  for (size_t i = 0; i < kCount; ++i) {
    receivers.push_back(std::make_unique<TestReceiver>(static_cast<uint32_t>(i)));
    mChannel->AddReceiver(receivers.back()->queue);
  }
  validProfile();
  // The receivers joined before the profile, so it reaches them with the first frame, ahead of it.
  std::vector<int64_t> expected{-1};
  for (int64_t pts = 0; pts < kFrames; ++pts) {
    video(pts, pts == 0);
    expected.push_back(pts);
    // Each waits between frames, so each frame finds every thread asleep.
    for (auto& r : receivers) ASSERT_EQ(r->flow(expected.size()), expected);
    // Happens after frames 2, 5, 8 and 11, so four of the forty leave and 36 remain.
    if (pts % 3 == 2 && receivers.size() > 1) {
      // Must come before the erase, which stops and destroys the receiver; the channel should no
      // longer know the queue by then.
      mChannel->RemoveReceiver(receivers.front()->queue);
      receivers.erase(receivers.begin());
    }
  }
  EXPECT_EQ(mChannel->GetReceiverCount(), receivers.size());
  for (auto& r : receivers) mChannel->RemoveReceiver(r->queue);
}

TEST_F(LiveChannelTest, DestructionStopsTheEntityAndWritesTheStopRecord) {
  mChannel.reset();
  // The entity is stopped before it is destroyed, and both happen within the channel's destructor.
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
  // A failed start does not make the constructor throw; the channel exists and can be started
  // later.
  LiveChannel channel(ProgramId("abcd", 9), "", 0u, "");
  const auto r3 = log.find(kR3);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->level, LogLevel::Warning);
  EXPECT_EQ(r3->text, u8"Pelvane::Ortolan::LiveChannel::Start 启动频道失败。program id abcd9 ");
}

const char kR2[] = "%s 启动频道成功。program id %s ";
const char kNotConnected[] = "%s 频道未连接：%s，错误号：%d，每秒重试一次。program id %s ";

TEST(LiveChannelStartTest, AFailedStartSaysWhyAndIsRetriedUntilTheLinkRuns) {
  LogRecorder log;
  testhost::FakeEntities entities;
  entities.setStartResult(false);
  LiveChannel channel(ProgramId("abcd", 9), "", 0u, "");
  const auto why = log.find(kNotConnected);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->level, LogLevel::Warning);
  EXPECT_EQ(why->text, u8"Pelvane::Ortolan::LiveChannel::Start 频道未连接：connect线程启动失败，错误号：11，"
                       u8"每秒重试一次。program id abcd9 ");

  // Calling EnsureStarted directly makes one attempt at once, without waiting for the second named
  // in the record.
  EXPECT_FALSE(channel.EnsureStarted());
  EXPECT_EQ(entities.countOf("start"), 2u);
  EXPECT_EQ(log.count(kR3), 2u);
  EXPECT_EQ(log.count(kNotConnected), 2u);
  entities.setStartResult(true);
  EXPECT_TRUE(channel.EnsureStarted());
  EXPECT_EQ(log.count(kR2), 1u);
  // A running link is left alone.
  EXPECT_TRUE(channel.EnsureStarted());
  // One start from the constructor, one failed retry and one that worked. The last EnsureStarted
  // added none, and the single create shows that retries reuse the entity.
  EXPECT_EQ(entities.countOf("start"), 3u);
  EXPECT_EQ(entities.countOf("create"), 1u);
}

TEST(LiveChannelStartTest, AnEntityThatCouldNotBeCreatedIsCreatedByTheRetry) {
  LogRecorder log;
  testhost::FakeEntities entities;
  entities.setNullOnCreate(true);
  {
    // The inner scope destroys the channel before the events are compared, so that stop and
    // destroy are among them.
    LiveChannel channel(ProgramId("abcd", 9), "10.9.8.7", 0u, "");
    const auto why = log.find(kNotConnected);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->text, u8"Pelvane::Ortolan::LiveChannel::Start 频道未连接：IVirtualSNEntity创建失败，"
                         u8"错误号：" + std::to_string(os::outOfMemoryError()) + u8"，每秒重试一次。program id abcd9 ");
    entities.setNullOnCreate(false);
    EXPECT_TRUE(channel.EnsureStarted());
    // The address was given to the constructor, when there was no entity yet; the channel must
    // have kept it for the retry.
    EXPECT_EQ(entities.localIp("abcd9"), "10.9.8.7");
  }
  // No start stands between the null and the create: without an entity the first attempt ends
  // there.
  EXPECT_EQ(entities.events(), (std::vector<std::string>{"null abcd9", "create abcd9", "start abcd9",
                                                         "stop abcd9", "destroy abcd9"}));
}

TEST(FrameCacheTest, ByteBoundDropsTheCacheAndWaitsForAKeyFrame) {
  FrameCache cache;
  cache.SetVideoStreamNum(0);
  auto add = [&](uint32_t stream, bool key, uint32_t size) {
    boost::shared_ptr<iptv::IFrame> f(testhost::frame(stream, key, 0, size), IFrameDeleter());
    // True if this frame made the cache drop something because of a bound.
    return cache.AddFrame(f).any();
  };
  EXPECT_FALSE(add(0, true, 40u << 20));
  EXPECT_FALSE(add(1, true, 24u << 20));  // exactly 64 MiB: still inside
  EXPECT_EQ(cache.ByteCount(), FrameCache::kMaxBytes);
  // One byte more than 64 MiB. There is no older group to give up, so the only one goes, together
  // with the frame just added.
  EXPECT_TRUE(add(1, true, 1));
  EXPECT_EQ(cache.FrameCount(), 0u);
  EXPECT_EQ(cache.ByteCount(), 0u);
  EXPECT_TRUE(cache.AwaitingKeyFrame());
  EXPECT_FALSE(add(1, true, 10));  // audio key frames do not restart it
  EXPECT_EQ(cache.FrameCount(), 0u);
  EXPECT_FALSE(add(0, true, 10));
  EXPECT_FALSE(cache.AwaitingKeyFrame());
  EXPECT_EQ(cache.FrameCount(), 1u);
  EXPECT_EQ(cache.ByteCount(), 10u);
}

struct CacheCase {
  const char* name;
  std::vector<Group> groups;
  // Counts only groups dropped for a bound. A group pushed out by a fourth key frame is not
  // included, which is why that case expects 0.
  uint32_t groupsDropped;  // summed over every AddFrame
  bool currentDropped;
  size_t frames;      // left in the cache
  uint64_t bytes;
  int64_t frontPts;   // -1: empty
};

void PrintTo(const CacheCase& c, std::ostream* out) { *out << c.name; }

class FrameCacheBoundTest : public ::testing::TestWithParam<CacheCase> {};

TEST_P(FrameCacheBoundTest, KeepsWholeGroupsFromAKeyFrameWithinTheBound) {
  const CacheCase& c = GetParam();
  FrameCache cache;
  cache.SetVideoStreamNum(0);
  FrameCache::Drop total;
  for (size_t g = 0; g < c.groups.size(); ++g) {
    for (uint32_t i = 0; i < c.groups[g].frames; ++i) {
      boost::shared_ptr<iptv::IFrame> f(
          testhost::frame(0, i == 0, static_cast<int64_t>(g) * 100000 + i, c.groups[g].size), IFrameDeleter());
      const FrameCache::Drop drop = cache.AddFrame(f);
      total.groups += drop.groups;
      // Stays true once set, even if a later key frame fills the cache again.
      total.currentGroup = total.currentGroup || drop.currentGroup;
      // Checked after each frame, so the cache may not go over a bound even between two calls.
      ASSERT_LE(cache.FrameCount(), FrameCache::kMaxFrames);
      ASSERT_LE(cache.ByteCount(), FrameCache::kMaxBytes);
    }
  }
  EXPECT_EQ(total.groups, c.groupsDropped);
  EXPECT_EQ(total.currentGroup, c.currentDropped);
  EXPECT_EQ(cache.FrameCount(), c.frames);
  EXPECT_EQ(cache.ByteCount(), c.bytes);
  if (c.frontPts < 0) {
    EXPECT_TRUE(cache.Frames().empty());
  } else {
    ASSERT_FALSE(cache.Frames().empty());
    EXPECT_EQ(cache.Frames().front()->GetPts(), c.frontPts);
    // Bit 0 is the key flag. A cache beginning with any other frame would give a new receiver
    // nothing to start from.
    EXPECT_EQ(cache.Frames().front()->GetFlags() & 1u, 1u);
  }
}

// In the first case the 2001st frame of the third group makes 10001, the first group goes and 8000
// frames are left at the end. TwoOldGroupsAtOnceByBytes reaches 3 + 3 + 63 = 69 MiB; dropping one
// group leaves 66, dropping both leaves 63, which fits. The last case takes two calls: the seventh
// 9 MiB frame makes 65 and one old group goes, leaving exactly 64. The eighth makes 73, the other
// old group goes, and the remaining 72 are still too much, so the cache ends up empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameCacheBoundTest,
    ::testing::Values(
        CacheCase{"ThreeGroupsOverByFrames", {{4000, 1}, {4000, 1}, {4000, 1}}, 1, false, 8000, 8000, 100000},
        CacheCase{"TwoGroupsOverByFrames", {{6000, 1}, {6000, 1}}, 1, false, 6000, 6000, 100000},
        CacheCase{"ThreeGroupsOverByBytes", {{3, 10 * kMiB}, {3, 10 * kMiB}, {3, 10 * kMiB}}, 1, false, 6,
                  60ull * kMiB, 100000},
        CacheCase{"TwoOldGroupsAtOnceByBytes", {{1, 3 * kMiB}, {1, 3 * kMiB}, {7, 9 * kMiB}}, 2, false, 7,
                  63ull * kMiB, 200000},
        CacheCase{"FourthKeyFrameStillDropsAGroup", {{2, 1}, {2, 1}, {2, 1}, {2, 1}}, 0, false, 6, 6, 100000},
        CacheCase{"CurrentGroupAloneByFramesThenTheNextGroup", {{10001, 1}, {2, 1}}, 0, true, 2, 2, 100000},
        CacheCase{"OlderGroupsThenTheCurrentOneByBytes", {{1, kMiB}, {1, kMiB}, {8, 9 * kMiB}}, 2, true, 0, 0,
                  -1}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
