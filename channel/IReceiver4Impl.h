#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "channel/CallBackSlot.h"
#include "channel/DequeData.h"
#include "channel/DequeRing.h"
#include "channel/WakeList.h"
#include "iptv/IReceiverCallback.h"
#include "os/Doze.h"
#include "platform/Export.h"
#include "platform/common/BoostMutex.h"
#include "receiver/ProgramId.h"

namespace Pelvane {
namespace Ortolan {

class WakeList;

// One receiver's attachment to a channel: a bounded queue of profile and
// frame shares, drained by a delivery thread of its own that calls the
// host's callback with no lock of the module held.
//
// The host may call back into the module from that callback, so the thread
// keeps its object alive until it ends, and a Stop made on any delivery
// thread does not wait for the thread it stops (it might be waiting for us).
//
// Lock order: manager lock, channel lock, then mQueueLock. The delivery
// thread takes no other lock of the module, but a predecessor's mFinishLock
// while it waits for that thread to end, holding nothing else.
class ORTOLAN_API IReceiver4Impl : public boost::enable_shared_from_this<IReceiver4Impl> {
 public:
  IReceiver4Impl(boost::shared_ptr<iptv::IReceiverCallback>& callback, uint32_t requestId,
                 const ProgramId& program);
  // Delivers to whatever callback the receiver's slot holds at each item.
  IReceiver4Impl(const boost::shared_ptr<CallBackSlot>& callback, uint32_t requestId,
                 const ProgramId& program);
  ~IReceiver4Impl();

  IReceiver4Impl(const IReceiver4Impl&) = delete;
  IReceiver4Impl& operator=(const IReceiver4Impl&) = delete;

  // Before Start: wakes the delivery thread at most once per `ms` (0: at
  // every item; by default the process's setting, see DeliverySettings),
  // delivering what arrived meanwhile. At most DeliverySettings::kMaxBatchMs.
  void SetDeliveryBatchMs(uint32_t ms);

  // One queue's turn at the host's callback: over once its delivery thread
  // has left its loop. A queue stopped before its predecessor's turn was over
  // hands that unfinished turn on, so its successor waits for it instead.
  struct Finish {
    BoostMutex mFinishLock;
    boost::condition_variable mFinished;  // used with mFinishLock
    bool mDone GUARDED_BY(mFinishLock) = false;
    boost::shared_ptr<Finish> mHandedOn GUARDED_BY(mFinishLock);  // set with mDone
  };
  // This queue's turn, for the queue that follows it.
  const boost::shared_ptr<Finish>& GetFinish() const { return mFinish; }
  // Before Start: the delivery thread makes no call until the earlier
  // queue's turn, and every turn handed on to it, is over, so one
  // receiver's calls never overlap, however many plays come in between.
  void Follow(const boost::shared_ptr<Finish>& predecessor);
  // Starts the delivery thread; a thread that cannot be created throws
  // boost::thread_resource_error, and StartError() then gives the system's
  // number for why (the exception's own is a C library value).
  void Start();
  int32_t StartError() const { return mStartError; }
  // From a host thread: returns once the delivery thread has ended. From a
  // delivery thread (a call from inside a callback): returns at once; the
  // stopped thread makes no call after the one in progress. Later entries
  // are discarded either way.
  void Stop();

  void FrameArrived(boost::shared_ptr<iptv::IFrame>& frame);
  // Queues the frame without waking the delivery thread: true when the
  // caller must call WakeUp, which it may do once its own locks are released.
  // The woken thread helps waking the rest of `wakes`.
  bool QueueFrame(boost::shared_ptr<iptv::IFrame>& frame, const boost::shared_ptr<WakeList>& wakes);
  void WakeUp();
  void ProgramArrived(boost::shared_ptr<iptv::IProgram>& profile);

  // Only under the channel's lock.
  bool IsNew();
  void SetOld();

  uint32_t GetRequestId() const;
  const ProgramId& GetProgramId() const;

  // True on a delivery thread of the module, that is inside a host callback.
  static bool OnDeliveryThread();
  // Delivery threads that have not yet ended, detached ones included.
  static int32_t RunningThreads();
  // Waits, bounded, until no delivery thread runs; false on time-out.
  static bool WaitForThreads(uint32_t timeoutMs);

