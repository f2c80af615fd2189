/*
 * Records one video stream and at most one audio stream of a program into a file, through
 * libavformat or as raw video, depending on the file's name. For a container, onProgram must come
 * first and sets up the streams; onFrame then waits for a video key frame, writes the header, and
 * moves each frame's time stamp onto the file's own time line. The first failure is kept in
 * mError, turns later frames away, and is handed out by close(), which also finishes the file.
 */
#include "host/Recorder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "common/CodecTags.h"
#include "host/posix/MuxTiming.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tools {
namespace {

// A stream's time stamps that go back by more than this, or forward by more
// than the second, jumped (another agent, a source that restarted): the
// recording goes on from where it was, at the next video key frame.
constexpr int64_t kBackwardJump = 90000;
// Both limits are strict: after a time stamp of 90000, one of 990000 still follows on and 990001
// is a jump.
constexpr int64_t kForwardJump = 10 * 90000;


// The lowest byte comes first, so 0x34363248 reads "H264"; unprintable bytes become '?' to keep
// the message readable.
std::string tagText(uint32_t tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// No extra data counts as success; false means only that memory ran out. The buffer must come from
// libavutil's allocator, because libavformat frees it with the stream, and the zeroed padding is
// there for readers that run past the end.
bool copyExtra(AVCodecParameters* par, const uint8_t* data, uint32_t size) {
  if (data == nullptr || size == 0) return true;
  par->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) return false;
  std::memcpy(par->extradata, data, size);
  par->extradata_size = static_cast<int>(size);
  return true;
}

// avformat_free_context does not close the file, so that comes first, while pb can still be
// reached. After close() pb is null and only the context is left to free.
struct FormatFreer {
  void operator()(AVFormatContext* format) const {
    if (format->pb != nullptr) avio_closep(&format->pb);
    avformat_free_context(format);
  }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};


// Times in 90 kHz from the first video key frame; a later flow (the agent
// came back) or a jump of the time stamps within one goes on where the last
// one ended.
class ContainerRecorder : public Recorder {
 public:
  // The limit is kept in 90 kHz ticks, so 2.5 seconds become 225000. A packet that cannot be
  // allocated is noted in mError, which onProgram and onFrame check before they use anything.
  ContainerRecorder(std::unique_ptr<AVFormatContext, FormatFreer> format, std::string path, double seconds)
      : mFormat(std::move(format)), mPath(std::move(path)), mLimit(static_cast<int64_t>(seconds * 90000)),
        mPacket(av_packet_alloc()) {
    if (!mPacket) mError = "out of memory";
  }
  ~ContainerRecorder() override {
    // Finishes the file if the host has not done so; after an earlier close() this call changes
    // nothing.
    std::string ignored;
    close(&ignored);
  }

  void onProgram(iptv::IProgram* profile) override {
    if (!mError.empty() || profile == nullptr) return;
    // A later profile leaves the streams as they are. It only asks for a new flow, which the next
    // video key frame starts.
    if (mConfigured) {
      mNewFlow = true;
      return;
    }
    const std::vector<iptv::IMediaStream*>* streams = profile->GetStreams();
    if (streams == nullptr) return;
    // The first usable stream of each kind wins. Audio with an unknown codec leaves mAudio.stream
    // null, so a later audio stream still gets its turn.
    for (const iptv::IMediaStream* stream : *streams) {
      if (stream == nullptr || stream->GetFormat() == nullptr) continue;
      if (stream->GetMainType() == kVideoMainType && !mVideo.stream) {
        addVideo(stream->GetStreamNum(), *static_cast<const iptv::LongFormatBlock*>(stream->GetFormat()));
      } else if (stream->GetMainType() == kAudioMainType && !mAudio.stream) {
        addAudio(stream->GetStreamNum(), *static_cast<const iptv::ShortFormatBlock*>(stream->GetFormat()));
      }
      if (!mError.empty()) return;
    }
    if (mVideo.stream == nullptr) {
      mError = "no video stream in the profile to record";
      return;
    }
    mConfigured = true;
  }

