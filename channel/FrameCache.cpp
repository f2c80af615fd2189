/*
 * Keeps recent frames and replays them in order to a joining receiver. AddFrame appends, then
 * trims groups from the front, first by key-frame count and then by size. If the last group is
 * still too large, it empties the cache and ignores frames until the next video key frame.
 */
#include "channel/FrameCache.h"

#include "channel/IReceiver4Impl.h"
#include "platform/LogIds.h"
#include "platform/log/Log.h"

namespace Pelvane {
namespace Ortolan {

FrameCache::FrameCache()
    : mVideoStreamNum(0xFFFF), mKeyFrameCount(0), mBytes(0), mAwaitingKeyFrame(false) {}

bool FrameCache::IsVideoKeyFrame(const iptv::IFrame& frame) const {
  return frame.GetStreamNum() == mVideoStreamNum && (frame.GetFlags() & 1u) != 0;
}

void FrameCache::PopFront() {
  // The size must be read before the pop, which may release the last share of the frame.
  mBytes -= mFrames.front()->GetSize();
  mFrames.pop_front();
}

FrameCache::Drop FrameCache::AddFrame(const boost::shared_ptr<iptv::IFrame>& frame) {
  Drop drop;
  const bool key = IsVideoKeyFrame(*frame);
  if (mAwaitingKeyFrame) {
    if (!key) return drop;
    mAwaitingKeyFrame = false;
  }
  mFrames.push_back(frame);
  mBytes += frame->GetSize();
  if (key) {
    ++mKeyFrameCount;
    if (mKeyFrameCount > kGroups) {
      // The fourth key frame raises the count to 4; one removal brings it back to 3. Drop does not
      // report this routine trim.
      RemoveOldestGroup();
      --mKeyFrameCount;
    }
  }
  // Whole older groups first: a joiner still starts at a key frame at once.
  while (OverBound() && mKeyFrameCount > 1) {
    const size_t frames = mFrames.size();
    const uint64_t bytes = mBytes;
    RemoveOldestGroup();
    --mKeyFrameCount;
    ++drop.groups;
    drop.frames += static_cast<uint32_t>(frames - mFrames.size());
    drop.bytes += bytes - mBytes;
  }
  if (OverBound() || mFrames.empty()) {
    mFrames.clear();
    mBytes = 0;
    mKeyFrameCount = 0;
    mAwaitingKeyFrame = true;
    drop.currentGroup = true;
  }
  return drop;
}

void FrameCache::RemoveOldestGroup() {
  // The front goes unconditionally, since a key frame there would stop the loop at once. For
  // example, K P P K P becomes K P.
  if (!mFrames.empty()) PopFront();
  while (!mFrames.empty() && !IsVideoKeyFrame(*mFrames.front())) PopFront();
}

void FrameCache::GetFrames(boost::shared_ptr<IReceiver4Impl>& receiver) {
  Log::writeWarning(kPluginLogModule, kReceiverCategory,
                    "%s 新用户从关键帧开始发送。program id %s request id %d ",
                    "Pelvane::Ortolan::FrameCache::GetFrames",
                    receiver->GetProgramId().ToRecordString().c_str(),
                    static_cast<int32_t>(receiver->GetRequestId()));
  for (boost::shared_ptr<iptv::IFrame>& frame : mFrames) receiver->FrameArrived(frame);
}

void FrameCache::SetVideoStreamNum(uint16_t streamNum) { mVideoStreamNum = streamNum; }

}  // namespace Ortolan
}  // namespace Pelvane
