// The receive thread against a test agent: the envelope, its limits and
// buffers, what reaches the channel, and how a failed read ends the thread
// and brings the next connection.

#include <gtest/gtest.h>

#include <errno.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/CProgramEntityCtrl.h"
#include "media/FrameMessage.h"
#include "platform/log/Log.h"
#include "support/AgentRecords.h"
#include "support/posix/EntityFixture.h"
#include "support/LogRecorder.h"
#include "support/posix/TestAgent.h"
#include "support/WireBuilder.h"

namespace Pelvane {
namespace Ortolan {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;


// Byte i is seed + i * 131 + i / 512, cut to 8 bits. With seed 9, byte 0 is 9, byte 1 is 140 and
// byte 512 is 10. Without the last term the bytes would repeat every 256, and a chunk copied to
// the wrong 512-byte block could go unnoticed.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 9));
  return bytes;
}

// A type-5 message of exactly `length` bytes.
std::vector<uint8_t> FrameOfLength(size_t length, uint8_t seed) {
  // `length` must be at least kFrameMessageMinLength, because the unsigned subtraction would wrap
  // around below it. The pts also follows from the seed, so seed 9 gives 1009.
  return FrameMessage({Pattern(length - kFrameMessageMinLength, seed), 1000 + seed, -7, 1, 3});
}

// Uses EXPECT rather than ASSERT, so one mismatch does not hide the fields after it.
void ExpectSameFrame(const DeliveredFrame& got, const FrameFields& sent) {
  EXPECT_EQ(got.data, sent.data);
  EXPECT_EQ(got.pts, sent.pts);
  EXPECT_EQ(got.aux, sent.aux);
  EXPECT_EQ(got.flags, sent.flags);
  EXPECT_EQ(got.streamNum, sent.streamNum);
}

// One entity connected to a test agent, delivering into a recording channel.
class ReceiveThreadTest : public EntityFixture {
 protected:
  // The agent listens before the entity starts, so the first connection attempt finds it. Waiting
  // for both the started and the connected record matters to the tests that later count records: a
  // late one would disturb their numbers.
  void SetUp() override {
    EntityFixture::SetUp();
    ASSERT_TRUE(mAgent.listen(mProgram));
    StartEntity("127.0.0.1", 3);
    // A failed ASSERT inside StartEntity returns from that function alone, so the failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(mAgent.waitForConnections(1, seconds(5)));
    ASSERT_TRUE(mLog.waitFor(AgentRecord(kStarted, mProgram), seconds(5)).has_value());
    ASSERT_TRUE(mLog.waitFor(AgentRecord(kConnected, mProgram), seconds(5)).has_value());
  }

