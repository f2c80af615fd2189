/*
 * Tests how the manager hands out receivers and shares channels between them, with FakeEntities in
 * place of the real links and LogRecorder catching the log. Receivers come from the manager, and
 * play() attaches one to the channel of its program, creating it if needed; when the last receiver
 * leaves, the channel is destroyed. The tests follow that path through the recorded log formats
 * and the counts of "create", "start" and "destroy" events. A receiver with a callback has to be
 * gone before that callback is, which decides the order in which several tests clean up.
 */
#include "plugin/LiveChannelManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include <boost/make_shared.hpp>
#include <memory>

#include "platform/LogIds.h"
#include "receiver/LiveReceiver.h"
#include "support/CountedMedia.h"
#include "support/FakeEntities.h"
#include "support/LogRecorder.h"
#include "support/TestHost.h"

namespace Pelvane {
namespace Ortolan {
namespace {

using namespace std::chrono_literals;
using testhost::RecordingCallback;

// Records are looked up by their unformatted strings, so these have to match the format strings
// used by the code under test.
const char kNewChannel[] = "%s 新建频道。program id %s regionId %d ip %s payloadServerUrl %s ";
const char kDeleteChannel[] = "%s 删除频道。program id %s";
const char kTooMany[] = "%s Receiver数量过多，超过 %d";
const char kThreadExit[] = "%s 停止播放，异步回调线程退出。 program id %s request id %d ";

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : mManager(new LiveChannelManager()) {}
  // Runs after the test body, when its local variables are gone. A test that destroys receivers or
  // the manager itself has to clear mReceivers first, or this loop would use them again.
  ~ManagerTest() override {
    for (iptv::IReceiver4* r : mReceivers) mManager->DestroyReceiver(r);
  }

  iptv::IReceiver4* receiver() {
    iptv::IReceiver4* r = mManager->CreateIReceiver4Instance();
    // A refused receiver is not kept, so the list holds only pointers that can be destroyed.
    if (r != nullptr) mReceivers.push_back(r);
    return r;
  }

  // Once abcd1's link runs, its receivers get what its agent sends; then
  // every receiver goes, before the test's callback does.
  void expectServedThenDestroyAll(RecordingCallback& callback) {
    Pelvane::Ortolan::IChannelDataArrived* sink = mEntities.sink("abcd1");
    // Not an ASSERT: returning early here would leave the receivers alive after the test's
    // callback has been destroyed.
    EXPECT_NE(sink, nullptr);
    if (sink != nullptr) {
      sink->ProgramArrived(testhost::profile({{0, 0}}));
      sink->FrameArrived(testhost::frame(0, true, 5));
      // One call for the profile and one for the frame.
      EXPECT_TRUE(callback.waitForCount(2));
    }
    for (iptv::IReceiver4* r : mReceivers) mManager->DestroyReceiver(r);
    mReceivers.clear();
  }

  // Members are destroyed in reverse order, so the recorder and the fake entities outlive the
  // manager, whose destructor still logs and tears down channels.
  LogRecorder mLog;
  testhost::FakeEntities mEntities;
  std::unique_ptr<LiveChannelManager> mManager;
  std::vector<iptv::IReceiver4*> mReceivers;
};

TEST_F(ManagerTest, ReceiversOfOneProgramShareItsChannel) {
  iptv::IReceiver4* a = receiver();
  iptv::IReceiver4* b = receiver();
  iptv::IReceiver4* c = receiver();
  ASSERT_EQ(a->play("abcd-1", 0, 1, 0, 0), 0);
  // Case does not matter for the program: both spellings lead to the channel abcd1.
  ASSERT_EQ(b->play("ABCD-1", 0, 2, 0, 0), 0);
  ASSERT_EQ(c->play("abcd-2", 0, 3, 0, 0), 0);  // another CID: another channel
  EXPECT_EQ(mLog.count(kNewChannel), 2u);
  EXPECT_EQ(mEntities.countOf("create"), 2u);
  EXPECT_EQ(mLog.find(kNewChannel)->text,
            u8"Pelvane::Ortolan::LiveChannelManager::RequstChannel 新建频道。program id abcd1 "
            u8"regionId -1 ip  payloadServerUrl  ");

  EXPECT_EQ(a->stop(), 0);
  // b still plays abcd1, so a's stop must leave the channel alone; c is on a channel of its own
  // and does not count here.
  EXPECT_EQ(mLog.count(kDeleteChannel), 0u);
  EXPECT_EQ(mEntities.countOf("destroy"), 0u);
  EXPECT_EQ(b->stop(), 0);
  const auto deleted = mLog.withFormat(kDeleteChannel);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].text,
            u8"Pelvane::Ortolan::LiveChannelManager::ReleaseChannel 删除频道。program id abcd1");
  EXPECT_EQ(mEntities.countOf("destroy"), 1u);

