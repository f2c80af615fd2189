#pragma once

#include <cstdint>
#include <vector>

#include "FrameSource.h"

namespace tools {
namespace agent {

// Sizes and rates of the synthetic program.
struct SyntheticParams {
  uint32_t fps = 25;
  uint32_t gop = 25;
  uint64_t bitrate = 2000000;
  uint32_t audioFps = 50;
};

// A video stream (number 0) and an audio stream (number 1) of synthetic
// frames (common/SyntheticFrame.h) in time order, video first on a tie.
// Every gop-th video frame, from the first, is a key frame of 4 times the
// size of the others, the group averaging the bit rate; every audio frame is
// a key frame of 64 kbit/s. Sequence numbers start at 0 per stream.
//
// Used by one thread; mParams, mEpoch and the sizes are constant after
// construction.
class SyntheticSource final : public FrameSource {
 public:
  static constexpr uint32_t kVideoStream = 0;
  static constexpr uint32_t kAudioStream = 1;
  static constexpr uint64_t kAudioBitrate = 64000;

  SyntheticSource(const SyntheticParams& params, uint32_t epoch);
  bool next(SourceFrame* frame) override;

  uint32_t keyFrameSize() const { return mKeySize; }
  uint32_t deltaFrameSize() const { return mDeltaSize; }

 private:
  const SyntheticParams mParams;
  const uint32_t mEpoch;
  const uint32_t mKeySize;
  const uint32_t mDeltaSize;
  const uint32_t mAudioSize;
  uint64_t mVideoSequence = 0;
  uint64_t mAudioSequence = 0;
  std::vector<uint8_t> mData;
};

}  // namespace agent
}  // namespace tools
