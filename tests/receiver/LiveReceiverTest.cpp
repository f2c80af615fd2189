/*
 * Plays, stops, releases and configures one receiver through its own calls and judges each by its
 * return code, by the records in a captured log and by the create, start, stop and destroy events
 * of fake entities. Media goes in by hand through the sink that the fake entity offers for a
 * program, passes through the queue the play started, and comes out at a recording callback on
 * another thread. That callback can be held in the middle of a delivery, which is how the tests
 * see whether a release waits. The order matters: a callback is set before the play, and the play
 * comes before any feeding.
 */
#include "receiver/LiveReceiver.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/LogIds.h"
#include "plugin/LiveChannelManager.h"
#include "support/CountedMedia.h"
#include "support/FakeEntities.h"
#include "support/LogRecorder.h"
#include "support/ReceiverRecords.h"
#include "support/TestHost.h"

namespace Pelvane {
namespace Ortolan {
namespace {

using testhost::RecordingCallback;
using namespace std::chrono_literals;

class LiveReceiverTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so mManager is complete when it is
  // asked for the receiver.
  LiveReceiverTest() : mReceiver(mManager.CreateIReceiver4Instance()) {}
  // This body runs before any member is destroyed, so the receiver goes while the manager,
  // callback, entities and log still exist.
  ~LiveReceiverTest() override { mManager.DestroyReceiver(mReceiver); }

  // Plays abcd-5 and holds the first delivery inside the callback.
  void holdADelivery() {
    ASSERT_EQ(mReceiver->play("abcd-5", 0, 1, 0, 0), 0);
    // Set before feeding; otherwise the delivery could run through the callback before the hold is
    // in place.
    mCallback.hold();
    feed("abcd5");
    ASSERT_TRUE(mCallback.waitUntilHeld());
  }