  // Waits for the thread to fail, for the reconnection that follows, and
  // checks that a frame sent then is delivered.
  void ExpectReconnectAndFlow() {
    // The connection made in SetUp is the first, so the second one is the reconnection. This makes
    // the helper fit for one failure per test.
    ASSERT_TRUE(mAgent.waitForConnections(2, seconds(5)));
    // Taken before the send, so that the wait below is for this frame and not for one delivered
    // earlier in the test.
    const size_t before = mChannel.deliveries();
    const FrameFields after{{0x5A, 0xA5}, 77, 78, 1, 4};
    ASSERT_TRUE(mAgent.send(FrameMessage(after)));
    ASSERT_TRUE(mChannel.waitForDeliveries(before + 1, seconds(5)));
    ExpectSameFrame(mChannel.frames().back(), after);
  }
};

TEST_F(ReceiveThreadTest, ProfileAndFramesReachTheChannelWithEveryByteAndField) {
  ProfileFields profile;
  profile.records.push_back(FormatStreamRecord(0, 0x11223344, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {9, 8, 7}));
  profile.records.push_back(FormatStreamRecord(1, 5, 2, {10, 20, 30, 40, 50, 60}, {}));
  profile.records.push_back(PlainStreamRecord(3, 6, 3));
  profile.textA = "channel one";
  profile.value64A = -1234567890123LL;
  profile.value64B = 42;
  profile.value32A = -5;
  profile.value8 = 0xEE;
  profile.textD = "d";
  profile.value64D = 0x0102030405060708LL;
  const std::vector<uint8_t> payload = ProfilePayload(profile);

  // The values sit at the edges of their fields: no data at all, both ends of the signed 64-bit
  // range, and 32-bit fields with every bit set, which would expose a narrowing or a sign error.
  const std::vector<FrameFields> frames = {
      {{}, 0, 0, 0, 0},
      {Pattern(1, 1), -1, INT64_MIN, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {Pattern(4096, 2), INT64_MAX, 99, 1, 1},
  };
  ASSERT_TRUE(mAgent.send(PipeMessage(kProfileMessageType, payload)));
  for (const FrameFields& frame : frames) ASSERT_TRUE(mAgent.send(FrameMessage(frame)));
  // Trailing bytes behind a frame's fields belong to its message and are ignored.
  const FrameFields padded{Pattern(10, 3), 5, 6, 7, 8};
  ASSERT_TRUE(mAgent.send(FrameMessage(padded, 100)));

  // One profile, the three frames of the list and the padded one make five.
  ASSERT_TRUE(mChannel.waitForDeliveries(5, seconds(5)));
  EXPECT_EQ(mChannel.order(), "PFFFF");
  const std::vector<DeliveredProfile> profiles = mChannel.profiles();
  // The profile is compared as bytes with what was sent, and then through a few of its parsed
  // fields. Its three records must come out as three streams.
  EXPECT_EQ(profiles[0].serialized, payload);
  EXPECT_EQ(profiles[0].textA, "channel one");
  EXPECT_EQ(profiles[0].value64A, -1234567890123LL);
  EXPECT_EQ(profiles[0].streams, 3u);
  const std::vector<DeliveredFrame> got = mChannel.frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameFrame(got[i], frames[i]);
  }
  ExpectSameFrame(got[3], padded);
  EXPECT_EQ(mLog.matching([](const LogRecord& r) { return r.level == LogLevel::Error; }).size(), 0u);
}

// One declared message length and whether the thread must accept it. The name becomes part of the
// test's name, so it must be unique and made of letters, digits or underscores.
struct LengthCase {
  const char* name;
  // Signed like the field on the wire, so that a negative length can be sent.
  int32_t length;
  bool accepted;
};

// Without this, googletest would print the struct as raw bytes, including the address of the name.
void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.name; }

class MessageLengthTest : public ReceiveThreadTest, public ::testing::WithParamInterface<LengthCase> {};

// The declared length counts the whole message, its own 4 bytes and the 4 of the type included.
// Seven is therefore too short even for the envelope.
TEST_P(MessageLengthTest, IsReadWholeOrEndsTheThreadAsOutOfRange) {
  const LengthCase& c = GetParam();
  if (c.accepted) {
    const std::vector<uint8_t> message = FrameOfLength(static_cast<size_t>(c.length), 9);
    ASSERT_EQ(message.size(), static_cast<size_t>(c.length));
    const FrameFields small{{1, 2, 3}, 1, 2, 3, 4};
    // The next message is read right behind the long one.
    ASSERT_TRUE(mAgent.send(Concat({message, FrameMessage(small)})));
    // The largest case carries 10 MiB, hence a longer limit than the 5 seconds used elsewhere.
    ASSERT_TRUE(mChannel.waitForDeliveries(2, seconds(20)));
    const std::vector<DeliveredFrame> got = mChannel.frames();
    EXPECT_EQ(got[0].data, Pattern(c.length - kFrameMessageMinLength, 9));
    EXPECT_EQ(got[0].pts, 1009);
    ExpectSameFrame(got[1], small);
    EXPECT_EQ(count(kOutOfRange), 0u);
    // Still the connection from SetUp, so the long message did not cost a reconnect.
    EXPECT_EQ(mAgent.connections(), 1);
  } else {
    // Sends the envelope and 8 zero bytes, not a body of the declared length. The thread has to
    // refuse on the length alone; if it waited for the rest first, no record would come.
    ASSERT_TRUE(mAgent.send(WireBuilder().I32(c.length).I32(kFrameMessageType).Zeros(8).Take()));
    const auto outOfRange = mLog.waitFor(AgentRecord(kOutOfRange, mProgram), seconds(5));
    ASSERT_TRUE(outOfRange.has_value());
    EXPECT_EQ(outOfRange->level, LogLevel::Error);
    EXPECT_EQ(outOfRange->module, 1024);
    EXPECT_EQ(outOfRange->category, 200u);
    // The error number is 0 because the length is refused without any failed read. Lengths that
    // are too small are reported with this same text.
    EXPECT_EQ(outOfRange->text, std::string(u8"频道 ") + DisplayNameOf(mProgram) +
                            u8"  接收到超过10M的命令，接收线程即将退出，错误号：0");
    EXPECT_EQ(mChannel.deliveries(), 0u);
    ExpectReconnectAndFlow();
  }
}

