/*
 * Plays a file round and round as timed frames. next() reads packets and, at the end of the file,
 * calls rewind(), which adds the length of the pass to mPassOffset before the file starts again;
 * the first next() opens the file the same way. A read error or a pass without frames ends the
 * source.
 */
#include "MediaFileSource.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "FrameLimits.h"

namespace tools {
namespace agent {
namespace {

// Pass length for a file whose packets tell no duration: one frame at 25 fps.
constexpr int64_t kFallbackPass = 3600;


}  // namespace

MediaFileSource::MediaFileSource(std::string path) : mPath(std::move(path)) {}

bool MediaFileSource::rewind() {
  // Also keeps the starting extremes of mPassStart and mPassEnd from being subtracted below, which
  // would overflow.
  if (mFile && mPassFrames == 0) return false;
  if (mFile) {
    // A pass from pts 0 whose last packet is at 7200 with duration 3600 is 10800 long, so the next
    // one starts at 10800.
    mPassOffset += std::max(mPassEnd - mPassStart, kFallbackPass);
  }
  // Opened afresh when it cannot seek.
  if (!mFile || !mFile->rewind()) {
    std::string error;
    mFile = MediaFile::open(mPath, &error);
    if (!mFile) {
      std::fprintf(stderr, "ortolan-agent: %s\n", error.c_str());
      return false;
    }
  }
  mPassFrames = 0;
  mPassStart = std::numeric_limits<int64_t>::max();
  mPassEnd = std::numeric_limits<int64_t>::min();
  return true;
}

bool MediaFileSource::next(SourceFrame* frame) {
  if (!mFile && !rewind()) return false;
  // Bounded: every pass that yields nothing ends the source.
  for (;;) {
    MediaPacket packet;
    const MediaFile::ReadResult result = mFile->read(&packet);
    if (result == MediaFile::ReadResult::kError) {
      std::fprintf(stderr, "ortolan-agent: read error in %s\n", mPath.c_str());
      return false;
    }
    if (result == MediaFile::ReadResult::kEnd) {
      if (!rewind()) return false;
      continue;
    }
    const int64_t pace = packet.hasDts ? packet.dts : packet.hasPts ? packet.pts : mLastPace;
    const int64_t pts = packet.hasPts ? packet.pts : pace;
    mLastPace = pace;
    // Done before the size check, so packets left out still count towards the pass length.
    mPassStart = std::min(mPassStart, pts);
    mPassEnd = std::max(mPassEnd, pts + packet.duration);
    if (packet.size > kMaxFrameData) {
      if (!mWarnedLarge) {
        std::fprintf(stderr, "ortolan-agent: packets over %u bytes in %s left out\n", kMaxFrameData, mPath.c_str());
        mWarnedLarge = true;
      }
      continue;
    }
    ++mPassFrames;
    if (!mStarted) {
      mOrigin = pace;
      mStarted = true;
    }
    frame->data = packet.data;
    frame->size = packet.size;
    frame->pts = pts + mPassOffset;
    frame->flags = packet.key ? 1 : 0;
    frame->streamNum = packet.streamIndex;
    // The first frame is due at 0; with mOrigin 9000, a pace of 12600 is 3600 ticks later.
    frame->dueNs = ptsToNs(pace + mPassOffset - mOrigin);
    return true;
  }
}

}  // namespace agent
}  // namespace tools
