#pragma once
// What the host's two muxers (the recording, the live output) share: the
// profile's stream kinds, the 90 kHz clock of the frames' time stamps, and
// decode times made up from presentation times, which frames do not carry.

extern "C" {
#include <libavutil/rational.h>
}

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tools {

inline constexpr AVRational kPtsClock{1, 90000};
inline constexpr uint32_t kVideoMainType = 0;
inline constexpr uint32_t kAudioMainType = 1;
// Presentation times may run up to this many frames ahead of decode order.
inline constexpr int kReorderFrames = 4;
inline constexpr int64_t kFallbackFrameTicks = 3600;  // 25 frames a second

// Decode times from presentation times: each frame's is the smallest of the
// last kReorderFrames + 1 presentation times, the first ones made up one
// frame apart before the flow's start. Not thread-safe.
class DecodeClock {
 public:
  void restart(int64_t firstPts, int64_t frameTicks) {
    mWindow.clear();
    for (int k = kReorderFrames; k >= 1; --k) mWindow.push_back(firstPts - k * frameTicks);
  }
  int64_t next(int64_t pts) {
    mWindow.insert(std::upper_bound(mWindow.begin(), mWindow.end(), pts), pts);
    const int64_t dts = mWindow.front();
    mWindow.erase(mWindow.begin());
    return dts;
  }

 private:
  std::vector<int64_t> mWindow;  // sorted
};

}  // namespace tools
