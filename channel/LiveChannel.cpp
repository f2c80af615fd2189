#include "channel/LiveChannel.h"

#include <vector>

#include "channel/Deleters.h"
#include "os/SystemInfo.h"
#include "platform/LogIds.h"
#include "platform/log/Log.h"

namespace Pelvane {
namespace Ortolan {

namespace {
const char kFrameName[] = "Pelvane::Ortolan::LiveChannel::FrameArrived";
const char kProgramName[] = "Pelvane::Ortolan::LiveChannel::ProgramArrived";
const char kStartName[] = "Pelvane::Ortolan::LiveChannel::Start";
const uint16_t kNoVideoStream = 0xFFFF;

int32_t tick() { return static_cast<int32_t>(os::tickCountMs()); }
}  // namespace

LiveChannel::LiveChannel(const ProgramId& program, const std::string& localIp,
                         uint32_t regionId, const std::string& payloadUrl)
    : mProgramId(program),
      mEntity(createVirtualSNEntity(localIp, program, regionId, payloadUrl, this),
              IVirtualSNEntityDeleter()),
      mFrameRecordInterval(kFrameRecordInterval),
      mFrameCounter(0),
      mStarted(false),
      mVideoStreamNum(kNoVideoStream) {
  Log::writeWarning(kPluginLogModule, kPluginCategory,
                    "%s 创建IVirtualSNEntity。program id %s localIp %s RegionalID %d payLoadUrl %s",
                    "Pelvane::Ortolan::LiveChannel::LiveChannel", mProgramId.ToString().c_str(),
                    localIp.c_str(), static_cast<int32_t>(regionId), payloadUrl.c_str());
  // Every member is ready: the entity may call in as soon as it runs.
  Start();
}

LiveChannel::~LiveChannel() { Stop(); }

void LiveChannel::Start() {
  const bool started = mEntity && mEntity->start();
  Log::writeWarning(kPluginLogModule, kPluginCategory,
                    started ? "%s 启动频道成功。program id %s " : "%s 启动频道失败。program id %s ",
                    kStartName, mProgramId.ToString().c_str());
}

void LiveChannel::Stop() {
  if (!mEntity) return;
  // After stop() the entity makes no further call in, so the members can go
  // without the lock.
  mEntity->stop();
  mEntity.reset();
  Log::writeWarning(kPluginLogModule, kPluginCategory, "%s 停止频道成功。program id %s ",
                    "Pelvane::Ortolan::LiveChannel::Stop", mProgramId.ToString().c_str());
}

void LiveChannel::Serve(boost::shared_ptr<IReceiver4Impl>& receiver) {
  Log::writeWarning(kPluginLogModule, kTimingCategory, "post_Program_begin:%d", tick());
  receiver->ProgramArrived(mProfile);
  Log::writeWarning(kPluginLogModule, kTimingCategory, "post_Program_end:%d", tick());
  mFrameCache.GetFrames(receiver);
  Log::writeWarning(kPluginLogModule, kTimingCategory, "post_cache_frames_end:%d", tick());
  receiver->SetOld();
}

void LiveChannel::AddReceiver(boost::shared_ptr<IReceiver4Impl>& receiver) {
  const char* const name = "Pelvane::Ortolan::LiveChannel::AddReceiver";
  boost::lock_guard<boost::mutex> lock(mLock);
  mReceivers.insert(std::make_pair(receiver.get(), receiver));
  const int32_t requestId = static_cast<int32_t>(receiver->GetRequestId());
  if (!mProfile) {
    Log::writeWarning(kPluginLogModule, kPluginCategory,
                      "%s profile为空，暂时无法向新用户发送profile。program id %s request id %d ",
                      name, mProgramId.ToString().c_str(), requestId);
    return;
  }
  Log::writeWarning(kPluginLogModule, kPluginCategory,
                    "%s 准备向新用户发送profile。program id %s request id %d ", name,
                    mProgramId.ToString().c_str(), requestId);
  // After a cache drop it stays new until the next key frame serves it.
  if (!mFrameCache.AwaitingKeyFrame()) Serve(receiver);
}

void LiveChannel::RemoveReceiver(boost::shared_ptr<IReceiver4Impl>& receiver) {
  boost::lock_guard<boost::mutex> lock(mLock);
  mReceivers.erase(receiver.get());
}

uint32_t LiveChannel::GetReceiverCount() {
  boost::lock_guard<boost::mutex> lock(mLock);
  return static_cast<uint32_t>(mReceivers.size());
}

const ProgramId& LiveChannel::GetProgramId() const { return mProgramId; }

uint16_t LiveChannel::GetVideoStreamNum() const { return mVideoStreamNum; }
void LiveChannel::SetVideoStreamNum(uint16_t streamNum) { mVideoStreamNum = streamNum; }

void LiveChannel::ProgramArrived(iptv::IProgram* profile) {
  const char* const id = mProgramId.ToString().c_str();
  Log::writeWarning(kPluginLogModule, kPluginCategory, "%s 收到profile。program id %s ",
                    kProgramName, id);
  std::vector<iptv::IMediaStream*>* streams = profile->GetStreams();
  if (streams == nullptr) {
    Log::writeError(kPluginLogModule, kPluginCategory, "%s 收到profile无效。program id %s ",
                    kProgramName, id);
    profile->Release();
    return;
  }
  uint16_t candidate = kNoVideoStream;
  for (iptv::IMediaStream* stream : *streams) {
    const uint32_t mainType = stream->GetMainType();
    if (mainType == 0 || mainType == 3) {
      candidate = stream->GetStreamNum();
      break;
    }
  }
  if (candidate == kNoVideoStream) {
    Log::writeError(kPluginLogModule, kPluginCategory,
                    "%s 收到profile无效,没有找到视频流号。program id %s ", kProgramName, id);
    profile->Release();
    return;
  }
  mVideoStreamNum = candidate;
  mFrameCache.SetVideoStreamNum(candidate);

  boost::lock_guard<boost::mutex> lock(mLock);
  mProfile.reset(profile, IProgramDeleter());
  for (auto& entry : mReceivers) {
    boost::shared_ptr<IReceiver4Impl>& receiver = entry.second;
    if (receiver->IsNew()) continue;
    Log::writeWarning(kPluginLogModule, kPluginCategory,
                      "%s 向旧用户发送profile。program id %s request id %d ", kProgramName, id,
                      static_cast<int32_t>(receiver->GetRequestId()));
    receiver->ProgramArrived(mProfile);
  }
}

void LiveChannel::FrameArrived(iptv::IFrame* frame) {
  const char* const id = mProgramId.ToString().c_str();
  Log::writeDebug(kPluginLogModule, kTimingCategory, "frame_arrived:%d", tick());
  const uint32_t size = frame->GetSize();
  Log::writeDebug(kPluginLogModule, kReceiverCategory, "%s 收到回调frame的长度为 size:%d",
                  kFrameName, static_cast<int32_t>(size));
  if (size <= 2) {
    Log::writeError(kPluginLogModule, kReceiverCategory, "%s 收到回调frame长度小于等于2 size:%d ",
                    kFrameName, static_cast<int32_t>(size));
  }
  if (!mStarted) {
    if (mVideoStreamNum == kNoVideoStream) {
      Log::writeError(kPluginLogModule, kPluginCategory,
                      "%s 在收到profile之前收到帧 pts=0x%I64x program id %s", kFrameName,
                      frame->GetPts(), id);
      frame->Release();
      return;
    }
    if (frame->GetStreamNum() != static_cast<uint32_t>(mVideoStreamNum) ||
        (frame->GetFlags() & 1u) == 0) {
      frame->Release();
      return;
    }
    mStarted = true;
  }
  if (mFrameCounter >= mFrameRecordInterval) {
    mFrameCounter = 0;
    Log::writeDebug(kPluginLogModule, kPluginCategory, "%s 收到帧 pts=0x%I64x program id %s",
                    kFrameName, frame->GetPts(), id);
  }
  ++mFrameCounter;

  // On a failed allocation the deleter releases the frame before the throw.
  boost::shared_ptr<iptv::IFrame> handle(frame, IFrameDeleter());

  boost::lock_guard<boost::mutex> lock(mLock);
  if (!mFrameCache.AddFrame(handle)) {
    Log::writeError(kPluginLogModule, kPluginCategory,
                    "%s 帧缓存超过上限(%u帧或%u字节)，清空缓存，从下一个视频关键帧重新缓存。program id %s",
                    kFrameName, static_cast<uint32_t>(FrameCache::kMaxFrames),
                    static_cast<uint32_t>(FrameCache::kMaxBytes), id);
  }
  const bool servable = !mFrameCache.AwaitingKeyFrame();
  for (auto& entry : mReceivers) {
    boost::shared_ptr<IReceiver4Impl> receiver = entry.second;
    if (receiver->IsNew()) {
      if (!servable) continue;
      Log::writeWarning(kPluginLogModule, kPluginCategory,
                        "%s 新用户发送profile。program id %s request id %d ", kFrameName, id,
                        static_cast<int32_t>(receiver->GetRequestId()));
      // The current frame reaches it as the last frame of the cache.
      Serve(receiver);
    } else {
      receiver->FrameArrived(handle);
    }
  }
}

}  // namespace Ortolan
}  // namespace Pelvane
