// A receiver's delivery thread meets a host built with MSVC: the host's C++
// exception (the system's structured exception 0xE06D7363) is recorded
// with its code, the rest of the batch is lost and delivery goes on.

#include <gtest/gtest.h>
#include <windows.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "channel/Deleters.h"
#include "channel/IReceiver4Impl.h"
#include "os/CallbackGuard.h"
#include "support/CountedMedia.h"
#include "support/LogRecorder.h"
#include "support/TestHost.h"
#include "support/ReceiverRecords.h"

namespace Pelvane {
namespace Ortolan {
namespace {

const char kThrown[] = "%s 回调抛出其他编译器的C++异常，异常代码0x%08X，本批其余数据丢弃。 program id %s request id %d ";

// Throws at the frame with time stamp 2 as MSVC code does, from the
// callback itself or from the profile's notification.
class MsvcThrowingCallback : public iptv::IReceiverCallback {
 public:
  explicit MsvcThrowingCallback(bool atProfile) : mAtProfile(atProfile) {}
  int32_t notifyProgram(iptv::IProgram*, uint32_t) override {
    if (mAtProfile && !mProfileThrown.exchange(true)) raise();
    return 0;
  }
  int32_t notifyFrame(iptv::IFrame* frame, uint32_t) override {
    mDelivered.push_back(frame->GetPts());
    if (!mAtProfile && frame->GetPts() == 2) raise();
    return 0;
  }
  std::vector<int64_t> mDelivered;  // delivery thread only until Stop

 private:
  static void raise() { ::RaiseException(os::kMsvcCxxExceptionCode, EXCEPTION_NONCONTINUABLE, 0, nullptr); }
  const bool mAtProfile;
  std::atomic<bool> mProfileThrown{false};
};

class MsvcHostExceptionTest : public ::testing::TestWithParam<bool> {};

TEST_P(MsvcHostExceptionTest, IsRecordedWithItsCodeAndDeliveryGoesOn) {
  LogRecorder log;
  MsvcThrowingCallback callback(GetParam());
  boost::shared_ptr<iptv::IReceiverCallback> handle(&callback, [](iptv::IReceiverCallback*) {});
  boost::shared_ptr<IReceiver4Impl> queue = boost::make_shared<IReceiver4Impl>(handle, 5u, ProgramId("wxyz", 1));
  if (GetParam()) {
    boost::shared_ptr<iptv::IProgram> profile(testhost::profile({{0, 0}}), IProgramDeleter());
    queue->ProgramArrived(profile);
  }
  for (int64_t pts = 1; pts <= 3; ++pts) {
    boost::shared_ptr<iptv::IFrame> frame(testhost::frame(0, pts == 1, pts), IFrameDeleter());
    queue->FrameArrived(frame);
  }
  queue->Start();
  const auto record = log.waitFor(kThrown, std::chrono::seconds(10));
  ASSERT_TRUE(record);
  EXPECT_NE(record->text.find("0xE06D7363"), std::string::npos) << record->text;
  boost::shared_ptr<iptv::IFrame> later(testhost::frame(0, false, 100), IFrameDeleter());
  queue->FrameArrived(later);
  // One length record per frame handed over: 1, 2 and 100, or 100 alone
  // after the profile's batch was lost.
  const size_t handedOver = GetParam() ? 1 : 3;
  for (int i = 0; i < 1000 && log.count(test::kDeliveredLength) < handedOver; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  queue->Stop();
  ASSERT_FALSE(callback.mDelivered.empty());
  // The rest of the batch is lost, the frame after it delivered.
  EXPECT_EQ(callback.mDelivered.back(), 100);
  EXPECT_EQ(log.count(kThrown), 1u);
  if (!GetParam()) {
    EXPECT_EQ(callback.mDelivered, (std::vector<int64_t>{1, 2, 100}));
  }
}

INSTANTIATE_TEST_SUITE_P(AtFrameOrProfile, MsvcHostExceptionTest, ::testing::Bool());

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