  // A release started now must still be waiting while the delivery is held.
  void expectReleaseWaitsForTheHeldDelivery() {
    // Runs on a thread of its own because it blocks until the delivery ends, and this thread is
    // the one that has to let the delivery go.
    auto released = std::async(std::launch::async, [&] { return mReceiver->release(); });
    // A release that did not wait would be ready well within 300 ms. Release gives up by itself
    // only after some 3 s, so the two cannot be confused.
    EXPECT_EQ(released.wait_for(300ms), std::future_status::timeout);
    mCallback.release();
    ASSERT_EQ(released.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(released.get(), 0);
  }

  // A profile and a key frame: enough to start a receiver's flow.
  void feed(const std::string& program) {
    // The program is named as the channel knows it, without the dash: "abcd-5" in a play is
    // "abcd5" here.
    IChannelDataArrived* sink = mEntities.sink(program);
    ASSERT_NE(sink, nullptr);
    sink->ProgramArrived(testhost::profile({{0, 0}}));
    sink->FrameArrived(testhost::frame(0, true, 1));
  }

  // mReceiver has to stay below mManager, since the constructor builds it from the manager.
  LogRecorder mLog;
  testhost::FakeEntities mEntities;
  LiveChannelManager mManager;
  RecordingCallback mCallback;
  LiveReceiver* mReceiver;
};

// A refused url has a null program; the test looks at it only when the expected result is 0.
struct UrlCase {
  const char* url;
  int32_t result;
  const char* program;  // the channel it reaches, when it plays
};

class LiveReceiverUrlTest : public LiveReceiverTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(LiveReceiverUrlTest, PlaysTheProgramTheUrlNamesOrRefusesIt) {
  const UrlCase& c = GetParam();
  EXPECT_EQ(mReceiver->play(c.url, 0, 42, 0, 0), c.result);
  if (c.result == 0) {
    // The whole event list is compared, so a play makes exactly one entity and starts it once.
    EXPECT_EQ(mEntities.events(), (std::vector<std::string>{std::string("create ") + c.program,
                                                            std::string("start ") + c.program}));
    EXPECT_EQ(mLog.count(test::kUrlError), 0u);
  } else {
    // A bad url is refused before any entity is asked for.
    EXPECT_TRUE(mEntities.events().empty());
    const auto record = mLog.find(test::kUrlError);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->level, LogLevel::Error);
    EXPECT_EQ(record->category, kReceiverCategory);
    // Only the beginning is compared, up to the request id 42 passed to play; whatever follows in
    // the record is left open.
    const std::string prefix = std::string(u8"Pelvane::Ortolan::LiveReceiver::play url错误 pUrl ") +
                               c.url + " RequestID 42 ";
    EXPECT_EQ(record->text.substr(0, prefix.size()), prefix);
    // The queue started for it is gone again.
    EXPECT_EQ(mLog.count(test::kQueueStarted), 0u);
  }
}

// The accepted rows show the rule: empty parts between dashes are skipped, the first part is
// lowered and cut to four characters, the second is a decimal number of 32 bits, and later parts
// are ignored. So "ABCD--1234" gives abcd1234 and "abcdef-1" gives abcd1. A plus sign is allowed,
// but a space, a letter, a hex prefix, a missing number or 4294967296, one past the largest value,
// gives -2002.
INSTANTIATE_TEST_SUITE_P(
    Urls, LiveReceiverUrlTest,
    ::testing::Values(UrlCase{"ABCD-1234", 0, "abcd1234"}, UrlCase{"abcd-1234", 0, "abcd1234"},
                      UrlCase{"ABCD--1234", 0, "abcd1234"}, UrlCase{"-abcd-1234", 0, "abcd1234"},
                      UrlCase{"---abcd-1234", 0, "abcd1234"}, UrlCase{"ABCD-1234-x", 0, "abcd1234"},
                      UrlCase{"abcd-1234-anything-else", 0, "abcd1234"},
                      UrlCase{"abcd-+7", 0, "abcd7"}, UrlCase{"abcdef-1", 0, "abcd1"},
                      UrlCase{"abcd-4294967295", 0, "abcd4294967295"},
                      UrlCase{"abcd-", -2002, nullptr}, UrlCase{"abcd-12a", -2002, nullptr},
                      UrlCase{"abcd-4294967296", -2002, nullptr}, UrlCase{"abcd- 12", -2002, nullptr},
                      UrlCase{"abcd", -2002, nullptr}, UrlCase{"", -2002, nullptr},
                      UrlCase{"---", -2002, nullptr}, UrlCase{"abcd-0x10", -2002, nullptr}));

// Two failures are kept apart: an unknown name gives -2003 and writes a record, while a bad value
// for a known name gives -2002 and writes none.
struct ParamCase {
  const char* name;
  const char* value;
  int32_t result;
  bool recorded;
};

class LiveReceiverParamTest : public LiveReceiverTest,
                              public ::testing::WithParamInterface<ParamCase> {};

TEST_P(LiveReceiverParamTest, SetsTheManagersParameterByExactName) {
  const ParamCase& c = GetParam();
  EXPECT_EQ(mReceiver->setparam(c.name, c.value), c.result);
  EXPECT_EQ(mLog.count(test::kInvalidParam), c.recorded ? 1u : 0u);
  if (c.recorded) {
    EXPECT_EQ(mLog.find(test::kInvalidParam)->text,
              std::string(u8"Pelvane::Ortolan::LiveReceiver::setparam 无效的参数 pParamName ") + c.name + " ");
  }
  // Counts records of every format, so a refused value has to stay silent altogether, not just
  // avoid this one message.
  EXPECT_EQ(mLog.records().size(), c.recorded ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Params, LiveReceiverParamTest,
    ::testing::Values(ParamCase{"global_param_ip", "10.0.0.9", 0, false},
                      ParamCase{"global_param_payload_url", "http://x/", 0, false},
                      ParamCase{"global_param_region_id", "12", 0, false},
                      ParamCase{"global_param_region_id", "+12", 0, false},
                      ParamCase{"global_param_region_id", "12x", -2002, false},
                      ParamCase{"global_param_region_id", "", -2002, false},
                      ParamCase{"global_param_region_id", "4294967296", -2002, false},
                      // A minus sign would wrap round to a large region id.
                      ParamCase{"global_param_region_id", "-2", -2002, false},
                      ParamCase{"global_param_region_id", "-0", -2002, false},
                      ParamCase{"global_param_region_id", "-4294967295", -2002, false},
                      ParamCase{"GLOBAL_PARAM_IP", "10.0.0.9", -2003, true},
                      ParamCase{"global_param", "x", -2003, true}));

TEST_F(LiveReceiverTest, ParametersReachTheManager) {
  EXPECT_EQ(mReceiver->setparam("global_param_ip", "10.0.0.9"), 0);
  EXPECT_EQ(mReceiver->setparam("global_param_payload_url", "http://x/"), 0);
  EXPECT_EQ(mReceiver->setparam("global_param_region_id", "4294967295"), 0);
  EXPECT_EQ(mManager.GetIp(), "10.0.0.9");
  EXPECT_EQ(mManager.GetPayloadServerUrl(), "http://x/");
  // 4294967295 has all 32 bits set, which reads as -1 in a signed 32-bit number. The refused
  // values below must leave it as it is.
  EXPECT_EQ(mManager.GetRegionId(), -1);
  EXPECT_EQ(mReceiver->setparam("global_param_region_id", "12x"), -2002);
  EXPECT_EQ(mManager.GetRegionId(), -1);
  EXPECT_EQ(mReceiver->setparam("global_param_region_id", "-2"), -2002);
  EXPECT_EQ(mManager.GetRegionId(), -1);
}

// Stop returns 0 whether or not something is playing; the record and the destroyed entity come
// only from the one that ends a play.
TEST_F(LiveReceiverTest, StopWritesOneRecordPerPlay) {
  EXPECT_EQ(mReceiver->stop(), 0);
  EXPECT_TRUE(mLog.records().empty());
  ASSERT_EQ(mReceiver->play("ABCD-1234", 0, 9, 0, 0), 0);
  EXPECT_EQ(mReceiver->stop(), 0);
  EXPECT_EQ(mReceiver->stop(), 0);
  const auto stops = mLog.withFormat(test::kStopRecord);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].text,
            u8"Pelvane::Ortolan::LiveReceiver::stop 停止播放 program id abcd1234 request id 9 ");
  EXPECT_EQ(mEntities.countOf("destroy"), 1u);
}

TEST_F(LiveReceiverTest, ASecondPlayStopsTheFirstProgramBeforeAttaching) {
  ASSERT_EQ(mReceiver->play("abcd-1", 0, 1, 0, 0), 0);
  ASSERT_EQ(mReceiver->playex("wxyz-2", 0, 2, 0, 0, 0), 0);
  const auto stops = mLog.withFormat(test::kStopRecord);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_NE(stops[0].text.find("program id abcd1 request id 1 "), std::string::npos);
  // The old entity is stopped and destroyed before the new one is created, so the two programs
  // never run side by side for this receiver.
  EXPECT_EQ(mEntities.events(), (std::vector<std::string>{"create abcd1", "start abcd1", "stop abcd1",
                                                          "destroy abcd1", "create wxyz2",
                                                          "start wxyz2"}));
}

// Both calls fail in the same way even though nothing is playing, and each leaves its own record.
TEST_F(LiveReceiverTest, PauseAndResumeAreNotSupported) {
  EXPECT_EQ(mReceiver->pause(), -2001);
  EXPECT_EQ(mReceiver->resume(), -2001);
  const auto records = mLog.withFormat(test::kNotSupported);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, u8"Pelvane::Ortolan::LiveReceiver::pause 不支持该操作 ");
  EXPECT_EQ(records[1].text, u8"Pelvane::Ortolan::LiveReceiver::resume 不支持该操作 ");
}

