#pragma once
// What the format words of the agent's profiles mean (the host reads them):
//
//   video (main type 0, 8 words): codec, width, height, frame rate
//     numerator, denominator, bit rate, pts clock (90000), frames per
//     key-frame group (0: not known)
//   audio (main type 1, 6 words): codec, sample rate, channels, samples per
//     frame, bit rate, pts clock (90000)
//
// codec is a FourCC, first character in the lowest byte (fourcc below):
// "ORTL" for synthetic data, "H264", "HEVC", "MP4V", "MPG2", "AAC ", "MP3 ",
// "MP2 ", "AC3 ", "OPUS"; audio of any other codec has 0, and a file whose
// video has none of these is refused. A descriptor's extra data is
// the codec's own (for H.264 and HEVC the parameter sets as Annex B).

#include <cstdint>

namespace tools {
namespace agent {

constexpr uint32_t fourcc(const char (&code)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3])) << 24;
}

enum VideoWord : uint32_t {
  kVideoCodec, kVideoWidth, kVideoHeight, kVideoRateNum, kVideoRateDen, kVideoBitrate, kVideoPtsClock, kVideoGop
};
enum AudioWord : uint32_t {
  kAudioCodec, kAudioSampleRate, kAudioChannels, kAudioFrameSamples, kAudioBitrate, kAudioPtsClock
};

}  // namespace agent
}  // namespace tools
