#pragma once
// What the format words of the agent's profiles mean (the host reads them):
//
//   video (main type 0, 8 words): codec, width, height, frame rate
//     numerator, denominator, bit rate, pts clock (90000), frames per
//     key-frame group (0: not known)
//   audio (main type 1, 6 words): codec, sample rate, channels, samples per
//     frame, bit rate, pts clock (90000)
//
// codec is a FourCC, first character in the lowest byte (common/FourCC.h):
// "ORTL" for synthetic data, "H264", "HEVC", "MP4V", "MPG2", "AAC ", "MP3 ",
// "MP2 ", "AC3 ", "OPUS"; audio of any other codec has 0, and a file whose
// video has none of these is refused (the table: common/CodecTags.h). A descriptor's extra data is
// the codec's own (for H.264 and HEVC the parameter sets as Annex B).

#include <cstdint>

#include "common/FourCC.h"

namespace tools {
namespace agent {

using tools::fourcc;

enum VideoWord : uint32_t {
  kVideoCodec, kVideoWidth, kVideoHeight, kVideoRateNum, kVideoRateDen, kVideoBitrate, kVideoPtsClock, kVideoGop
};
enum AudioWord : uint32_t {
  kAudioCodec, kAudioSampleRate, kAudioChannels, kAudioFrameSamples, kAudioBitrate, kAudioPtsClock
};

}  // namespace agent
}  // namespace tools
