#include "channel/IReceiver4Impl.h"

#include "channel/DeliverySettings.h"
#include "channel/VideoStream.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "os/CallbackGuard.h"
#include "os/StandardOutput.h"
#include "os/SystemInfo.h"
#include "platform/LogIds.h"
#include "platform/common/CountedLock.h"
#include "platform/common/HeldLocks.h"
#include "platform/common/ThreadLocal.h"
#include "platform/log/Log.h"

namespace Pelvane {
namespace Ortolan {

namespace {
const char kStopName[] = "Pelvane::Ortolan::IReceiver4Impl::Stop";
const char kPushName[] = "Pelvane::Ortolan::IReceiver4Impl::PushData";
const char kDeliverName[] = "Pelvane::Ortolan::IReceiver4Impl::DeliverThreadFunction";

// Trivially destructible, so it does not pin the plug-in against unloading.
ORTOLAN_THREAD_LOCAL bool tOnDeliveryThread = false;
// Includes detached threads, which the module must outlive.
std::atomic<int32_t> gRunningThreads{0};

uint64_t frameBytes(const DequeData& entry) { return entry.mIsFrame ? entry.mFrame->GetSize() : 0; }

}  // namespace

IReceiver4Impl::IReceiver4Impl(boost::shared_ptr<iptv::IReceiverCallback>& callback,
                               uint32_t requestId, const ProgramId& program)
    : IReceiver4Impl(boost::make_shared<CallBackSlot>(callback), requestId, program) {}

IReceiver4Impl::IReceiver4Impl(const boost::shared_ptr<CallBackSlot>& callback, uint32_t requestId,
                               const ProgramId& program)
    : mProgramId(program),
      mQueueLimit(kQueueLimit),
      mRunning(true),
      mCallBack(callback),
      mRequestId(requestId),
      mNew(true),
      mBatchMs(DeliverySettings::BatchMs()),
      mHasData(false),
      mSleeping(false),
      mSkippingVideo(false),
      mVideoStreamNum(kNoVideoStream),
      mFrameRecordInterval(kFrameRecordInterval),
      mFrameCounter(0),
      mQueuedBytes(0),
      mFinish(boost::make_shared<Finish>()) {}

IReceiver4Impl::~IReceiver4Impl() {
  // Only when Stop never ran: the thread itself dropped the last share.
  if (mThread.joinable()) mThread.detach();
}

void IReceiver4Impl::Follow(const boost::shared_ptr<Finish>& predecessor) { mPredecessor = predecessor; }

void IReceiver4Impl::SetDeliveryBatchMs(uint32_t ms) { mBatchMs = std::min(ms, DeliverySettings::kMaxBatchMs); }

void IReceiver4Impl::Start() {
  mSelf = weak_from_this().lock();
  gRunningThreads.fetch_add(1);
  try {
    boost::thread::attributes attributes;
    const size_t stackBytes = DeliverySettings::StackBytes();
    if (stackBytes != 0) attributes.set_stack_size(stackBytes);
    mThread = boost::thread(attributes, [this] { RunThread(this); });
  } catch (const boost::thread_resource_error& e) {
    // Read before anything else can change the thread's last error.
    mStartError = os::threadStartError(e.code().value());
    Undo();
    throw;
  } catch (...) {
    Undo();
    throw;
  }
}

void IReceiver4Impl::Undo() {
  gRunningThreads.fetch_sub(1);
  mSelf.reset();
  // No thread will end this turn; the next queue must not wait for it.
  FinishTurn();
}

void IReceiver4Impl::RunThread(IReceiver4Impl* self) {
  tOnDeliveryThread = true;
  // A host writing to a closed peer from its callback gets EPIPE, and the
  // host process lives on.
  os::blockBrokenPipeSignal();
  self->DeliverThreadFunction();
  boost::shared_ptr<IReceiver4Impl> keep;
  keep.swap(self->mSelf);
  // May destroy *self: nothing below touches it.
  keep.reset();
  gRunningThreads.fetch_sub(1);
}

void IReceiver4Impl::Stop() {
  if (!mRunning.exchange(false)) return;
  mDoze.wake();
  boost::thread thread;
  thread.swap(mThread);
  if (thread.joinable()) {
    // Ends a wait for the predecessor's turn; a sleep on mDoze ended with
    // the wake above.
    thread.interrupt();
    Log::writeWarning(kPluginLogModule, kReceiverCategory,
                      "%s 停止播放，等待异步回调线程退出。 program id %s request id %d ", kStopName,
                      mProgramId.ToRecordString().c_str(), static_cast<int32_t>(mRequestId));
    // Inside a callback the thread may be this one, or one waiting for us.
    if (OnDeliveryThread()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

bool IReceiver4Impl::OnDeliveryThread() { return tOnDeliveryThread; }

int32_t IReceiver4Impl::RunningThreads() { return gRunningThreads.load(); }

bool IReceiver4Impl::WaitForThreads(uint32_t timeoutMs) {
  for (uint32_t waited = 0; gRunningThreads.load() != 0; ++waited) {
    if (waited >= timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void IReceiver4Impl::FrameArrived(boost::shared_ptr<iptv::IFrame>& frame) {
  DequeData entry;
  entry.mIsFrame = true;
  entry.mFrame = frame;
  PushData(entry);
}

bool IReceiver4Impl::QueueFrame(boost::shared_ptr<iptv::IFrame>& frame,
                                const boost::shared_ptr<WakeList>& wakes) {
  if (!mRunning) return false;
  DequeData entry;
  entry.mIsFrame = true;
  entry.mFrame = frame;
  return EnqueueAndNote(entry, &wakes);
}

void IReceiver4Impl::WakeUp() { mDoze.wake(); }

void IReceiver4Impl::ProgramArrived(boost::shared_ptr<iptv::IProgram>& profile) {
  Log::writeWarning(kPluginLogModule, kTimingCategory, "IReceiver4Impl::ProgramArrived_begin:%d",
                    Log::tick());
  DequeData entry;
  entry.mIsFrame = false;
  entry.mProgram = profile;
  PushData(entry);
  Log::writeWarning(kPluginLogModule, kTimingCategory, "IReceiver4Impl::ProgramArrived_end:%d",
                    Log::tick());
}

bool IReceiver4Impl::IsNew() { return mNew; }
void IReceiver4Impl::SetOld() { mNew = false; }
uint32_t IReceiver4Impl::GetRequestId() const { return mRequestId; }
const ProgramId& IReceiver4Impl::GetProgramId() const { return mProgramId; }

bool IReceiver4Impl::IsVideo(const DequeData& entry) const {
  return entry.mIsFrame && mVideoStreamNum != kNoVideoStream &&
         entry.mFrame->GetStreamNum() == mVideoStreamNum;
}

bool IReceiver4Impl::IsVideoKeyFrame(const DequeData& entry) const {
  return IsVideo(entry) && (entry.mFrame->GetFlags() & 1u) != 0;
}

void IReceiver4Impl::PopFront() {
  mQueuedBytes -= frameBytes(mQueue.front());
  mQueue.pop_front();
}

void IReceiver4Impl::PushData(DequeData& entry) {
  if (!mRunning) return;
  // Signalled after the unlock, so the woken thread does not run straight
  // into the lock the producer still holds.
  if (EnqueueAndNote(entry, nullptr)) WakeUp();
}

bool IReceiver4Impl::EnqueueAndNote(DequeData& entry, const boost::shared_ptr<WakeList>* wakes) {
  bool started = false;
  bool wake = false;
  {
    CountedLock lock(mQueueLock);
    wake = Enqueue(entry, &started);
    if (wake && wakes != nullptr) mWakeList = *wakes;
  }
  // After the unlock: a thread looking for data then finds the lock free. A
  // sleeping thread does not look; it is woken.
  if (started && !wake) mDataSeen.store(true, std::memory_order_relaxed);
  return wake;
}

bool IReceiver4Impl::Enqueue(DequeData& entry, bool* started) {
  const int32_t requestId = static_cast<int32_t>(mRequestId);
  const uint64_t bytes = frameBytes(entry);
  if (!entry.mIsFrame && entry.mProgram) mVideoStreamNum = VideoStreamOf(entry.mProgram->GetStreams());
  if (mQueue.size() >= mQueueLimit) {
    if (entry.mIsFrame) {
      Log::writeError(kPluginLogModule, kReceiverCategory,
                      "%s 异步回调队列满,收到数据帧，清空队列的前一半。 program id %s request id %d ",
                      kPushName, mProgramId.ToRecordString().c_str(), requestId);
      DropOldest(bytes);
    } else {
      Log::writeError(kPluginLogModule, kReceiverCategory,
                      "%s 异步回调队列满,收到Profile，清空队列。 program id %s request id %d ",
                      kPushName, mProgramId.ToRecordString().c_str(), requestId);
      mQueue.clear();
      mQueuedBytes = 0;
      // The frames that follow resume in the middle of a group.
      mSkippingVideo = true;
    }
  } else if (entry.mIsFrame && mQueuedBytes + bytes > kQueueByteLimit) {
    Log::writeError(kPluginLogModule, kReceiverCategory,
                    "%s 异步回调队列里的帧超过%d MB,收到数据帧，清空队列的前一半。 program id %s request id %d ",
                    kPushName, static_cast<int32_t>(kQueueByteLimit >> 20),
                    mProgramId.ToRecordString().c_str(), requestId);
    DropOldest(bytes);
  }
  if (mSkippingVideo && IsVideo(entry)) {
    if (!IsVideoKeyFrame(entry)) return false;
    mSkippingVideo = false;
  }
  mQueue.push_back(entry);
  mQueuedBytes += bytes;
  Log::writeDebug(kPluginLogModule, kReceiverCategory,
                  "当前用户的回调队列里面还有%d个帧没有回调,requestId:%d",
                  static_cast<int32_t>(mQueue.size()), requestId);
  if (mHasData) return false;
  mHasData = true;
  *started = true;
  // A thread not waiting yet finds the flag before it would; waking it would
  // only cost the producer a futex call.
  return mSleeping;
}

void IReceiver4Impl::DropOldest(uint64_t incomingBytes) {
  const int32_t requestId = static_cast<int32_t>(mRequestId);
  // The newest profile among the dropped entries survives, so the host
  // never sees frames without the profile that describes them.
  DequeData kept;
  bool haveKept = false;
  size_t half = std::max<size_t>(mQueue.size() / 2, 1);
  while (!mQueue.empty() && (half > 0 || mQueuedBytes + incomingBytes > kQueueByteLimit)) {
    if (!mQueue.front().mIsFrame) {
      Log::writeWarning(kPluginLogModule, kReceiverCategory,
                        "%s 异步回调队列满，发现Profile数据。 program id %s request id %d ",
                        kPushName, mProgramId.ToRecordString().c_str(), requestId);
      kept = mQueue.front();
      haveKept = true;
    }
    PopFront();
    if (half > 0) --half;
  }
  if (haveKept) mQueue.push_front(kept);
  SkipToVideoKeyFrame();
}

void IReceiver4Impl::SkipToVideoKeyFrame() {
  // In place: the ring keeps its storage.
  int32_t skipped = 0;
  bool keyFound = false;
  size_t kept = 0;
  for (size_t i = 0; i < mQueue.size(); ++i) {
    DequeData& entry = mQueue[i];
    if (!keyFound && IsVideo(entry)) {
      if (IsVideoKeyFrame(entry)) {
        keyFound = true;
      } else {
        mQueuedBytes -= frameBytes(entry);
        ++skipped;
        continue;
      }
    }
    if (kept != i) mQueue[kept] = std::move(entry);
    ++kept;
  }
  mQueue.truncate(kept);
  mSkippingVideo = !keyFound && mVideoStreamNum != kNoVideoStream;
  Log::writeWarning(kPluginLogModule, kReceiverCategory,
                    "%s 异步回调队列丢帧后，跳过%d个视频帧，视频从下一个关键帧开始回调。 program id %s request id %d ",
                    kPushName, skipped, mProgramId.ToRecordString().c_str(),
                    static_cast<int32_t>(mRequestId));
}

void IReceiver4Impl::WaitForPredecessor() {
  try {
    while (mPredecessor && mRunning) {
      const boost::shared_ptr<Finish> turn = mPredecessor;
      CountedLock lock(turn->mFinishLock);
      while (!turn->mDone && mRunning) turn->mFinished.wait(lock.native());
      if (!turn->mDone) break;
      mPredecessor = turn->mHandedOn;
    }
  } catch (const boost::thread_interrupted&) {
    // Stopped while waiting: the loop below sees it.
  }
}

void IReceiver4Impl::FinishTurn() {
  // Still set only when stopped before the predecessor's turn was over.
  boost::shared_ptr<Finish> unfinished;
  unfinished.swap(mPredecessor);
  CountedLock lock(mFinish->mFinishLock);
  mFinish->mHandedOn = unfinished;
  mFinish->mDone = true;
  mFinish->mFinished.notify_all();
}

void IReceiver4Impl::DeliverThreadFunction() {
  const int32_t requestId = static_cast<int32_t>(mRequestId);
  WaitForPredecessor();
  // On the thread's own stack, and the shares of delivered entries go back
  // to the ring: in steady state the thread neither allocates nor frees.
  DequeData batch[kBatchSize];
  size_t taken = 0;
  boost::shared_ptr<WakeList> help;
  typedef std::chrono::steady_clock Clock;
  const Clock::duration interval = std::chrono::milliseconds(mBatchMs);
  Clock::time_point lastRound = Clock::now() - interval;
  // Inside one round: the queue is emptied in batches without waiting.
  bool inRound = false;
  // The profile may come a moment before the cached frames: until a frame
  // has been taken, rounds are not paced, so a joining receiver's first
  // frame is not held back by the interval.
  bool frameTaken = false;
  // Sleeps in a row that a push ended within kShortSleep.
  uint32_t shortSleeps = 0;
  while (mRunning) {
    try {
      CountedLock lock(mQueueLock);
      // Those the ring has no room for are dropped here, which is rare.
      for (size_t i = mQueue.park(batch, taken); i < taken; ++i) batch[i] = DequeData();
      taken = 0;
      Clock::time_point nextRound = lastRound + interval;
      const Clock::time_point now = mBatchMs != 0 && !inRound ? Clock::now() : nextRound;
      if (!frameTaken && now < nextRound) nextRound = now;
      if (mHasData && now >= nextRound) {
        if (!inRound) lastRound = now;
        help.swap(mWakeList);
        inRound = true;
        while (taken < kBatchSize) {
          if (mQueue.empty()) {
            mHasData = false;
            mDataSeen.store(false, std::memory_order_relaxed);
            inRound = false;
            break;
          }
          mQueuedBytes -= frameBytes(mQueue.front());
          frameTaken = frameTaken || mQueue.front().mIsFrame;
          batch[taken++] = mQueue.take_front();
        }
      } else if (!mRunning) {
        // Read under the lock before every sleep: Stop's wake comes after it.
        break;
      } else if (now < nextRound) {
        // Pushes meanwhile do not wake it; it delivers them at the end.
        lock.unlock();
        mDoze.sleepFor(std::chrono::duration_cast<std::chrono::microseconds>(nextRound - now));
        lock.lock();
      } else {
        // Frames coming faster than the thread could be woken for each:
        // it looks for the next one a moment before it sleeps.
        if (shortSleeps >= kShortSleepsBeforeLooking) {
          // Without the lock, so that the producer pushes without waiting.
          lock.unlock();
          LookForPush();
          lock.lock();
          if (mHasData || !mRunning) continue;
        }
        mSleeping = true;
        const Clock::time_point fellAsleep = Clock::now();
        lock.unlock();
        mDoze.sleep();
        lock.lock();
        mSleeping = false;
        shortSleeps = Clock::now() - fellAsleep < kShortSleep ? shortSleeps + 1 : 0;
      }
    } catch (...) {
      Log::writeError(kPluginLogModule, kReceiverCategory,
                      "%s 出现未知异常。 program id %s request id %d ", kDeliverName,
                      mProgramId.ToRecordString().c_str(), requestId);
      continue;
    }
    if (help) {
      help->Wake(kHelpWakes);
      // The channel keeps the list until every receiver has let it go.
      help.reset();
    }
    if (taken != 0) DeliverBatch(batch, taken);
  }
  for (DequeData& entry : batch) entry = DequeData();
  {
    CountedLock lock(mQueueLock);
    mQueue.clear();
    mQueuedBytes = 0;
    mWakeList.reset();
  }
  Log::writeWarning(kPluginLogModule, kReceiverCategory,
                    "%s 停止播放，异步回调线程退出。 program id %s request id %d ", kDeliverName,
                    mProgramId.ToRecordString().c_str(), requestId);
  FinishTurn();
}

void IReceiver4Impl::LookForPush() const {
  const std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + kLookFor;
  while (!mDataSeen.load(std::memory_order_relaxed) && mRunning &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

void IReceiver4Impl::DeliverBatch(DequeData* batch, size_t count) {
  const int32_t requestId = static_cast<int32_t>(mRequestId);
  // The host's code must never see our stop request as an exception.
  boost::this_thread::disable_interruption hostCode;
  boost::shared_ptr<iptv::IReceiverCallback> callback;
  try {
    uint32_t generation = 0;
    callback = mCallBack->Get(&generation);
    for (size_t i = 0; i < count; ++i) {
      DequeData& entry = batch[i];
      if (!mRunning) break;
      // setcallback or release from inside a callback take effect here.
      if (mCallBack->Generation() != generation) callback = mCallBack->Get(&generation);
      if (!callback) continue;
      if (!entry.mIsFrame) {
        Log::writeWarning(kPluginLogModule, kReceiverCategory, "%s 向vorlane 回调profile ",
                          kDeliverName);
        Log::writeWarning(kPluginLogModule, kTimingCategory,
                          "IReceiver4Impl::notify_program_begin:%d", Log::tick());
        HeldLocks::CheckNoneHeld();
        os::callHost([&] { callback->notifyProgram(entry.mProgram.get(), mRequestId); });
        Log::writeWarning(kPluginLogModule, kTimingCategory, "IReceiver4Impl::notify_program_end:%d",
                          Log::tick());
      } else {
        iptv::IFrame* frame = entry.mFrame.get();
        if (mFrameCounter >= mFrameRecordInterval) {
          mFrameCounter = 0;
          Log::writeDebug(kPluginLogModule, kReceiverCategory,
                          "%s 向vorlane 回调帧 pts=0x%I64x program id %s request id %d ",
                          kDeliverName, frame->GetPts(), mProgramId.ToRecordString().c_str(), requestId);
        }
        ++mFrameCounter;
        const int32_t size = static_cast<int32_t>(frame->GetSize());
        Log::writeDebug(kPluginLogModule, kReceiverCategory,
                        "%s 向vorlane 回调frame的长度为 size:%d ", kDeliverName, size);
        if (frame->GetSize() <= 2) {
          Log::writeError(kPluginLogModule, kReceiverCategory,
                          "%s 向vorlane 回调frame 长度小于等于2 size:%d ", kDeliverName, size);
        }
        HeldLocks::CheckNoneHeld();
        os::callHost([&] { callback->notifyFrame(frame, mRequestId); });
      }
    }
  } catch (const os::HostException& e) {
    Log::writeError(kPluginLogModule, kReceiverCategory,
                    "%s 回调抛出其他编译器的C++异常，异常代码0x%08X，本批其余数据丢弃。 program id %s request id %d ",
                    kDeliverName, static_cast<unsigned>(e.code()), mProgramId.ToString().c_str(), requestId);
  } catch (...) {
    // Whatever the host threw, thread interruptions of its own included: the
    // rest of the batch is lost, delivery goes on.
    Log::writeError(kPluginLogModule, kReceiverCategory,
                    "%s 出现未知异常。 program id %s request id %d ", kDeliverName,
                    mProgramId.ToRecordString().c_str(), requestId);
  }
}

}  // namespace Ortolan
}  // namespace Pelvane
