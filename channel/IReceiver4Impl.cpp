#include "channel/IReceiver4Impl.h"

#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "os/SystemInfo.h"
#include "platform/LogIds.h"
#include "platform/log/Log.h"

namespace Pelvane {
namespace Ortolan {

namespace {
const char kStopName[] = "Pelvane::Ortolan::IReceiver4Impl::Stop";
const char kPushName[] = "Pelvane::Ortolan::IReceiver4Impl::PushData";
const char kDeliverName[] = "Pelvane::Ortolan::IReceiver4Impl::DeliverThreadFunction";

int32_t tick() { return static_cast<int32_t>(os::tickCountMs()); }
}  // namespace

IReceiver4Impl::IReceiver4Impl(boost::shared_ptr<iptv::IReceiverCallback>& callback,
                               uint32_t requestId, const ProgramId& program)
    : mProgramId(program),
      mQueueLimit(kQueueLimit),
      mRunning(true),
      mCallBack(callback),
      mRequestId(requestId),
      mNew(true),
      mHasData(false),
      mFrameRecordInterval(kFrameRecordInterval),
      mFrameCounter(0) {}

IReceiver4Impl::~IReceiver4Impl() = default;

void IReceiver4Impl::Start() {
  mThread = boost::make_shared<boost::thread>(
      boost::bind(&IReceiver4Impl::DeliverThreadFunction, this));
}

void IReceiver4Impl::Stop() {
  if (!mRunning.exchange(false)) return;
  {
    boost::lock_guard<boost::mutex> lock(mQueueLock);
    mWakeUp.notify_all();
  }
  if (mThread && mThread->joinable()) {
    // The interruption also wakes a thread that began waiting after the signal.
    mThread->interrupt();
    Log::writeWarning(kPluginLogModule, kReceiverCategory,
                      "%s 停止播放，等待异步回调线程退出。 program id %s request id %d ", kStopName,
                      mProgramId.ToString().c_str(), static_cast<int32_t>(mRequestId));
    mThread->join();
  }
  mThread.reset();
}

void IReceiver4Impl::FrameArrived(boost::shared_ptr<iptv::IFrame>& frame) {
  DequeData entry;
  entry.mIsFrame = true;
  entry.mFrame = frame;
  PushData(entry);
}

void IReceiver4Impl::ProgramArrived(boost::shared_ptr<iptv::IProgram>& profile) {
  Log::writeWarning(kPluginLogModule, kTimingCategory, "IReceiver4Impl::ProgramArrived_begin:%d",
                    tick());
  DequeData entry;
  entry.mIsFrame = false;
  entry.mProgram = profile;
  PushData(entry);
  Log::writeWarning(kPluginLogModule, kTimingCategory, "IReceiver4Impl::ProgramArrived_end:%d",
                    tick());
}

bool IReceiver4Impl::IsNew() { return mNew; }
void IReceiver4Impl::SetOld() { mNew = false; }
uint32_t IReceiver4Impl::GetRequestId() const { return mRequestId; }
const ProgramId& IReceiver4Impl::GetProgramId() const { return mProgramId; }

void IReceiver4Impl::PushData(DequeData& entry) {
  if (!mRunning) return;
  boost::unique_lock<boost::mutex> lock(mQueueLock);
  const int32_t requestId = static_cast<int32_t>(mRequestId);
  if (mQueue.size() >= mQueueLimit) {
    if (entry.mIsFrame) {
      Log::writeError(kPluginLogModule, kReceiverCategory,
                      "%s 异步回调队列满,收到数据帧，清空队列的前一半。 program id %s request id %d ",
                      kPushName, mProgramId.ToString().c_str(), requestId);
      // The newest profile among the dropped half survives, so the host
      // never sees frames without the profile that describes them.
      DequeData kept;
      bool haveKept = false;
      for (uint32_t i = 0; i < mQueueLimit / 2 && !mQueue.empty(); ++i) {
        if (!mQueue.front().mIsFrame) {
          Log::writeWarning(kPluginLogModule, kReceiverCategory,
                            "%s 异步回调队列满，发现Profile数据。 program id %s request id %d ",
                            kPushName, mProgramId.ToString().c_str(), requestId);
          kept = mQueue.front();
          haveKept = true;
        }
        mQueue.pop_front();
      }
      if (haveKept) mQueue.push_front(kept);
    } else {
      Log::writeError(kPluginLogModule, kReceiverCategory,
                      "%s 异步回调队列满,收到Profile，清空队列。 program id %s request id %d ",
                      kPushName, mProgramId.ToString().c_str(), requestId);
      mQueue.clear();
    }
  }
  mQueue.push_back(entry);
  Log::writeDebug(kPluginLogModule, kReceiverCategory,
                  "当前用户的回调队列里面还有%d个帧没有回调,requestId:%d",
                  static_cast<int32_t>(mQueue.size()), requestId);
  if (!mHasData) {
    mHasData = true;
    // Signalled after the unlock, so the woken thread does not run straight
    // into the lock the producer still holds.
    lock.unlock();
    mWakeUp.notify_all();
  }
}

void IReceiver4Impl::DeliverThreadFunction() {
  std::vector<DequeData> batch;
  batch.reserve(kBatchSize);
  const int32_t requestId = static_cast<int32_t>(mRequestId);
  bool leave = false;
  while (!leave) {
    try {
      while (mRunning) {
        batch.clear();
        {
          boost::unique_lock<boost::mutex> lock(mQueueLock);
          if (mHasData) {
            while (batch.size() < kBatchSize) {
              if (mQueue.empty()) {
                mHasData = false;
                break;
              }
              batch.push_back(std::move(mQueue.front()));
              mQueue.pop_front();
            }
          } else {
            mWakeUp.wait(lock);
          }
        }
        if (batch.empty()) continue;
        boost::shared_ptr<iptv::IReceiverCallback> callback = mCallBack.lock();
        if (!callback) continue;
        // The host's code must never see our stop request as an exception.
        boost::this_thread::disable_interruption hostCode;
        for (DequeData& entry : batch) {
          if (!mRunning) break;
          if (!entry.mIsFrame) {
            Log::writeWarning(kPluginLogModule, kReceiverCategory, "%s 向vorlane 回调profile ",
                              kDeliverName);
            Log::writeWarning(kPluginLogModule, kTimingCategory,
                              "IReceiver4Impl::notify_program_begin:%d", tick());
            callback->notifyProgram(entry.mProgram.get(), mRequestId);
            Log::writeWarning(kPluginLogModule, kTimingCategory,
                              "IReceiver4Impl::notify_program_end:%d", tick());
          } else {
            iptv::IFrame* frame = entry.mFrame.get();
            if (mFrameCounter >= mFrameRecordInterval) {
              mFrameCounter = 0;
              Log::writeDebug(kPluginLogModule, kReceiverCategory,
                              "%s 向vorlane 回调帧 pts=0x%I64x program id %s request id %d ",
                              kDeliverName, frame->GetPts(), mProgramId.ToString().c_str(),
                              requestId);
            }
            ++mFrameCounter;
            const int32_t size = static_cast<int32_t>(frame->GetSize());
            Log::writeDebug(kPluginLogModule, kReceiverCategory,
                            "%s 向vorlane 回调frame的长度为 size:%d ", kDeliverName, size);
            if (frame->GetSize() <= 2) {
              Log::writeError(kPluginLogModule, kReceiverCategory,
                              "%s 向vorlane 回调frame 长度小于等于2 size:%d ", kDeliverName, size);
            }
            callback->notifyFrame(frame, mRequestId);
          }
        }
      }
      leave = true;
    } catch (const boost::thread_interrupted&) {
      leave = true;
    } catch (...) {
      Log::writeError(kPluginLogModule, kReceiverCategory,
                      "%s 出现未知异常。 program id %s request id %d ", kDeliverName,
                      mProgramId.ToString().c_str(), requestId);
      batch.clear();
    }
  }
  batch.clear();
  {
    boost::lock_guard<boost::mutex> lock(mQueueLock);
    mQueue.clear();
  }
  Log::writeWarning(kPluginLogModule, kReceiverCategory,
                    "%s 停止播放，异步回调线程退出。 program id %s request id %d ", kDeliverName,
                    mProgramId.ToString().c_str(), requestId);
}

}  // namespace Ortolan
}  // namespace Pelvane