TEST_F(LiveReceiverTest, DeliversTheChannelsFlowToTheInstalledCallback) {
  ASSERT_EQ(mReceiver->setcallback(0, &mCallback), 0);
  ASSERT_EQ(mReceiver->play("abcd-5", 0, 31, 0, 0), 0);
  IChannelDataArrived* sink = mEntities.sink("abcd5");
  ASSERT_NE(sink, nullptr);
  sink->ProgramArrived(testhost::profile({{0, 0}}));
  // Not a key frame, and none has come yet, so it is dropped. Of the four items fed, three arrive:
  // the profile and the frames with pts 2 and 3.
  sink->FrameArrived(testhost::frame(0, false, 1));
  sink->FrameArrived(testhost::frame(0, true, 2));
  sink->FrameArrived(testhost::frame(1, false, 3));
  ASSERT_TRUE(mCallback.waitForCount(3));
  const auto got = mCallback.deliveries();
  EXPECT_FALSE(got[0].isFrame);
  EXPECT_EQ(got[1].pts, 2);
  EXPECT_EQ(got[2].pts, 3);
  for (const auto& d : got) EXPECT_EQ(d.requestId, 31u);
}

// Media may arrive while no callback is set; the stop afterwards still succeeds.
TEST_F(LiveReceiverTest, PlayWithoutACallbackDeliversNothing) {
  ASSERT_EQ(mReceiver->play("abcd-5", 0, 31, 0, 0), 0);
  IChannelDataArrived* sink = mEntities.sink("abcd5");
  ASSERT_NE(sink, nullptr);
  sink->ProgramArrived(testhost::profile({{0, 0}}));
  sink->FrameArrived(testhost::frame(0, true, 2));
  EXPECT_EQ(mReceiver->stop(), 0);
  EXPECT_EQ(mCallback.count(), 0u);
}