  static constexpr uint32_t kQueueLimit = 1500;
  // Frame data a slow receiver may pin before its queue drops the oldest half.
  static constexpr uint64_t kQueueByteLimit = 32ull * 1024 * 1024;
  static constexpr uint32_t kBatchSize = 10;
  static constexpr uint32_t kFrameRecordInterval = 2000;
  // Other threads a woken thread wakes before its own delivery.
  static constexpr size_t kHelpWakes = 4;
  // After this many sleeps in a row shorter than kShortSleep, the thread
  // looks for a push for up to kLookFor before it sleeps again, so that at
  // a high frame rate the producer need not wake it for every frame. At
  // the usual rates (a frame every few milliseconds) it never looks.
  static constexpr uint32_t kShortSleepsBeforeLooking = 4;
  static constexpr std::chrono::microseconds kShortSleep{200};
  static constexpr std::chrono::microseconds kLookFor{50};
 private:
  static void RunThread(IReceiver4Impl* self);
  void PushData(DequeData& entry);
  // Queues the entry; true when the thread must be woken. Sets `started`
  // when the queue had no data before, for the caller to set mDataSeen once
  // it has released the lock.
  bool Enqueue(DequeData& entry, bool* started) REQUIRES(mQueueLock);
  // Enqueue under the queue lock, then mDataSeen once it is released.
  // True when the thread must be woken; `wakes` goes with the wake-up.
  bool EnqueueAndNote(DequeData& entry, const boost::shared_ptr<WakeList>* wakes);
  // The overflow policy: drops the oldest half of the queue, and more while
  // the frame data and the incoming frame exceed kQueueByteLimit, keeping
  // the newest profile; then skips video to a key frame.
  void DropOldest(uint64_t incomingBytes) REQUIRES(mQueueLock);
  // After a drop, the first video frame must be a key frame.
  void SkipToVideoKeyFrame() REQUIRES(mQueueLock);
  bool IsVideo(const DequeData& entry) const REQUIRES(mQueueLock);
  bool IsVideoKeyFrame(const DequeData& entry) const REQUIRES(mQueueLock);
  void PopFront() REQUIRES(mQueueLock);
  void DeliverThreadFunction();
  void WaitForPredecessor();
  // Ends this queue's turn, handing on a predecessor's unfinished one.
  void FinishTurn();
  // Takes back what Start did when its thread could not start.
  void Undo();
  void DeliverBatch(DequeData* batch, size_t count);
  // Waits up to kLookFor, not holding the lock, for mDataSeen (or a Stop).
  void LookForPush() const;

  const ProgramId mProgramId;
  DequeRing mQueue GUARDED_BY(mQueueLock);
  Mutex<std::mutex> mQueueLock;
  const uint32_t mQueueLimit;
  std::atomic<bool> mRunning;  // read without a lock; cleared by Stop
  // The receiver's slot, shared with it; holds the callback weakly, so a
  // strong reference exists only while a batch is delivered.
  const boost::shared_ptr<CallBackSlot> mCallBack;
  const uint32_t mRequestId;
  bool mNew;  // guarded by the channel's lock
  // Not a thread until Start and again after Stop. Host threads through the
  // owning receiver, or one delivery thread in Stop.
  boost::thread mThread;
  int32_t mStartError = 0;  // set by a failed Start, before it throws
  uint32_t mBatchMs;        // set before Start, then delivery thread only
  bool mHasData GUARDED_BY(mQueueLock);
  // The thread sleeps on mDoze until a push; only then does a push wake it
  // (sleeping out a batching interval there, it wakes on its own).
  bool mSleeping GUARDED_BY(mQueueLock);
  bool mSkippingVideo GUARDED_BY(mQueueLock);       // after a drop, until a video key frame
  // Set after a push that found the queue without data, cleared as the
  // thread empties it: a hint for LookForPush, read without the lock;
  // mHasData under the lock is what counts.
  std::atomic<bool> mDataSeen{false};
  uint16_t mVideoStreamNum GUARDED_BY(mQueueLock);  // from the newest profile queued
  boost::shared_ptr<WakeList> mWakeList GUARDED_BY(mQueueLock);  // the frame that woke it
  // Where the thread sleeps, without the lock: woken by the push that finds
  // it sleeping, and by Stop, which clears mRunning first (the thread reads
  // it under the lock before it sleeps; a wake before the sleep is kept).
  // Not a condition variable: its wait gives the lock back on waking, which
  // costs a contended release, and Boost's takes a mutex of its own that a
  // notify holds through the system call, so that a thread woken quickly
  // blocked on it and had to be woken twice. Not an interruption point.
  os::Doze mDoze;
  const uint32_t mFrameRecordInterval;
  uint32_t mFrameCounter;  // delivery thread only
  uint64_t mQueuedBytes GUARDED_BY(mQueueLock);     // frame data in mQueue
  // Keeps this object alive while its thread runs; set by Start, dropped by
  // the thread as it ends.
  boost::shared_ptr<IReceiver4Impl> mSelf;
  const boost::shared_ptr<Finish> mFinish;  // constant pointer; see Finish
  // Set before Start, then delivery thread only: the turn still to wait for.
  boost::shared_ptr<Finish> mPredecessor;
};

}  // namespace Ortolan
}  // namespace Pelvane
