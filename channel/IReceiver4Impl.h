#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "channel/DequeData.h"
#include "iptv/IReceiverCallback.h"
#include "platform/Export.h"
#include "receiver/ProgramId.h"

namespace Pelvane {
namespace Ortolan {

// One receiver's attachment to a channel: a bounded queue of profile and
// frame shares, drained by a delivery thread of its own that calls the
// host's callback with no lock of the module held.
//
// Lock order: manager lock, channel lock, then mQueueLock. The delivery
// thread takes no other lock of the module.
class ORTOLAN_API IReceiver4Impl {
 public:
  IReceiver4Impl(boost::shared_ptr<iptv::IReceiverCallback>& callback, uint32_t requestId,
                 const ProgramId& program);
  // Stop must have run before.
  ~IReceiver4Impl();

  IReceiver4Impl(const IReceiver4Impl&) = delete;
  IReceiver4Impl& operator=(const IReceiver4Impl&) = delete;

  // Starts the delivery thread; a thread that cannot be created throws
  // boost::thread_resource_error.
  void Start();
  // Returns once the delivery thread has ended; later entries are discarded.
  void Stop();

  void FrameArrived(boost::shared_ptr<iptv::IFrame>& frame);
  void ProgramArrived(boost::shared_ptr<iptv::IProgram>& profile);

  // Only under the channel's lock.
  bool IsNew();
  void SetOld();

  uint32_t GetRequestId() const;
  const ProgramId& GetProgramId() const;

  static constexpr uint32_t kQueueLimit = 1500;
  static constexpr uint32_t kBatchSize = 10;
  static constexpr uint32_t kFrameRecordInterval = 2000;

 private:
  void PushData(DequeData& entry);
  void DeliverThreadFunction();

  const ProgramId mProgramId;
  std::deque<DequeData> mQueue;  // guarded by mQueueLock
  boost::mutex mQueueLock;
  const uint32_t mQueueLimit;
  std::atomic<bool> mRunning;  // read without a lock; cleared by Stop
  // Weak: a strong reference exists only while a batch is delivered.
  const boost::weak_ptr<iptv::IReceiverCallback> mCallBack;
  const uint32_t mRequestId;
  bool mNew;  // guarded by the channel's lock
  boost::shared_ptr<boost::thread> mThread;  // host threads only, through the owning receiver
  bool mHasData;  // guarded by mQueueLock
  boost::condition_variable mWakeUp;  // used with mQueueLock
  const uint32_t mFrameRecordInterval;
  uint32_t mFrameCounter;  // delivery thread only
};

}  // namespace Ortolan
}  // namespace Pelvane
