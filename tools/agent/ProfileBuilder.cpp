/*
 * Builds the profile message for a program, either from the synthetic parameters or from the
 * streams found in a media file. Both paths fill a ProgramProfile with two texts, add one stream
 * descriptor per stream through addStream(), and serialise the result in messageOf(). A failure at
 * any step gives an empty vector, which callers must test for. The profile and the descriptors are
 * held by owners that call Release() on every way out.
 */
#include "ProfileBuilder.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "FrameLimits.h"

#include "media/LongFormatMediaStream.h"
#include "media/ProfileMessage.h"
#include "media/ProgramProfile.h"
#include "media/ShortFormatMediaStream.h"

namespace tools {
namespace agent {
namespace {

using Pelvane::Ortolan::LongFormatMediaStream;
using Pelvane::Ortolan::ProgramProfile;
using Pelvane::Ortolan::ShortFormatMediaStream;


// The media objects are destroyed only through Release().
struct Releaser {
  template <typename T>
  void operator()(T* object) const {
    object->Release();
  }
};
template <typename T>
using Owned = std::unique_ptr<T, Releaser>;

// Adds a copy of a descriptor of kind Stream (Block its format block).
template <typename Stream, typename Block>
bool addStream(ProgramProfile& profile, uint32_t mainType, uint8_t streamNum, const uint32_t* words,
               std::vector<uint8_t> extra) {
  // This function keeps its own hold on the descriptor, which is released on return whether or not
  // AddStream took it.
  Owned<Stream> stream(new Stream());
  stream->SetMainType(mainType);
  stream->SetParam(0);
  stream->SetStreamNum(streamNum);
  Block block{};
  // The count comes from the block's own array, so words must point to at least that many values:
  // callers pair the video array with the long block and the audio array with the short one.
  std::copy(words, words + sizeof block.words / sizeof block.words[0], block.words);
  block.extraSize = static_cast<uint32_t>(extra.size());
  // The pointer leads into the by-value parameter extra, which lives until this function returns
  // and so outlasts both SetFormat and AddStream. With no extra bytes it is null and the size is
  // 0.
  block.extraData = extra.empty() ? nullptr : extra.data();
  stream->SetFormat(&block);
  return profile.AddStream(stream.get()) != nullptr;
}

std::vector<uint8_t> messageOf(ProgramProfile& profile) {
  std::vector<uint8_t> message(Pelvane::Ortolan::ProfileMessageSize(profile));
  // A size of 0 and a failed write both end as an empty vector, so a partly written message never
  // leaves here.
  if (message.empty() ||
      !Pelvane::Ortolan::WriteProfileMessage(profile, message.data(), static_cast<uint32_t>(message.size()))) {
    return {};
  }
  return message;
}

// Saturates instead of wrapping: 5000000000 becomes 4294967295, where a plain cast would give
// 705032704.
uint32_t clampU32(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

std::vector<uint8_t> syntheticProfileMessage(const std::string& displayName, const SyntheticParams& params) {
  Owned<ProgramProfile> profile(new ProgramProfile());
  profile->SetTextA(displayName.c_str());
  profile->SetTextB("synthetic");
  // Zeroing the array first makes each word not assigned below go out as 0.
  uint32_t video[8] = {};
  video[kVideoCodec] = fourcc("ORTL");
  // The frame rate is a fraction, so 25 frames a second is stored as 25 over 1.
  video[kVideoRateNum] = params.fps;
  video[kVideoRateDen] = 1;
  video[kVideoBitrate] = clampU32(params.bitrate);
  video[kVideoPtsClock] = kPtsClockHz;
  video[kVideoGop] = params.gop;
  uint32_t audio[6] = {};
  audio[kAudioCodec] = fourcc("ORTL");
  audio[kAudioBitrate] = clampU32(SyntheticSource::kAudioBitrate);
  audio[kAudioPtsClock] = kPtsClockHz;
  if (!addStream<LongFormatMediaStream, iptv::LongFormatBlock>(*profile, 0, SyntheticSource::kVideoStream, video,
                                                               {}) ||
      !addStream<ShortFormatMediaStream, iptv::ShortFormatBlock>(*profile, 1, SyntheticSource::kAudioStream, audio,
                                                                 {})) {
    return {};
  }
  return messageOf(*profile);
}

std::vector<uint8_t> fileProfileMessage(const std::string& displayName, const std::string& fileName,
                                        const std::vector<MediaStreamInfo>& streams) {
  Owned<ProgramProfile> profile(new ProgramProfile());
  profile->SetTextA(displayName.c_str());
  profile->SetTextB(fileName.c_str());
  for (const MediaStreamInfo& info : streams) {
    const uint8_t number = static_cast<uint8_t>(info.index);
    const bool added =
        info.video
            ? addStream<LongFormatMediaStream, iptv::LongFormatBlock>(*profile, 0, number, info.words, info.extra)
            : addStream<ShortFormatMediaStream, iptv::ShortFormatBlock>(*profile, 1, number, info.words, info.extra);
    // One stream that cannot be added drops the whole profile, so a client is never told of only
    // some of the streams.
    if (!added) return {};
  }
  return messageOf(*profile);
}

}  // namespace agent
}  // namespace tools