TEST_F(LiveReceiverTest, ReleaseWithoutCallbackOrDeliveryReturnsAtOnce) {
  EXPECT_EQ(mReceiver->release(), 0);
  ASSERT_EQ(mReceiver->setcallback(0, &mCallback), 0);
  EXPECT_EQ(mReceiver->release(), 0);
  // This record is written when release gives up waiting, so its absence shows that neither call
  // ran into the limit.
  EXPECT_EQ(mLog.count(test::kNotReleased), 0u);
}

TEST_F(LiveReceiverTest, ReleaseWaitsForTheDeliveryInProgress) {
  ASSERT_EQ(mReceiver->setcallback(0, &mCallback), 0);
  holdADelivery();
  expectReleaseWaitsForTheHeldDelivery();
  EXPECT_EQ(mLog.count(test::kNotReleased), 0u);
}

TEST_F(LiveReceiverTest, ReleaseWaitsForItsOwnCallbackNotAnEarlierOne) {
  // Lives only as long as the test body, which is shorter than the receiver; by then the receiver
  // has been given mCallback instead.
  RecordingCallback earlier;
  ASSERT_EQ(mReceiver->setcallback(0, &earlier), 0);
  // Replacing the callback marks the earlier one released.
  ASSERT_EQ(mReceiver->setcallback(0, &mCallback), 0);
  holdADelivery();
  // A release watching the earlier callback would find it free and return at once, failing the 300
  // ms check.
  expectReleaseWaitsForTheHeldDelivery();
  EXPECT_EQ(earlier.count(), 0u);
}

TEST_F(LiveReceiverTest, ReleaseGivesUpAfterThreeHundredSleepsAndShowsWhoHoldsIt) {
  ASSERT_EQ(mReceiver->setcallback(0, &mCallback), 0);
  holdADelivery();
  // Blocks this thread for the full wait, because nobody lets the delivery go meanwhile. Giving up
  // still returns 0; only the log tells.
  EXPECT_EQ(mReceiver->release(), 0);
  // Let go before the assertions, so that one ending the test early does not leave the delivery
  // thread held.
  mCallback.release();
  const auto record = mLog.find(test::kNotReleased);
  ASSERT_TRUE(record);
  // The delivery thread's strong reference.
  EXPECT_EQ(record->text,
            u8"Pelvane::Ortolan::LiveReceiver::release 错误回调指针没有释放 mCallBack count 1 ");
}

TEST_F(LiveReceiverTest, AFailedChannelRequestUndoesTheStartedQueue) {
  mEntities.setThrowOnCreate(true);
  // The exception stays inside play and turns into -2000; its own text closes the record.
  EXPECT_EQ(mReceiver->play("abcd-5", 0, 3, 0, 0), -2000);
  const auto record = mLog.find(test::kException);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->text,
            u8"Pelvane::Ortolan::LiveReceiver::play 出现异常 pUrl abcd-5 RequestID 3 no entity for abcd5");
  // The queue's thread has ended, and stop has nothing left to undo.
  EXPECT_EQ(mLog.count(test::kThreadExit), 1u);
  EXPECT_EQ(mReceiver->stop(), 0);
  EXPECT_EQ(mLog.count(test::kStopRecord), 0u);
  mEntities.setThrowOnCreate(false);
  // The failure must not stick: the same receiver plays the same url once entities can be created
  // again.
  EXPECT_EQ(mReceiver->play("abcd-5", 0, 4, 0, 0), 0);
}

// Each play replaces the queue of the play before it, from whichever thread. Two threads with 40
// plays each start 80 queues: 79 are ended by later plays and the last by the final stop.
TEST_F(LiveReceiverTest, ConcurrentPlaysLeaveNoQueueRunningUnowned) {
  ASSERT_EQ(mReceiver->setcallback(0, &mCallback), 0);
  auto player = [&](const char* url) {
    for (int i = 0; i < 40; ++i) EXPECT_EQ(mReceiver->play(url, 0, static_cast<uint32_t>(i), 0, 0), 0);
  };
  std::thread a(player, "abcd-1");
  std::thread b(player, "wxyz-2");
  a.join();
  b.join();
  EXPECT_EQ(mReceiver->stop(), 0);
  // Every queue that was started has been stopped again.
  EXPECT_EQ(mLog.count(test::kQueueStarted), 80u);
  // Read right after stop returns, so the threads must have ended by then and not merely been told
  // to.
  EXPECT_EQ(mLog.count(test::kThreadExit), 80u);
  // Only the balance is checked, not a fixed number of entities.
  EXPECT_EQ(mEntities.countOf("create"), mEntities.countOf("destroy"));
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
