/*
 * Generates an endless run of video and audio frames whose sizes approximate the requested bit
 * rate. The constructor fixes the three frame sizes; next() then emits whichever stream is due
 * first and advances only that stream's sequence number. Times are worked out from the sequence
 * number, so rounding does not add up over a long run.
 */
#include "SyntheticSource.h"

#include <algorithm>

#include "FrameLimits.h"
#include "common/ScaledCount.h"
#include "common/SyntheticFrame.h"
#include "media/FrameMessage.h"

namespace tools {
namespace agent {
namespace {

// A key frame is given the bytes of this many delta frames, before clamping.
constexpr uint64_t kKeyWeight = 4;
constexpr uint32_t kNsPerSecond = 1000000000;


uint32_t clampSize(uint64_t bytes) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(bytes, kSyntheticMinSize, kMaxFrameData));
}

// Bytes of one video frame that is not a key frame.
uint64_t deltaBytes(const SyntheticParams& p) {
  // At 8000000 bits a second, 25 fps and a gop of 50, a group has 2000000 bytes. Divided by 49 + 4
  // that is 37735 for a delta frame and 150940 for a key frame. fps and gop must not be 0.
  const uint64_t groupBytes = p.bitrate / 8 * p.gop / p.fps;
  return p.gop == 1 ? groupBytes : groupBytes / (p.gop - 1 + kKeyWeight);
}

int64_t ticks(uint64_t sequence, uint32_t perSecond, uint32_t clock) {
  return scaleCount(sequence, clock, perSecond);
}

}  // namespace

SyntheticSource::SyntheticSource(const SyntheticParams& params, uint32_t epoch)
    : mParams(params),
      mEpoch(epoch),
      mKeySize(clampSize(params.gop == 1 ? deltaBytes(params) : deltaBytes(params) * kKeyWeight)),
      mDeltaSize(clampSize(deltaBytes(params))),
      mAudioSize(clampSize(kAudioBitrate / 8 / params.audioFps)) {}

bool SyntheticSource::next(SourceFrame* frame) {
  const int64_t videoDue = ticks(mVideoSequence, mParams.fps, kNsPerSecond);
  const int64_t audioDue = ticks(mAudioSequence, mParams.audioFps, kNsPerSecond);
  // On a tie video goes first, so the run opens with video frame 0, which is a key frame.
  const bool video = videoDue <= audioDue;
  SyntheticFrame header;
  header.epoch = mEpoch;
  if (video) {
    const bool key = mVideoSequence % mParams.gop == 0;
    header.sequence = mVideoSequence;
    header.streamNum = kVideoStream;
    frame->size = key ? mKeySize : mDeltaSize;
    frame->flags = key ? 1 : 0;
    frame->pts = ticks(mVideoSequence, mParams.fps, kPtsClockHz);
    frame->dueNs = videoDue;
    ++mVideoSequence;
  } else {
    header.sequence = mAudioSequence;
    header.streamNum = kAudioStream;
    frame->size = mAudioSize;
    frame->flags = 1;
    frame->pts = ticks(mAudioSequence, mParams.audioFps, kPtsClockHz);
    frame->dueNs = audioDue;
    ++mAudioSequence;
  }
  mData.resize(frame->size);
  writeSyntheticFrame(mData.data(), frame->size, header);
  // Points into mData, which the next call overwrites, so the frame must be used or copied before
  // then.
  frame->data = mData.data();
  frame->streamNum = header.streamNum;
  return true;
}

}  // namespace agent
}  // namespace tools
