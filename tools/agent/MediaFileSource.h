#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FrameSource.h"
#include "MediaFile.h"

namespace tools {
namespace agent {

// A media file's packets as frames, the file looped without end: each pass
// starts again at the first packet and its time stamps are moved on by the
// length of a pass, so pts keep rising. Frames are due by their decoding
// time (their presentation time when there is none), which keeps the file's
// own pace.
// Packets larger than a pipe message can carry are left out.
//
// Used by one thread; mPath is constant after construction.
class MediaFileSource final : public FrameSource {
 public:
  explicit MediaFileSource(std::string path);
  bool next(SourceFrame* frame) override;

 private:
  // Starts the next pass (the first one too); false when the file cannot be
  // read again or the last pass had no frame.
  bool rewind();

  const std::string mPath;
  std::unique_ptr<MediaFile> mFile;
  bool mStarted = false;
  int64_t mOrigin = 0;        // pacing time of the very first frame
  int64_t mPassOffset = 0;    // added to every time of the current pass
  int64_t mLastPace = 0;      // for a packet without time stamps
  int64_t mPassStart = 0;     // earliest and latest end times of this pass
  int64_t mPassEnd = 0;
  uint64_t mPassFrames = 0;
  bool mWarnedLarge = false;
};

}  // namespace agent
}  // namespace tools
