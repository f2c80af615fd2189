/*
 * Turns one receiver's frames into live MPEG-TS and hands the bytes to each watching client. The
 * delivery side calls onProgram() and onFrame(); the Mux packs a frame with libavformat, and
 * publish() queues the result for every client, whose writer thread collects it with take().
 * Nothing is muxed while nobody watches, and a client that falls behind is cut rather than allowed
 * to hold up delivery. The Mux has no lock, so onProgram() and onFrame() must not run at the same
 * time; the client list and queues are locked, feed first, then client.
 */
#include "host/LiveFeed.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "common/CodecTags.h"
#include "host/posix/MuxTiming.h"

#include <algorithm>
#include <cstring>

namespace tools {
namespace {

// Where a flow's first key frame sits, so that made-up decode times before it stay positive.
constexpr int64_t kFlowBase = 90000;
constexpr int kIoBufferSize = 32 * 1024;

}  // namespace

// One MPEG-TS flow: from a video key frame until the profile changes or
// nobody watches.
class LiveFeed::Mux {
  // A stream as the profile described it, copied: the profile is only lent.
  struct TrackInfo {
    bool present = false;
    uint32_t number = 0;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;
    std::string extra;
    int width = 0, height = 0;
    AVRational frameRate{0, 1};
    int sampleRate = 0, channels = 0, frameSize = 0;
    // How long one frame lasts on the 90 kHz clock; the fallback stands when the profile gives no
    // usable rate.
    int64_t frameTicks = kFallbackFrameTicks;
  };

 public:
  ~Mux() { end(); }

  void setProfile(iptv::IProgram* profile) {
    // The old flow was built from the old profile's streams, so it cannot go on. This also clears
    // mFailed and gives the new profile a fresh try.
    end();
    mVideo = TrackInfo();
    mAudio = TrackInfo();
    const std::vector<iptv::IMediaStream*>* streams = profile != nullptr ? profile->GetStreams() : nullptr;
    if (streams == nullptr) return;
    for (const iptv::IMediaStream* stream : *streams) {
      if (stream == nullptr || stream->GetFormat() == nullptr) continue;
      // Only the first video and the first audio stream are taken; write() drops frames of any
      // other stream number.
      if (stream->GetMainType() == kVideoMainType && !mVideo.present) {
        const auto& block = *static_cast<const iptv::LongFormatBlock*>(stream->GetFormat());
        fill(&mVideo, stream->GetStreamNum(), AVMEDIA_TYPE_VIDEO, block.words[0], block.extraData, block.extraSize);
        mVideo.width = static_cast<int>(block.words[1]);
        mVideo.height = static_cast<int>(block.words[2]);
        if (block.words[3] > 0 && block.words[4] > 0) {
          mVideo.frameRate = AVRational{static_cast<int>(block.words[3]), static_cast<int>(block.words[4])};
          // At 25/1 frames a second this gives 90000 * 1 / 25 = 3600 ticks. The 64-bit product
          // avoids overflow, and the minimum of 1 keeps the decode clock's step above zero at
          // absurd rates.
          mVideo.frameTicks = std::max<int64_t>(1, int64_t{90000} * block.words[4] / block.words[3]);
        }
      } else if (stream->GetMainType() == kAudioMainType && !mAudio.present) {
        const auto& block = *static_cast<const iptv::ShortFormatBlock*>(stream->GetFormat());
        fill(&mAudio, stream->GetStreamNum(), AVMEDIA_TYPE_AUDIO, block.words[0], block.extraData, block.extraSize);
        mAudio.sampleRate = static_cast<int>(block.words[1]);
        mAudio.channels = static_cast<int>(std::max<uint32_t>(block.words[2], 1));
        mAudio.frameSize = static_cast<int>(block.words[3]);
        // For 1024 samples a frame at 48000 Hz this is 90000 * 1024 / 48000 = 1920 ticks.
        mAudio.frameTicks = block.words[1] > 0 && block.words[3] > 0
                                ? int64_t{90000} * block.words[3] / block.words[1]
                                : kFallbackFrameTicks;
      }
    }
  }

