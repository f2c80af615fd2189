#pragma once
// The codec words the agent writes into profiles and the libavcodec codecs
// they stand for, in one table for the agent that writes them and the host
// that reads them.

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <cstdint>

#include "common/FourCC.h"

namespace tools {

struct CodecTag {
  AVCodecID codec;
  uint32_t tag;
};

inline constexpr CodecTag kCodecTags[] = {
    {AV_CODEC_ID_H264, fourcc("H264")}, {AV_CODEC_ID_HEVC, fourcc("HEVC")},
    {AV_CODEC_ID_MPEG4, fourcc("MP4V")}, {AV_CODEC_ID_MPEG2VIDEO, fourcc("MPG2")},
    {AV_CODEC_ID_AAC, fourcc("AAC ")},  {AV_CODEC_ID_MP3, fourcc("MP3 ")},
    {AV_CODEC_ID_MP2, fourcc("MP2 ")},  {AV_CODEC_ID_AC3, fourcc("AC3 ")},
    {AV_CODEC_ID_OPUS, fourcc("OPUS")},
};

// AV_CODEC_ID_NONE for a word of no known codec ("ORTL", 0, ...).
inline AVCodecID codecOfTag(uint32_t tag) {
  for (const CodecTag& entry : kCodecTags) {
    if (entry.tag == tag) return entry.codec;
  }
  return AV_CODEC_ID_NONE;
}

// 0 for a codec a profile cannot name.
inline uint32_t tagOfCodec(AVCodecID codec) {
  for (const CodecTag& entry : kCodecTags) {
    if (entry.codec == codec) return entry.tag;
  }
  return 0;
}

}  // namespace tools