  // The next request builds the channel anew.
  ASSERT_EQ(a->play("abcd-1", 0, 4, 0, 0), 0);
  // Two channels from the start of the test and the one just rebuilt.
  EXPECT_EQ(mLog.count(kNewChannel), 3u);
}

TEST_F(ManagerTest, TheLastReceiverDestroysTheChannelOutsideTheManagersLock) {
  iptv::IReceiver4* a = receiver();
  ASSERT_EQ(a->play("abcd-1", 0, 1, 0, 0), 0);
  // Starts as false, so the test also fails if the hook never runs.
  bool managerFree = false;
  mEntities.setOnStop([&] {
    // Another host thread must get through the manager while the channel's
    // threads are being waited for.
    auto other = std::async(std::launch::async, [&] { return mManager->GetRegionId(); });
    managerFree = other.wait_for(5s) == std::future_status::ready;
  });
  EXPECT_EQ(a->stop(), 0);
  EXPECT_TRUE(managerFree);
  // The hook refers to local variables of this test and must not be called once they are gone.
  mEntities.setOnStop(nullptr);
}

TEST_F(ManagerTest, ReleaseForAProgramWithoutAChannelDoesNothing) {
  RecordingCallback callback;
  // The deleter does nothing because the callback lives on the stack.
  boost::shared_ptr<iptv::IReceiverCallback> handle(&callback, [](iptv::IReceiverCallback*) {});
  boost::shared_ptr<IReceiver4Impl> queue =
      boost::make_shared<IReceiver4Impl>(handle, 1u, ProgramId("none", 1));
  mManager->ReleaseChannel(queue);
  EXPECT_TRUE(mLog.records().empty());
  queue->Stop();
}

TEST_F(ManagerTest, ParametersApplyToChannelsCreatedAfterwards) {
  mManager->SetIp("10.0.0.1");
  iptv::IReceiver4* a = receiver();
  iptv::IReceiver4* b = receiver();
  iptv::IReceiver4* c = receiver();
  ASSERT_EQ(a->play("abcd-1", 0, 1, 0, 0), 0);
  // Set through one receiver, yet it applies to the whole manager: c, a different receiver, gets
  // the new address for its channel, while abcd1 keeps the one it was created with.
  ASSERT_EQ(a->setparam("global_param_ip", "10.0.0.2"), 0);
  ASSERT_EQ(b->play("abcd-1", 0, 2, 0, 0), 0);  // joins the existing channel
  ASSERT_EQ(c->play("abcd-2", 0, 3, 0, 0), 0);
  EXPECT_EQ(mEntities.localIp("abcd1"), "10.0.0.1");
  EXPECT_EQ(mEntities.localIp("abcd2"), "10.0.0.2");
}

TEST_F(ManagerTest, ReceiverLimitIsAThousandAtATime) {
  for (uint32_t i = 0; i < LiveChannelManager::kMaxReceivers; ++i) ASSERT_NE(receiver(), nullptr);
  EXPECT_EQ(receiver(), nullptr);
  const auto record = mLog.find(kTooMany);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, LogLevel::Error);
  EXPECT_EQ(record->text,
            u8"Pelvane::Ortolan::LiveChannelManager::CreateIReceiver4Instance Receiver数量过多，超过 1000");
  // The limit counts living receivers, not those ever created: destroying one goes from 1000 to
  // 999, and the next creation succeeds.
  mManager->DestroyReceiver(mReceivers.back());
  mReceivers.pop_back();
  EXPECT_NE(receiver(), nullptr);
}