  // The TS bytes the frame made, appended to *out; false when it started
  // nothing (no flow yet and not a key frame).
  void write(iptv::IFrame* frame, bool video, std::string* out) {
    if (frame->GetData() == nullptr || frame->GetSize() == 0) return;
    TrackInfo& track = video ? mVideo : mAudio;
    if (!track.present || frame->GetStreamNum() != track.number || mFailed) return;
    const bool key = (frame->GetFlags() & 1u) != 0;
    const int64_t pts = frame->GetPts();
    if (mFormat == nullptr) {
      // Only a video key frame opens a flow, so audio and other video frames that come earlier are
      // dropped.
      if (!video || !key || !begin()) return;
      mOrigin = pts;
      mClock.restart(kFlowBase, mVideo.frameTicks);
    }
    // Times count from the flow's first key frame: with an origin of 500000, a pts of 503600
    // becomes 93600.
    const int64_t time = pts - mOrigin + kFlowBase;
    if (time < kFlowBase) return;  // audio from before the flow's key frame
    const int64_t dts = video ? mClock.next(time) : time;
    if (dts > time) return;  // out of order beyond what the clock can time
    AVStream* stream = video ? mVideoStream : mAudioStream;
    if (stream == nullptr) return;
    // The packet gets memory of its own with the padding libavcodec asks for, and the payload is
    // copied into it.
    if (av_new_packet(mPacket, static_cast<int>(frame->GetSize())) < 0) return;
    std::memcpy(mPacket->data, frame->GetData(), frame->GetSize());
    mPacket->stream_index = stream->index;
    // Rescaled to the stream's own time base, because writing the header may have replaced the one
    // addStream() asked for.
    mPacket->pts = av_rescale_q(time, kPtsClock, stream->time_base);
    mPacket->dts = av_rescale_q(dts, kPtsClock, stream->time_base);
    mPacket->duration = av_rescale_q(track.frameTicks, kPtsClock, stream->time_base);
    mPacket->flags = key ? AV_PKT_FLAG_KEY : 0;
    mOut = out;
    // Tables right before every video key frame, where a new client starts.
    if (video && key) av_opt_set(mFormat->priv_data, "mpegts_flags", "+resend_headers", 0);
    // After a failed write the flow stays silent until end() clears the flag, at a new profile or
    // when the last client has left.
    if (av_write_frame(mFormat, mPacket) < 0) mFailed = true;
    // Pushes what libavformat still buffers through onBytes() while mOut is set, so each frame's
    // bytes go out with that frame.
    avio_flush(mFormat->pb);
    mOut = nullptr;
    av_packet_unref(mPacket);
  }

  bool running() const { return mFormat != nullptr; }

  // Ends the flow; the next write starts a new one at a key frame.
  void end() {
    if (mFormat != nullptr) {
      if (mFormat->pb != nullptr) {
        // The buffer is freed through the context because libavformat may have replaced the one
        // begin() allocated, and avio_context_free() does not free it.
        av_freep(&mFormat->pb->buffer);
        avio_context_free(&mFormat->pb);
      }
      avformat_free_context(mFormat);
      mFormat = nullptr;
    }
    mVideoStream = mAudioStream = nullptr;
    if (mPacket != nullptr) av_packet_free(&mPacket);
    mFailed = false;
  }

 private:
  static void fill(TrackInfo* track, uint32_t number, AVMediaType type, uint32_t tag, const uint8_t* extra,
                   uint32_t extraSize) {
    track->present = true;
    track->number = number;
    track->codec = codecOfTag(tag);
    // A codec no container knows travels as private data, so the stream is still there to see.
    track->type = track->codec == AV_CODEC_ID_NONE ? AVMEDIA_TYPE_DATA : type;
    if (track->codec == AV_CODEC_ID_NONE) track->codec = AV_CODEC_ID_BIN_DATA;
    if (extra != nullptr && extraSize > 0) track->extra.assign(reinterpret_cast<const char*>(extra), extraSize);
  }