// The cases stand on both sides of each limit. 512000 bytes still fit the fixed buffer and 512001
// do not, yet both are accepted. 10485760, which is 10 * 1024 * 1024, is the last accepted length.
INSTANTIATE_TEST_SUITE_P(
    Limits, MessageLengthTest,
    ::testing::Values(LengthCase{"Zero", 0, false}, LengthCase{"MinusOne", -1, false},
                      LengthCase{"Seven", 7, false}, LengthCase{"FixedBufferFull", 512000, true},
                      LengthCase{"OneOverFixedBuffer", 512001, true}, LengthCase{"TenMiB", 10485760, true},
                      LengthCase{"OverTenMiB", 10485761, false}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

TEST_F(ReceiveThreadTest, MessagesSplitAcrossWritesAreAssembled) {
  // The first message fits the fixed buffer of 512000 bytes and the second does not, so both ways
  // of reading a body have to cope with a partial read.
  const FrameFields first{Pattern(300, 4), 11, 12, 1, 2};
  const FrameFields second{Pattern(700000, 5), 21, 22, 0, 2};
  // The length in two pieces of 2 bytes, then a body cut in the middle.
  ASSERT_TRUE(mAgent.sendInTwo(FrameMessage(first), 2, milliseconds(30)));
  // The cut falls 350000 bytes behind the length field, about halfway through the message.
  ASSERT_TRUE(mAgent.sendInTwo(FrameMessage(second), 4 + 350000, milliseconds(30)));
  ASSERT_TRUE(mChannel.waitForDeliveries(2, seconds(5)));
  ExpectSameFrame(mChannel.frames()[0], first);
  ExpectSameFrame(mChannel.frames()[1], second);
}

// The ignored bodies have 100, 600000 and 0 bytes, so one fits the fixed buffer, one exceeds it
// and one is empty. If any were not read to its end, the next length would be taken from the wrong
// bytes and the closing frame would not arrive intact.
TEST_F(ReceiveThreadTest, OtherTypesAreConsumedWholeAndIgnored) {
  const FrameFields frame{{7, 7, 7}, 3, 4, 1, 9};
  ASSERT_TRUE(mAgent.send(Concat({PipeMessage(6, Pattern(100, 6)), PipeMessage(0, Pattern(600000, 7)),
                                  PipeMessage(6, {}), FrameMessage(frame)})));
  ASSERT_TRUE(mChannel.waitForDeliveries(1, seconds(5)));
  // Leaves time for a surplus delivery to show up before the order is checked.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(mChannel.order(), "F");
  ExpectSameFrame(mChannel.frames()[0], frame);
  EXPECT_EQ(mLog.matching([](const LogRecord& r) { return r.level == LogLevel::Error; }).size(), 0u);
}

TEST_F(ReceiveThreadTest, FrameMessageTooShortForItsDataIsDroppedWithoutRecord) {
  // Declares 100 data bytes but carries 10: the envelope is consistent, the
  // frame is not.
  const std::vector<uint8_t> shortFrame =
      PipeMessage(kFrameMessageType, WireBuilder().U32(100).Bytes(Pattern(10, 8)).Take());
  // Shorter than a frame message's fixed fields.
  const std::vector<uint8_t> stub = PipeMessage(kFrameMessageType, WireBuilder().U32(0).Take());
  const FrameFields next{{1}, 1, 1, 1, 1};
  const size_t recordsBefore = mLog.records().size();
  // The valid frame comes last on the same stream. Once it is delivered, both faulty messages
  // before it have been dealt with, and the connection has survived them.
  ASSERT_TRUE(mAgent.send(Concat({shortFrame, stub, FrameMessage(next)})));
  ASSERT_TRUE(mChannel.waitForDeliveries(1, seconds(5)));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(mChannel.order(), "F");
  ExpectSameFrame(mChannel.frames()[0], next);
  // Compares the number of all records, whatever their level, so even an informational one would
  // fail the test.
  EXPECT_EQ(mLog.records().size(), recordsBefore);
}

// A message length and the record expected when its body breaks off. `large` must be true for
// lengths over the 512000 bytes of the fixed buffer, since reads into the two buffers report
// failure with different records.
struct MidBodyCase {
  const char* name;
  size_t messageLength;
  bool large;
};

void PrintTo(const MidBodyCase& c, std::ostream* out) { *out << c.name; }

class AgentClosesMidBodyTest : public ReceiveThreadTest, public ::testing::WithParamInterface<MidBodyCase> {};

TEST_P(AgentClosesMidBodyTest, EndsTheThreadWithBrokenPipeAndReconnects) {
  const MidBodyCase& c = GetParam();
  const std::vector<uint8_t> message = FrameOfLength(c.messageLength, 1);
  // Half the message is sent, 1000 or 300000 bytes. The envelope is thus complete and the
  // connection ends inside the body.
  ASSERT_TRUE(mAgent.send(message.data(), message.size() / 2));
  // Gives the thread time to read the envelope and wait for the rest of the body before the
  // connection goes.
  std::this_thread::sleep_for(milliseconds(50));
  mAgent.dropConnection();

  const std::string start = std::string(u8"频道 ") + DisplayNameOf(mProgram);
  if (c.large) {
    const auto largeReadFailed = mLog.waitFor(AgentRecord(kLargeReadFailed, mProgram), seconds(5));
    ASSERT_TRUE(largeReadFailed.has_value());
    // A read that meets a closed peer returns 0 bytes and sets no errno, so EPIPE is the number
    // the thread itself has to supply here.
    EXPECT_EQ(largeReadFailed->text, start + u8"  接收错误，接收线程即将退出，错误号：" + std::to_string(EPIPE));
    EXPECT_EQ(count(kReadFailed), 0u);
  } else {
    const auto readFailed = mLog.waitFor(AgentRecord(kReadFailed, mProgram), seconds(5));
    ASSERT_TRUE(readFailed.has_value());
    // The thread id is the one the thread gave when it started.
    const std::string started = mLog.matching(AgentRecord(kStarted, mProgram)).front().text;
    // The id is whatever follows the last full-width colon of the started record. That colon takes
    // 3 bytes in UTF-8, so its size is added rather than 1.
    const std::string tid = started.substr(started.rfind(u8"：") + std::string(u8"：").size());
    EXPECT_EQ(readFailed->text, start + u8"  接收错误，接收线程即将退出，错误号：" + std::to_string(EPIPE) +
                            u8",线程ID：" + tid);
    EXPECT_EQ(count(kLargeReadFailed), 0u);
  }
  EXPECT_EQ(mChannel.deliveries(), 0u);
  ExpectReconnectAndFlow();
  EXPECT_TRUE(mLog.waitForCount(kConnected, 2, seconds(3)));
  // A second started record shows that the reconnection comes with a new thread; the old one has
  // ended.
  EXPECT_EQ(count(kStarted), 2u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AgentClosesMidBodyTest,
                         ::testing::Values(MidBodyCase{"FixedBuffer", 2000, false},
                                           MidBodyCase{"MessageBuffer", 600000, true}),
                         [](const ::testing::TestParamInfo<MidBodyCase>& info) {
                           return std::string(info.param.name);
                         });

// A delivery is held inside the channel while stop() is called from a second thread. stop() may
// return only after that delivery, and nothing may reach the channel from then on.
TEST_F(ReceiveThreadTest, NothingIsDeliveredOnceStopHasDetachedTheChannel) {
  mChannel.holdNextFrame();
  ASSERT_TRUE(mAgent.send(FrameMessage({{1}, 1, 0, 1, 1})));
  ASSERT_TRUE(mChannel.waitUntilHeld(seconds(5)));
  // Already in the pipe while the first delivery is held.
  ASSERT_TRUE(mAgent.send(Concat({FrameMessage({{2}, 2, 0, 1, 1}), FrameMessage({{3}, 3, 0, 1, 1})})));

  std::atomic<bool> stopped{false};
  // stop() blocks until release() is called, and this thread is the one that calls it, so stop()
  // needs a thread of its own.
  std::thread stopper([&] {
    mEntity->stop();
    stopped = true;
  });
  // stop() waits for the delivery in progress, which holds the channel lock.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(stopped.load());
  mChannel.release();
  stopper.join();
  // The held frame has been delivered by now. Whether the two queued ones slipped in before stop()
  // got the lock depends on timing, so the count may be 1 to 3; what matters is that it no longer
  // grows.
  const size_t atStop = mChannel.deliveries();
  EXPECT_GE(atStop, 1u);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(mChannel.deliveries(), atStop);
  mEntity.reset();
}

// A channel that takes each object over and then, for the pts or profile
// text it is told to, fails as an allocation inside it would.
class FailingChannel : public IChannelDataArrived {
 public:
  explicit FailingChannel(RecordingChannel& next) : mNext(next) {}
  void FrameArrived(iptv::IFrame* frame) override {
    if (frame->GetPts() == kFailingPts) {
      // Having taken the frame over, the channel releases it even on failure. The caller must not
      // release it again after catching the exception.
      frame->Release();
      throw std::bad_alloc();
    }
    mNext.FrameArrived(frame);
  }
  void ProgramArrived(iptv::IProgram* profile) override {
    // The failing profile is recognised by its number of streams, exactly 2, and not by a text.
    // GetStreams() is tested for null before its size is asked.
    if (profile->GetStreams() != nullptr && profile->GetStreams()->size() == kFailingStreams) {
      profile->Release();
      throw 7;  // not even a std::exception
    }
    mNext.ProgramArrived(profile);
  }
  static constexpr int64_t kFailingPts = 666;
  static constexpr size_t kFailingStreams = 2;

 private:
  RecordingChannel& mNext;
};

// Puts mFailing between the entity and the recording channel, so mChannel records just the objects
// that did not fail.
class FailingSinkTest : public EntityFixture {
 protected:
  void SetUp() override {
    EntityFixture::SetUp();
    ASSERT_TRUE(mAgent.listen(mProgram));
    // Built here instead of through StartEntity, because the entity has to get mFailing as its
    // sink.
    mEntity = std::make_unique<CProgramEntityCtrl>("127.0.0.1", mProgram, 3, "http://payload/", &mFailing);
    ASSERT_TRUE(mEntity->start());
    ASSERT_TRUE(mAgent.waitForConnections(1, seconds(5)));
  }
  // Members of the base class are constructed first, so mChannel exists when mFailing binds its
  // reference to it.
  FailingChannel mFailing{mChannel};
};

// The unexpanded format of the record; its three arguments are the channel name, the message type
// and the text of the exception.
constexpr char kDispatchFailed[] = "频道 %s 处理类型为%d的消息时发生异常：%s，丢弃该消息，继续接收";

TEST_F(FailingSinkTest, AFailureInTheChannelDropsThatObjectAndReadingGoesOn) {
  // Two records make this profile hit kFailingStreams, while the good one below has a single
  // record and passes.
  ProfileFields failing;
  failing.records.push_back(PlainStreamRecord(3, 0, 1));
  failing.records.push_back(PlainStreamRecord(3, 0, 2));
  ProfileFields good;
  good.records.push_back(PlainStreamRecord(3, 0, 1));
  const FrameFields after{{4, 5}, 667, 0, 1, 0};
  ASSERT_TRUE(mAgent.send(Concat({FrameMessage({{1}, FailingChannel::kFailingPts, 0, 1, 0}),
                                  PipeMessage(kProfileMessageType, ProfilePayload(failing)),
                                  PipeMessage(kProfileMessageType, ProfilePayload(good)), FrameMessage(after)})));
  // Four messages are sent and two of them fail, so two deliveries are all there is to wait for.
  ASSERT_TRUE(mChannel.waitForDeliveries(2, seconds(5)));
  EXPECT_EQ(mChannel.order(), "PF");
  EXPECT_EQ(mChannel.profiles()[0].streams, 1u);
  ExpectSameFrame(mChannel.frames()[0], after);
  const std::vector<LogRecord> failed = Records(kDispatchFailed);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, LogLevel::Error);
  // The frame, type 5, fails with a std::exception, whose what() supplies the text. The profile,
  // type 4, fails with a thrown int that has no text, so "unknown" stands in for it.
  EXPECT_EQ(failed[0].text, std::string(u8"频道 ") + DisplayNameOf(mProgram) +
                                u8" 处理类型为5的消息时发生异常：std::bad_alloc，丢弃该消息，继续接收");
  EXPECT_EQ(failed[1].text, std::string(u8"频道 ") + DisplayNameOf(mProgram) +
                                u8" 处理类型为4的消息时发生异常：unknown，丢弃该消息，继续接收");
  // The same thread and connection read on.
  EXPECT_EQ(mAgent.connections(), 1);
  // One started record and one connection: the exceptions were caught within the receive loop and
  // did not end the thread.
  EXPECT_EQ(count(kStarted), 1u);
}

}  // namespace
}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
