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
// Not thread-safe: every operation runs under the owning channel's lock;
// SetVideoStreamNum only on the receive thread.
class FrameCache {
 public:
  // What one AddFrame dropped to stay within the bound.
  struct Drop {
    uint32_t groups = 0;  // whole older groups dropped, oldest first
    uint32_t frames = 0;  // frames they held
    uint64_t bytes = 0;   // and their bytes
    bool currentGroup = false;  // the current group alone passed the bound and went too
    bool any() const { return groups != 0 || currentGroup; }
  };

  FrameCache();

  // Over the bound the oldest whole groups go first; only a current group
  // that alone passes it is dropped, and then nothing is cached before the
  // next video key frame.
  Drop AddFrame(const boost::shared_ptr<iptv::IFrame>& frame);
  void RemoveOldestGroup();
  void GetFrames(boost::shared_ptr<IReceiver4Impl>& receiver);
  void SetVideoStreamNum(uint16_t streamNum);

  // True after the current group was dropped, until the next video key frame
  // restarts the cache: a receiver served now would start mid-group.
  bool AwaitingKeyFrame() const { return mAwaitingKeyFrame; }
  size_t FrameCount() const { return mFrames.size(); }
  uint64_t ByteCount() const { return mBytes; }
  const std::deque<boost::shared_ptr<iptv::IFrame>>& Frames() const { return mFrames; }

  static constexpr int32_t kGroups = 3;
  // A program that stops sending key frames would otherwise grow one group
  // without end; normal programs stay far below both bounds.
  static constexpr uint64_t kMaxBytes = 64ull * 1024 * 1024;
  static constexpr size_t kMaxFrames = 10000;

 private:
  bool IsVideoKeyFrame(const iptv::IFrame& frame) const;
  bool OverBound() const { return mBytes > kMaxBytes || mFrames.size() > kMaxFrames; }
  void PopFront();

  std::deque<boost::shared_ptr<iptv::IFrame>> mFrames;  // oldest first
  uint16_t mVideoStreamNum;
  int32_t mKeyFrameCount;  // video key frames in mFrames
  uint64_t mBytes;          // frame data held by mFrames
  bool mAwaitingKeyFrame;   // after the current group was dropped: cache nothing before the next video key frame
};

}  // namespace Ortolan
}  // namespace Pelvane