  void onFrame(iptv::IFrame* frame, bool video) override {
    if (!mError.empty() || !mConfigured || frame->GetData() == nullptr || frame->GetSize() == 0) return;
    Track* track = video ? &mVideo : &mAudio;
    if (track->stream == nullptr || frame->GetStreamNum() != track->number) return;
    const bool key = (frame->GetFlags() & 1u) != 0;
    const int64_t pts = frame->GetPts();
    // Compared with the same track's last time stamp in the source's own clock, not with times in
    // the file. hasLast is cleared when a flow starts, so times from before a jump are not
    // compared with those after it.
    if (mStarted && !mNewFlow && track->hasLast &&
        (pts < track->lastPts - kBackwardJump || pts > track->lastPts + kForwardJump)) {
      if (video) {
        mNewFlow = true;
      } else {
        return;  // the video tells where the new times start
      }
    }
    if (!mStarted || mNewFlow) {
      // Until the key frame arrives, audio and other video frames are dropped, so each flow in the
      // file begins with a picture that can be decoded by itself.
      if (!video || !key) return;
      if (!mStarted) {
        const int result = avformat_write_header(mFormat.get(), nullptr);
        if (result < 0) {
          mError = "cannot start " + mPath + ": " + avError(result);
          return;
        }
        mStarted = true;
        mFlowBase = 0;
      } else {
        // Room for the made-up decode times before the new flow's first.
        mFlowBase = mEnd + kReorderFrames * mVideo.frameTicks;
      }
      mNewFlow = false;
      mFlowOrigin = pts;
      // With 3600 ticks a frame and mEnd at 360000, the new flow starts at 374400 and its first
      // decode time is 360000, so it does not reach back into the flow before.
      mDecodeClock.restart(mFlowBase, mVideo.frameTicks);
      mVideo.hasLast = mAudio.hasLast = false;
    }
    // With an origin of 900000 and a base of 374400, a time stamp of 903600 lands at 378000.
    const int64_t time = pts - mFlowOrigin + mFlowBase;
    if (time < mFlowBase) return;  // audio from before the flow's key frame
    // Audio whose times have not followed the video's jump yet.
    if (!video && time > mEnd + kForwardJump) return;
    // The limit counts time in the file, not time on the clock. At 225000 a frame at 224999 is
    // kept and one at 225000 dropped; the file stays open until close().
    if (mLimit > 0 && time >= mLimit) return;
    // Video in the order 0, 10800, 3600, 7200, 14400 at 3600 ticks a frame gets the decode times
    // -14400, -10800, -7200, -3600, 0. Audio is taken to arrive in presentation order and needs no
    // second time.
    const int64_t dts = video ? mDecodeClock.next(time) : time;
    if (dts > time) {
      // Times no decoder order fits: started over at the next key frame.
      mNewFlow = true;
      return;
    }
    track->lastPts = pts;
    track->hasLast = true;
    // The maximum, because reordered video and interleaved audio do not arrive in order of time.
    mEnd = std::max(mEnd, time + track->frameTicks);

    int result = av_new_packet(mPacket.get(), static_cast<int>(frame->GetSize()));
    if (result < 0) {
      mError = "out of memory";
      return;
    }
    std::memcpy(mPacket->data, frame->GetData(), frame->GetSize());
    // Read again for each packet, since avformat_write_header may replace the time base asked for
    // in newStream. In a container that counts milliseconds, 3600 ticks become 40.
    const AVRational to = track->stream->time_base;
    mPacket->stream_index = track->stream->index;
    mPacket->pts = av_rescale_q(time, kPtsClock, to);
    mPacket->dts = av_rescale_q(dts, kPtsClock, to);
    mPacket->duration = av_rescale_q(track->frameTicks, kPtsClock, to);
    mPacket->flags = key ? AV_PKT_FLAG_KEY : 0;
    // Takes over the packet's data and leaves the packet blank, on failure too, so mPacket can be
    // filled again for the next frame.
    result = av_interleaved_write_frame(mFormat.get(), mPacket.get());
    if (result < 0) mError = "cannot write " + mPath + ": " + avError(result);
  }

  bool close(std::string* error) override {
    // A repeated call gives the first call's result and does not touch the file again.
    if (mClosed) {
      if (!mError.empty()) *error = mError;
      return mError.empty();
    }
    mClosed = true;
    // The trailer may only follow a header that was written. It also flushes packets still held
    // back for interleaving, and is tried even after a failed write.
    if (mStarted) {
      const int result = av_write_trailer(mFormat.get());
      if (result < 0 && mError.empty()) mError = "cannot finish " + mPath + ": " + avError(result);
    } else if (mError.empty()) {
      mError = "no video key frame came to record";
    }
    // The file is closed whether or not an error is already noted; only the message depends on
    // that. avio_closep clears pb, which keeps FormatFreer from closing it twice.
    if (mFormat->pb != nullptr && avio_closep(&mFormat->pb) < 0 && mError.empty()) mError = "cannot close " + mPath;
    if (!mError.empty()) *error = mError;
    return mError.empty();
  }

 private:
  struct Track {
    AVStream* stream = nullptr;  // owned by mFormat
    uint32_t number = 0;         // the frames' stream number
    int64_t frameTicks = 0;      // a frame's length in 90 kHz
    int64_t lastPts = 0;         // the last frame's own time stamp
    bool hasLast = false;        // in this stretch of time
  };