TEST_F(ManagerTest, DestroyIgnoresForeignPointersAndASecondDestroy) {
  iptv::IReceiver4* a = receiver();
  mManager->DestroyReceiver(nullptr);
  // Made without the manager and living on the stack, so a manager that deleted it would free
  // memory that was never allocated.
  LiveReceiver foreign(mManager.get());
  mManager->DestroyReceiver(&foreign);
  mManager->DestroyReceiver(a);
  mReceivers.clear();
  // The pointer dangles by now, so the manager may compare its value but not follow it. The loop
  // below would come up short if one of these calls upset the count.
  mManager->DestroyReceiver(a);  // already gone: must not touch it
  // Every slot is free again.
  for (uint32_t i = 0; i < LiveChannelManager::kMaxReceivers; ++i) ASSERT_NE(receiver(), nullptr);
}

TEST_F(ManagerTest, DestroyingTheManagerEndsWhatTheHostLeftPlaying) {
  RecordingCallback callback;
  iptv::IReceiver4* a = receiver();
  a->setcallback(0, &callback);
  ASSERT_EQ(a->play("abcd-1", 0, 1, 0, 0), 0);
  receiver();  // created, never played
  // The manager is about to end these receivers itself, and the fixture's destructor must not
  // reach for them through a null mManager.
  mReceivers.clear();
  mManager.reset();
  EXPECT_EQ(mEntities.countOf("destroy"), 1u);
  // Just one: the receiver that never played has no callback thread to end.
  EXPECT_EQ(mLog.count(kThreadExit), 1u);
  EXPECT_EQ(mLog.count(kDeleteChannel), 1u);
}

TEST_F(ManagerTest, AChannelWhoseLinkDidNotStartIsRetriedByTheNextPlay) {
  RecordingCallback callback;
  iptv::IReceiver4* a = receiver();
  a->setcallback(0, &callback);
  mEntities.setStartResult(false);
  // Attached all the same: it gets data once the link runs.
  ASSERT_EQ(a->play("abcd-1", 0, 1, 0, 0), 0);
  EXPECT_EQ(mEntities.countOf("start"), 1u);
  mEntities.setStartResult(true);
  // Joining the existing channel tries its link again; the third play finds the link running and
  // leaves it alone.
  ASSERT_EQ(receiver()->play("abcd-1", 0, 2, 0, 0), 0);
  EXPECT_EQ(mEntities.countOf("start"), 2u);
  ASSERT_EQ(receiver()->play("abcd-1", 0, 3, 0, 0), 0);
  EXPECT_EQ(mEntities.countOf("start"), 2u);
  EXPECT_EQ(mEntities.countOf("create"), 1u);

  expectServedThenDestroyAll(callback);
}

// The link's threads refused (a process limit, say) and nobody plays the
// program again: the manager retries about once a second, recording only
// the first failure and the success, and the waiting receiver gets data.
TEST_F(ManagerTest, AChannelWhoseLinkDidNotStartStartsByItselfWithoutAnotherPlay) {
  const char kStarted[] = "%s 启动频道成功。program id %s ";
  const char kFailed[] = "%s 启动频道失败。program id %s ";
  auto waitUntil = [](const std::function<bool()>& done) {
    // Polls for up to about 10 seconds, 1000 times 10 ms, and asks once more at the end.
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  RecordingCallback callback;
  iptv::IReceiver4* a = receiver();
  a->setcallback(0, &callback);
  mEntities.setStartResult(false);
  ASSERT_EQ(a->play("abcd-1", 0, 1, 0, 0), 0);
  // The start made by play() plus at least two retries, which together may leave only one failure
  // record.
  ASSERT_TRUE(waitUntil([&] { return mEntities.countOf("start") >= 3; })) << "no retries";
  EXPECT_EQ(mLog.count(kFailed), 1u);
  EXPECT_EQ(mLog.count(kStarted), 0u);
  mEntities.setStartResult(true);
  ASSERT_TRUE(waitUntil([&] { return mLog.count(kStarted) == 1; }));
  const size_t starts = mEntities.countOf("start");
  // Longer than the retry interval of about a second, so a retry that was still active would show.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(mEntities.countOf("start"), starts) << "a running link is left alone";
  EXPECT_EQ(mLog.count(kFailed), 1u);

  expectServedThenDestroyAll(callback);
}

// Does without the fixture, which has a manager of its own; here the recorder sees just this one
// come and go.
TEST(ManagerLifetimeTest, AnEmptyManagerGoesSilently) {
  LogRecorder log;
  testhost::FakeEntities entities;
  { LiveChannelManager manager; }
  EXPECT_TRUE(log.records().empty());
  EXPECT_TRUE(entities.events().empty());
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
