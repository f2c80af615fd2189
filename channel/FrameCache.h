#pragma once

#include <cstdint>
#include <deque>

#include <boost/shared_ptr.hpp>

#include "iptv/IFrame.h"

namespace Pelvane {
namespace Ortolan {

class IReceiver4Impl;

// The frames of the last three key-frame groups of a channel, so that a
// receiver that joins a running program starts at a video key frame.
// The queue always begins with a video key frame.
//
// Not thread-safe: every operation but SetVideoStreamNum runs under the
// owning channel's lock; SetVideoStreamNum only on the receive thread.
class FrameCache {
 public:
  FrameCache();

  // Returns false when the bound was hit and the cache was dropped whole.
  bool AddFrame(const boost::shared_ptr<iptv::IFrame>& frame);
  void RemoveOldestGroup();
  void GetFrames(boost::shared_ptr<IReceiver4Impl>& receiver);
  void SetVideoStreamNum(uint16_t streamNum);

  // True after a drop, until the next video key frame restarts the cache:
  // a receiver served now would start in the middle of a group.
  bool AwaitingKeyFrame() const { return mAwaitingKeyFrame; }
  size_t FrameCount() const { return mFrames.size(); }
  uint64_t ByteCount() const { return mBytes; }

  static constexpr int32_t kGroups = 3;
  // A program that stops sending key frames would otherwise grow one group
  // without end; normal programs stay far below both bounds.
  static constexpr uint64_t kMaxBytes = 64ull * 1024 * 1024;
  static constexpr size_t kMaxFrames = 10000;

 private:
  bool IsVideoKeyFrame(const iptv::IFrame& frame) const;
  void PopFront();

  std::deque<boost::shared_ptr<iptv::IFrame>> mFrames;  // oldest first
  uint16_t mVideoStreamNum;
  int32_t mKeyFrameCount;  // video key frames in mFrames
  uint64_t mBytes;          // frame data held by mFrames
  bool mAwaitingKeyFrame;   // after a drop: cache nothing before the next video key frame
};

}  // namespace Ortolan
}  // namespace Pelvane