  // The track is filled in only once everything has succeeded, so a non-null track->stream means a
  // usable stream. On failure mError is set and the unfinished stream stays with mFormat.
  AVStream* newStream(Track* track, uint32_t number, AVMediaType type, AVCodecID codec, const uint8_t* extra,
                      uint32_t extraSize) {
    AVStream* stream = avformat_new_stream(mFormat.get(), nullptr);
    if (stream == nullptr || !copyExtra(stream->codecpar, extra, extraSize)) {
      mError = "out of memory";
      return nullptr;
    }
    stream->codecpar->codec_type = type;
    stream->codecpar->codec_id = codec;
    stream->time_base = kPtsClock;
    track->stream = stream;
    track->number = number;
    return stream;
  }

  void addVideo(uint32_t number, const iptv::LongFormatBlock& block) {
    const AVCodecID codec = codecOfTag(block.words[0]);
    if (codec == AV_CODEC_ID_NONE) {
      mError = "video codec " + tagText(block.words[0]) + " cannot go into a container; record to .h264";
      return;
    }
    AVStream* stream =
        newStream(&mVideo, number, AVMEDIA_TYPE_VIDEO, codec, block.extraData, block.extraSize);
    if (stream == nullptr) return;
    stream->codecpar->width = static_cast<int>(block.words[1]);
    stream->codecpar->height = static_cast<int>(block.words[2]);
    const uint32_t num = block.words[3], den = block.words[4];
    if (num > 0 && den > 0) {
      stream->avg_frame_rate = AVRational{static_cast<int>(num), static_cast<int>(den)};
      // A rate of 30000/1001 gives 3003 ticks. The minimum of 1 keeps the made-up decode times
      // apart at rates above 90000.
      mVideo.frameTicks = std::max<int64_t>(1, int64_t{90000} * den / num);
    } else {
      mVideo.frameTicks = kFallbackFrameTicks;
    }
  }

  // Audio of a codec no container knows is left out.
  void addAudio(uint32_t number, const iptv::ShortFormatBlock& block) {
    const AVCodecID codec = codecOfTag(block.words[0]);
    if (codec == AV_CODEC_ID_NONE) return;
    AVStream* stream = newStream(&mAudio, number, AVMEDIA_TYPE_AUDIO, codec, block.extraData, block.extraSize);
    if (stream == nullptr) return;
    const uint32_t rate = block.words[1], channels = block.words[2], samples = block.words[3];
    stream->codecpar->sample_rate = static_cast<int>(rate);
    av_channel_layout_default(&stream->codecpar->ch_layout, static_cast<int>(std::max<uint32_t>(channels, 1)));
    stream->codecpar->frame_size = static_cast<int>(samples);
    // 1024 samples at 48000 Hz give 1920 ticks. Zero means the length is unknown; such a frame
    // moves mEnd only up to its own start.
    mAudio.frameTicks = rate > 0 && samples > 0 ? int64_t{90000} * samples / rate : 0;
  }

  std::unique_ptr<AVFormatContext, FormatFreer> mFormat;
  const std::string mPath;
  const int64_t mLimit;  // 0: none
  std::unique_ptr<AVPacket, PacketFreer> mPacket;
  // The delivery thread's until close(), then the host thread's.
  std::string mError;  // the first failure; nothing is written after it
  Track mVideo, mAudio;
  bool mConfigured = false;
  bool mStarted = false;
  // Set by a later profile or a jump, cleared by the video key frame that starts the flow.
  bool mNewFlow = false;
  bool mClosed = false;
  int64_t mFlowOrigin = 0;  // the flow's first key frame's pts
  int64_t mFlowBase = 0;    // where the flow starts in the file
  int64_t mEnd = 0;         // end of the last frame written
  DecodeClock mDecodeClock;
};

const char* const kContainers[] = {".ts", ".mp4", ".mkv"};

}  // namespace

// An empty result accepts the name; otherwise it is the message for the user.
std::string Recorder::checkName(const std::string& path) {
  if (isRawName(path)) return {};
  for (const char* extension : kContainers) {
    if (endsWith(path, extension)) return {};
  }
  return "--record needs a file ending in .ts, .mp4, .mkv, or .h264 for raw H.264: " + path;
}

std::unique_ptr<Recorder> Recorder::open(const std::string& path, double seconds, std::string* error) {
  if (isRawName(path)) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      return nullptr;
    }
    return std::make_unique<RawRecorder>(file, seconds);
  }
  // This level holds for the whole process, not just for this recorder.
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* raw = nullptr;
  // libavformat picks the container from the file name's ending.
  int result = avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str());
  if (result < 0 || raw == nullptr) {
    *error = "no container for " + path + ": " + avError(result);
    return nullptr;
  }
  // Owned from here on, so a failed avio_open below frees the context too.
  std::unique_ptr<AVFormatContext, FormatFreer> format(raw);
  if ((result = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
    *error = "cannot write " + path + ": " + avError(result);
    return nullptr;
  }
  return std::make_unique<ContainerRecorder>(std::move(format), path, seconds);
}

}  // namespace tools
