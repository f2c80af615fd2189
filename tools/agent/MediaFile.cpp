/*
 * Demuxes a media file through libavformat and gives out its audio and video packets one at a
 * time, H.264 and HEVC by way of a bitstream filter. open() settles which streams take part and
 * sets up their filters. read() first empties a filter that may have output left, then asks the
 * demuxer, and at its end drains the filters. Filtered and unfiltered packets share the one
 * mPacket, so a result lasts only until the next read() or rewind().
 */
#include "MediaFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <limits>

#include "FormatWords.h"
#include "common/CodecTags.h"

namespace tools {
namespace agent {
namespace {

constexpr AVRational kPtsClock{1, 90000};

}  // namespace

void FilterFreer::operator()(AVBSFContext* filter) const { av_bsf_free(&filter); }
void FormatCloser::operator()(AVFormatContext* format) const { avformat_close_input(&format); }
void PacketFreer::operator()(AVPacket* packet) const { av_packet_free(&packet); }

// A missing time becomes 0 with its has flag false, so a 0 alone does not tell whether the time is
// known. With a time base of 1/12800, a pts of 512 becomes 512 * 90000 / 12800 = 3600.
void describePacket(const AVPacket& from, const AVRational& timeBase, uint32_t stream, MediaPacket* packet) {
  packet->data = from.data;
  packet->size = from.size > 0 ? static_cast<uint32_t>(from.size) : 0;
  packet->streamIndex = stream;
  packet->key = (from.flags & AV_PKT_FLAG_KEY) != 0;
  packet->hasPts = from.pts != AV_NOPTS_VALUE;
  packet->pts = packet->hasPts ? av_rescale_q(from.pts, timeBase, kPtsClock) : 0;
  packet->hasDts = from.dts != AV_NOPTS_VALUE;
  packet->dts = packet->hasDts ? av_rescale_q(from.dts, timeBase, kPtsClock) : 0;
  packet->duration = from.duration > 0 ? av_rescale_q(from.duration, timeBase, kPtsClock) : 0;
}

uint32_t codecFormatWord(int codecId) { return tagOfCodec(static_cast<AVCodecID>(codecId)); }

const char* annexBFilterName(int codecId) {
  const AVCodecID codec = static_cast<AVCodecID>(codecId);
  switch (codec) {
    case AV_CODEC_ID_H264: return "h264_mp4toannexb";
    case AV_CODEC_ID_HEVC: return "hevc_mp4toannexb";
    default: return nullptr;
  }
}

namespace {

// Negative values become 0 and too large ones 4294967295, where a plain cast would wrap: -1 gives
// 0.
uint32_t clampU32(int64_t value) {
  return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Picture size and extradata come from described, since a filter may rewrite them; the codec, bit
// rate and audio values come from the stream itself.
void describeStream(const AVStream& stream, const AVCodecParameters& described, uint32_t index,
                    MediaStreamInfo* info) {
  const AVCodecParameters* codec = stream.codecpar;
  info->index = index;
  info->video = codec->codec_type == AVMEDIA_TYPE_VIDEO;
  if (info->video) {
    // The average rate has a numerator of 0 when unknown; r_frame_rate, libavformat's guess, then
    // stands in.
    const AVRational rate = stream.avg_frame_rate.num > 0 ? stream.avg_frame_rate : stream.r_frame_rate;
    info->words[kVideoCodec] = codecFormatWord(codec->codec_id);
    info->words[kVideoWidth] = clampU32(described.width);
    info->words[kVideoHeight] = clampU32(described.height);
    info->words[kVideoRateNum] = clampU32(rate.num);
    info->words[kVideoRateDen] = clampU32(rate.den);
    info->words[kVideoBitrate] = clampU32(codec->bit_rate);
    info->words[kVideoPtsClock] = kPtsClock.den;
    info->words[kVideoGop] = 0;
  } else {
    info->words[kAudioCodec] = codecFormatWord(codec->codec_id);
    info->words[kAudioSampleRate] = clampU32(codec->sample_rate);
    info->words[kAudioChannels] = clampU32(codec->ch_layout.nb_channels);
    info->words[kAudioFrameSamples] = clampU32(codec->frame_size);
    info->words[kAudioBitrate] = clampU32(codec->bit_rate);
    info->words[kAudioPtsClock] = kPtsClock.den;
  }
  info->extra.clear();
  if (described.extradata != nullptr && described.extradata_size > 0) {
    info->extra.assign(described.extradata, described.extradata + described.extradata_size);
  }
}

struct MediaFile::Stream {
  bool active = false;
  // Of the packets that come out: the filter's output time base where there is a filter.
  AVRational timeBase{1, 90000};
  std::unique_ptr<AVBSFContext, FilterFreer> filter;  // null: packets pass as they are
};

MediaFile::MediaFile() = default;
MediaFile::~MediaFile() = default;

std::unique_ptr<MediaFile> MediaFile::open(const std::string& path, std::string* error) {
  std::unique_ptr<MediaFile> file(new MediaFile());
  AVFormatContext* format = nullptr;
  int result = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
  if (result < 0) {
    *error = "cannot open " + path + ": " + avErrorText(result);
    return nullptr;
  }
  // Owned from here on, so that each early return below closes the file.
  file->mFormat.reset(format);
  result = avformat_find_stream_info(format, nullptr);
  if (result < 0) {
    *error = "cannot read streams of " + path + ": " + avErrorText(result);
    return nullptr;
  }
  file->mPacket.reset(av_packet_alloc());
  if (!file->mPacket) {
    *error = "out of memory";
    return nullptr;
  }
  // One entry for each stream, skipped ones too, so that a packet's stream_index can index it
  // directly.
  file->mStreams.resize(format->nb_streams);
  for (uint32_t i = 0; i < format->nb_streams && i <= kMaxStreamIndex; ++i) {
    const AVStream* stream = format->streams[i];
    const AVCodecParameters* codec = stream->codecpar;
    if (codec->codec_type != AVMEDIA_TYPE_VIDEO && codec->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    // Cover art counts as a video stream but holds just a still picture.
    if (codec->codec_type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
    Stream& own = file->mStreams[i];
    own.timeBase = stream->time_base;
    if (codec->codec_type == AVMEDIA_TYPE_VIDEO && codecFormatWord(codec->codec_id) == 0) {
      // A receiver could not tell what the frames are.
      *error = "the video codec " + std::string(avcodec_get_name(codec->codec_id)) + " of " + path +
               " has no format word; H.264, HEVC, MPEG-4 part 2 and MPEG-2 video can be served";
      return nullptr;
    }
    const AVCodecParameters* described = codec;
    if (const char* name = annexBFilterName(codec->codec_id)) {
      const AVBitStreamFilter* kind = av_bsf_get_by_name(name);
      AVBSFContext* filter = nullptr;
      if (kind == nullptr || av_bsf_alloc(kind, &filter) < 0) {
        *error = std::string("no bitstream filter ") + name;
        return nullptr;
      }
      own.filter.reset(filter);
      // av_bsf_init reads the input parameters and time base and fills par_out and time_base_out,
      // so the inputs must be set before it and the outputs read after it.
      filter->time_base_in = stream->time_base;
      if ((result = avcodec_parameters_copy(filter->par_in, codec)) < 0 || (result = av_bsf_init(filter)) < 0) {
        *error = std::string("cannot set up ") + name + " for " + path + ": " + avErrorText(result);
        return nullptr;
      }
      // Its output has the SPS and PPS as Annex B too.
      described = filter->par_out;
      own.timeBase = filter->time_base_out;
    }
    own.active = true;

    MediaStreamInfo info;
    describeStream(*stream, *described, i, &info);
    file->mInfos.push_back(std::move(info));
  }
  if (file->mInfos.empty()) {
    *error = "no audio or video stream in " + path;
    return nullptr;
  }
  if (std::none_of(file->mInfos.begin(), file->mInfos.end(), [](const MediaStreamInfo& info) { return info.video; })) {
    *error = "no video stream in " + path + ": a program needs a video stream, its receivers start at a video key frame";
    return nullptr;
  }
  return file;
}

// Drops the old packet first, since the filter writes into mPacket. A filter that needs more input
// and one at its end both give false.
bool MediaFile::receiveFiltered(uint32_t stream) {
  av_packet_unref(mPacket.get());
  return av_bsf_receive_packet(mStreams[stream].filter.get(), mPacket.get()) == 0;
}

MediaFile::ReadResult MediaFile::read(MediaPacket* packet) {
  // One packet sent in may give several out, and they must be taken before the filter is sent
  // another, so this comes ahead of the demuxer.
  if (mPendingFilter >= 0) {
    const uint32_t stream = static_cast<uint32_t>(mPendingFilter);
    if (receiveFiltered(stream)) {
      describe(stream, packet);
      return ReadResult::kPacket;
    }
    mPendingFilter = -1;
  }
  while (!mDemuxEnded) {
    av_packet_unref(mPacket.get());
    const int result = av_read_frame(mFormat.get(), mPacket.get());
    if (result == AVERROR_EOF) {
      mDemuxEnded = true;
      break;
    }
    if (result < 0) return ReadResult::kError;
    const uint32_t stream = static_cast<uint32_t>(mPacket->stream_index);
    // Some formats add streams while being read; their index lies past mStreams, which keeps its
    // size from open().
    if (stream >= mStreams.size() || !mStreams[stream].active) continue;
    AVBSFContext* filter = mStreams[stream].filter.get();
    if (filter == nullptr) {
      describe(stream, packet);
      return ReadResult::kPacket;
    }
    // The filter takes the packet's reference.
    if (av_bsf_send_packet(filter, mPacket.get()) < 0) return ReadResult::kError;
    // With no output yet, the loop goes on to the next packet of the file.
    if (receiveFiltered(stream)) {
      mPendingFilter = stream;
      describe(stream, packet);
      return ReadResult::kPacket;
    }
  }
  // Whatever the filters still hold.
  for (; mDrainFrom < mStreams.size(); ++mDrainFrom) {
    AVBSFContext* filter = mStreams[mDrainFrom].filter.get();
    if (filter == nullptr) continue;
    // A null packet tells the filter that its input has ended, so that it gives out what it held
    // back.
    av_bsf_send_packet(filter, nullptr);
    if (receiveFiltered(mDrainFrom)) {
      mPendingFilter = mDrainFrom;
      // Moves past this stream, so that its filter is told of the end once; the rest of its output
      // comes through mPendingFilter. If stream 0 gives a packet here, the next read() asks filter
      // 0 for more, then drains from stream 1 on.
      describe(mDrainFrom++, packet);
      return ReadResult::kPacket;
    }
  }
  return ReadResult::kEnd;
}

bool MediaFile::rewind() {
  // The seek comes first: if it fails, the filters and the read state are left as they were.
  if (av_seek_frame(mFormat.get(), -1, 0, AVSEEK_FLAG_BACKWARD) < 0) return false;
  for (Stream& stream : mStreams) {
    // A filter that was told its input ended takes packets again only after a flush.
    if (stream.filter) av_bsf_flush(stream.filter.get());
  }
  av_packet_unref(mPacket.get());
  mPendingFilter = -1;
  mDemuxEnded = false;
  mDrainFrom = 0;
  return true;
}

void MediaFile::describe(uint32_t stream, MediaPacket* packet) const {
  describePacket(*mPacket, mStreams[stream].timeBase, stream, packet);
}

}  // namespace agent
}  // namespace tools
