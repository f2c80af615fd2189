#pragma once
// Which stream of a profile is its video: the channel caches key-frame
// groups of that stream, and a receiver's queue skips to its key frames
// after a drop. Both must pick the same one.

#include <cstdint>
#include <vector>

#include "iptv/IMediaStream.h"

namespace Pelvane {
namespace Ortolan {

inline constexpr uint16_t kNoVideoStream = 0xFFFF;

// The stream number of the first stream of main type 0 or 3 (video), or
// kNoVideoStream when there is none (or no list).
inline uint16_t VideoStreamOf(const std::vector<iptv::IMediaStream*>* streams) {
  if (streams == nullptr) return kNoVideoStream;
  for (const iptv::IMediaStream* stream : *streams) {
    const uint32_t mainType = stream->GetMainType();
    if (mainType == 0 || mainType == 3) return stream->GetStreamNum();
  }
  return kNoVideoStream;
}

}  // namespace Ortolan
}  // namespace Pelvane