  // Receives the muxer's output. Bytes that come when no write is under way are dropped but still
  // reported as taken, so the muxer sees no error.
  static int onBytes(void* opaque, uint8_t* data, int size) {
    Mux* self = static_cast<Mux*>(opaque);
    if (self->mOut != nullptr && size > 0) self->mOut->append(reinterpret_cast<const char*>(data), size);
    return size;
  }

  AVStream* addStream(const TrackInfo& track) {
    AVStream* stream = avformat_new_stream(mFormat, nullptr);
    if (stream == nullptr) return nullptr;
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = track.type;
    par->codec_id = track.codec;
    if (!track.extra.empty()) {
      // Libavcodec requires zeroed padding after the extra data. The memory belongs to the
      // stream's parameters and is freed with the format context.
      par->extradata = static_cast<uint8_t*>(av_mallocz(track.extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (par->extradata == nullptr) return nullptr;
      std::memcpy(par->extradata, track.extra.data(), track.extra.size());
      par->extradata_size = static_cast<int>(track.extra.size());
    }
    if (track.type == AVMEDIA_TYPE_VIDEO) {
      par->width = track.width;
      par->height = track.height;
      stream->avg_frame_rate = track.frameRate;
    } else if (track.type == AVMEDIA_TYPE_AUDIO) {
      par->sample_rate = track.sampleRate;
      av_channel_layout_default(&par->ch_layout, track.channels);
      par->frame_size = track.frameSize;
    }
    stream->time_base = kPtsClock;
    return stream;
  }

  // Sets up the muxer, its output and the streams. Without a video stream there is no flow, while
  // a failed audio stream only leaves the flow without sound.
  bool begin() {
    if (!mVideo.present) return false;
    if (avformat_alloc_output_context2(&mFormat, nullptr, "mpegts", nullptr) < 0 || mFormat == nullptr) {
      mFormat = nullptr;
      return false;
    }
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    mFormat->pb = buffer != nullptr ? avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, onBytes, nullptr)
                                    : nullptr;
    if (mFormat->pb == nullptr) av_free(buffer);
    mFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
    mPacket = av_packet_alloc();
    mVideoStream = mFormat->pb != nullptr && mPacket != nullptr ? addStream(mVideo) : nullptr;
    if (mVideoStream != nullptr && mAudio.present) mAudioStream = addStream(mAudio);
    const bool ok = mVideoStream != nullptr && avformat_write_header(mFormat, nullptr) >= 0;
    if (!ok) {
      // end() also resets mFailed, so the flag has to be set after it.
      end();
      mFailed = true;  // until the next profile
      return false;
    }
    return true;
  }

  TrackInfo mVideo, mAudio;
  AVFormatContext* mFormat = nullptr;
  AVStream* mVideoStream = nullptr;  // owned by mFormat
  AVStream* mAudioStream = nullptr;
  AVPacket* mPacket = nullptr;
  std::string* mOut = nullptr;  // where onBytes puts them, during a write
  int64_t mOrigin = 0;
  bool mFailed = false;
  DecodeClock mClock;
};

// Hands over everything queued during the wait. True with nothing added means a quiet interval and
// the caller should try again; false means the client was cut or closed, and what was still queued
// is not delivered.
bool LiveClient::take(std::vector<LiveChunk>* out, std::chrono::milliseconds wait) {
  UniqueMutexLock hold(mLock);
  // Woken only to end: a writer sending what a whole interval brought costs
  // a few wake-ups a second, not one a frame.
  mWake.wait_for(hold.native(), wait, [this]() REQUIRES(mLock) { return mCut || mClosed; });
  if (mCut || mClosed) return false;
  for (Entry& entry : mQueue) out->push_back(std::move(entry.bytes));
  mQueue.clear();
  mQueuedBytes = 0;
  return true;
}

bool LiveClient::cut() const {
  MutexLock hold(mLock);
  return mCut;
}

LiveFeed::LiveFeed(HostStatus& status, size_t program) : mStatus(status), mProgram(program), mMux(new Mux) {
  // This level holds for the whole process, not just for this feed.
  av_log_set_level(AV_LOG_ERROR);
}

LiveFeed::~LiveFeed() { shutdown(); }

void LiveFeed::onProgram(iptv::IProgram* profile) { mMux->setProfile(profile); }

void LiveFeed::onFrame(iptv::IFrame* frame, bool video, int64_t nowNs) {
  // A relaxed read is enough, since the count only decides whether to mux; the list itself is read
  // under the lock. At worst a new client is noticed a frame later.
  if (mWatching.load(std::memory_order_relaxed) == 0) {
    if (mMux->running()) mMux->end();
    return;
  }
  std::string bytes;
  mMux->write(frame, video, &bytes);
  if (!bytes.empty()) publish(bytes, video && (frame->GetFlags() & 1u) != 0, nowNs);
}

void LiveFeed::publish(const std::string& bytes, bool key, int64_t nowNs) {
  // One immutable copy is shared by all the queues, so more clients do not mean more copies of the
  // payload.
  const LiveChunk chunk = std::make_shared<const std::string>(bytes);
  MutexLock hold(mLock);
  for (const std::shared_ptr<LiveClient>& client : mClients) {
    MutexLock holdClient(client->mLock);
    if (client->mCut || client->mClosed) continue;
    if (!client->mStarted) {
      // A new client waits for a chunk that starts with a key frame, because it could not decode
      // anything earlier.
      if (!key) continue;
      client->mStarted = true;
    }
    // Two limits apply: the bytes waiting, and the age of the oldest chunk, which catches a
    // stalled client on a low-rate flow before the bytes add up.
    const bool behind = client->mQueuedBytes + chunk->size() > kMaxQueuedBytes ||
                        (!client->mQueue.empty() && nowNs - client->mQueue.front().ns > kMaxLagNs);
    if (behind) {
      client->mCut = true;
      client->mQueue.clear();
      client->mQueuedBytes = 0;
    } else {
      client->mQueue.push_back({chunk, nowNs});
      client->mQueuedBytes += chunk->size();
      // Skips the wake-up below, which is meant only for a client that has just been cut.
      continue;
    }
    client->mWake.notify_all();
  }
}

// Returns null once the feed is shut down or full, so the caller must be ready for a refusal. A
// client that gets in must be given back through leave().
std::shared_ptr<LiveClient> LiveFeed::join() {
  MutexLock hold(mLock);
  if (mShutdown || mClients.size() >= kMaxClients) return nullptr;
  auto client = std::make_shared<LiveClient>();
  mClients.push_back(client);
  mWatching.store(mClients.size(), std::memory_order_relaxed);
  mStatus.liveClientJoined(mProgram);
  return client;
}

void LiveFeed::leave(const std::shared_ptr<LiveClient>& client) {
  MutexLock hold(mLock);
  const auto at = std::find(mClients.begin(), mClients.end(), client);
  // A second leave() for the same client does nothing, so the status counts each departure once.
  if (at == mClients.end()) return;
  mClients.erase(at);
  mWatching.store(mClients.size(), std::memory_order_relaxed);
  mStatus.liveClientLeft(mProgram, client->cut());
}

// Wakes every writer so that its take() returns false, and refuses new clients from then on. The
// clients stay listed until they leave, and calling it again does no harm, as the destructor does
// after an earlier stop.
void LiveFeed::shutdown() {
  MutexLock hold(mLock);
  mShutdown = true;
  for (const std::shared_ptr<LiveClient>& client : mClients) {
    MutexLock holdClient(client->mLock);
    client->mClosed = true;
    client->mWake.notify_all();
  }
}

}  // namespace tools
