#include "LiveIngest.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>

#include "AgentLog.h"
#include "Clock.h"
#include "FrameLimits.h"
#include "FramePool.h"
#include "ProfileBuilder.h"
#include "agent/CReceiveThread.h"
#include "common/SyntheticFrame.h"
#include "media/FrameMessage.h"

namespace tools {
namespace agent {
namespace {

// A new stretch of time starts one frame (25 fps) after the last one sent.
constexpr int64_t kRebaseGap = 3600;
// Jumps of the source's clock that start a new stretch: backward by more
// than this on one stream, or forward by more than the second.
constexpr int64_t kBackwardJump = 90000;
constexpr int64_t kForwardJump = 10 * 90000;
// Input ahead of its own time by more than this, or behind by more than
// the second, starts the pacing over (a burst, a stall, a drifting clock).
constexpr int64_t kMaxEarlyNs = 3000000000;
constexpr int64_t kMaxLateNs = 1000000000;
constexpr int64_t kLiveSlackNs = 500000000;
// A read that waited this long means the source paused: what comes after
// starts at a key frame (the demuxer may still hold a piece from before).
constexpr int64_t kSourceGapNs = 1000000000;

// The stream parameters whose change needs a new profile.
bool sameStreams(const std::vector<MediaStreamInfo>& a, const std::vector<MediaStreamInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const MediaStreamInfo& x = a[i];
    const MediaStreamInfo& y = b[i];
    if (x.index != y.index || x.video != y.video || x.extra != y.extra) return false;
    const bool sameWords = x.video ? x.words[kVideoCodec] == y.words[kVideoCodec] &&
                                         x.words[kVideoWidth] == y.words[kVideoWidth] &&
                                         x.words[kVideoHeight] == y.words[kVideoHeight]
                                   : x.words[kAudioCodec] == y.words[kAudioCodec] &&
                                         x.words[kAudioSampleRate] == y.words[kAudioSampleRate] &&
                                         x.words[kAudioChannels] == y.words[kAudioChannels];
    if (!sameWords) return false;
  }
  return true;
}

// The picture size the parameter sets at the front of a key frame give.
bool pictureSize(uint32_t codecWord, const uint8_t* data, uint32_t size, uint32_t* width, uint32_t* height) {
  const AVCodecID id = codecWord == fourcc("HEVC") ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  AVCodecParserContext* parser = av_parser_init(id);
  AVCodecContext* context = avcodec_alloc_context3(nullptr);
  bool found = false;
  if (parser != nullptr && context != nullptr) {
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser, context, &out, &outSize, data, static_cast<int>(size), AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                     0);
    if (parser->width > 0 && parser->height > 0) {
      *width = static_cast<uint32_t>(parser->width);
      *height = static_cast<uint32_t>(parser->height);
      found = true;
    }
  }
  if (parser != nullptr) av_parser_close(parser);
  avcodec_free_context(&context);
  return found;
}

}  // namespace

LiveIngest::LiveIngest(IngestSettings settings, std::shared_ptr<LiveFlow> flow)
    : mSettings(std::move(settings)), mFlow(std::move(flow)), mPool(FramePool::create()) {
  mRandom = static_cast<uint32_t>(monotonicNs());
}

LiveIngest::~LiveIngest() { stop(); }

void LiveIngest::start() { mThread = std::thread([this] { run(); }); }

void LiveIngest::requestStop() {
  {
    MutexLock hold(mMutex);
    mStop = true;
    for (const std::weak_ptr<std::atomic<bool>>& weak : mFlags) {
      if (Flag flag = weak.lock()) *flag = true;
    }
  }
  mWake.notify_all();
}

void LiveIngest::stop() {
  requestStop();
  if (mThread.joinable()) mThread.join();
  mFlow->close();
}

LiveIngest::Flag LiveIngest::newFlag() {
  MutexLock hold(mMutex);
  Flag flag = std::make_shared<std::atomic<bool>>(mStop.load());
  mFlags.erase(std::remove_if(mFlags.begin(), mFlags.end(),
                              [](const std::weak_ptr<std::atomic<bool>>& weak) { return weak.expired(); }),
               mFlags.end());
  mFlags.push_back(flag);
  return flag;
}

bool LiveIngest::sleepFor(int64_t ns) {
  UniqueMutexLock hold(mMutex);
  mWake.wait_for(hold.native(), std::chrono::nanoseconds(ns), [this] { return mStop.load(); });
  return !mStop.load();
}

int64_t LiveIngest::jittered(int64_t delayNs) {
  // Up to a fifth more or less, so that many programs that lost one source
  // do not all come back at the same instant.
  uint32_t x = mRandom.fetch_add(0x9E3779B9u);
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  const int64_t spread = delayNs / 5;
  return delayNs - spread + static_cast<int64_t>(x % static_cast<uint32_t>(2 * spread + 1));
}

void LiveIngest::run() {
  const std::string& name = mSettings.displayName;
  const size_t sources = mSettings.inputs.size();
  LiveInputOptions options;
  options.timeoutNs = mSettings.timeoutNs;
  options.tsProgram = mSettings.tsProgram;
  options.tapBytes = mSettings.stats && mSettings.stats->tsChecks();
  size_t current = 0;
  int64_t delay = kFirstDelayNs;
  bool retrySame = false;  // a source that served gets one retry before the next
  std::unique_ptr<LiveInput> input;
  while (!mStop.load()) {
    const std::string& url = mSettings.inputs[current];
    std::string error;
    std::vector<std::string> notes;
    if (mSettings.stats) mSettings.stats->trying(current);
    if (!input) input = LiveInput::open(url, options, newFlag(), &error, &notes);
    if (mStop.load()) break;
    if (!input && mSettings.stats) mSettings.stats->inputDown(error, monotonicNs());
    if (input) {
      for (const std::string& note : notes) logRecord(LogLevel::kInfo, name + ": " + note);
      logRecord(LogLevel::kInfo, name + ": input " + url + (current == 0 ? "" : " (backup)") + " serves");
      std::string why;
      const End end = serve(*input, current, &why);
      endProbe();
      if (end != End::kPrimaryBack) {
        MutexLock hold(mMutex);
        mProbed.reset();
      }
      input.reset();
      if (end == End::kStopped) break;
      if (end == End::kPrimaryBack) {
        logRecord(LogLevel::kInfo, name + ": the primary input " + mSettings.inputs[0] + " works again");
        current = 0;
        delay = kFirstDelayNs;
        {
          MutexLock hold(mMutex);
          input = std::move(mProbed);
        }
        continue;
      }
      if (mSettings.stats) {
        mSettings.stats->inputDown(end == End::kEnded ? "the input ended" : why, monotonicNs());
      }
      if (end == End::kEnded) {
        logRecord(LogLevel::kInfo, name + ": input " + url + " ended; the program stays, without frames");
        while (sleepFor(kMaxDelayNs)) {
        }
        break;
      }
      if (mFramesThisInput > 0) delay = kFirstDelayNs;
      retrySame = mFramesThisInput > 0;
      logRecord(LogLevel::kWarning, name + ": input " + url + " lost: " + why);
    } else {
      logRecord(LogLevel::kWarning, name + ": input " + url + ": " + error);
      retrySame = false;
    }
    if (!retrySame) current = (current + 1) % sources;
    // A listener that is not listening turns its caller away: it is back
    // soon, whatever went wrong.
    const bool listener = isListenerUrl(mSettings.inputs[current]);
    const int64_t wait = jittered(listener ? kFirstDelayNs : delay);
    logRecord(LogLevel::kInfo, name + ": trying " + mSettings.inputs[current] + " in " +
                                   std::to_string(wait / 1000000) + " ms");
    if (!sleepFor(wait)) break;
    if (!listener) delay = std::min(delay * 2, kMaxDelayNs);
    retrySame = false;
  }
}

LiveIngest::End LiveIngest::serve(LiveInput& input, size_t source, std::string* why) {
  const std::string& url = mSettings.inputs[source];
  mFramesThisInput = 0;
  mRebase = true;
  mWaitKey = true;
  mPacing = false;
  ProgramStats* const stats = mSettings.stats.get();
  if (stats != nullptr) {
    stats->inputUp(source, input.transportStream());
    if (input.transportStream() && stats->tsChecks()) {
      input.tapBytes([stats](const uint8_t* data, size_t size) { stats->rawBytes(data, size, monotonicNs()); });
    }
  }
  // Messages of one burst of the input go out together, before the ingest
  // waits for more; whatever is left goes out when serving ends.
  input.beforeInputRead([this] { mFlow->flush(); });
  struct Flush {
    LiveFlow& flow;
    ~Flush() { flow.flush(); }
  } flushAtEnd{*mFlow};
  publishProfile(input, url);
  if (source != 0) startProbe(mSettings.inputs[0]);
  const bool pacedAlways = input.isFile();
  // A real-time input ahead of its time stamps is a backlog (what the probe
  // held, a burst after a stall): it goes out at once, or it would stay
  // behind by that much for good.
  const bool paced = pacedAlways || !isRealTimeUrl(url);
  for (;;) {
    if (mStop.load()) return End::kStopped;
    if (source != 0) {
      MutexLock hold(mMutex);
      if (mProbed) return End::kPrimaryBack;
    }
    MediaPacket packet;
    std::string error;
    const int64_t asked = monotonicNs();
    const LiveInput::ReadResult result = input.read(&packet, &error);
    if (monotonicNs() - asked > kSourceGapNs) mWaitKey = true;
    if (result == LiveInput::ReadResult::kError) {
      *why = error;
      return mStop.load() ? End::kStopped : End::kLost;
    }
    if (result == LiveInput::ReadResult::kEnd) {
      if (input.isFile() && mSettings.loop) {
        if (mFramesThisInput == 0) {
          *why = "no frame of it could be served";
          return End::kLost;
        }
        if (input.rewind()) {
          mRebase = true;
          mPacing = false;
          continue;
        }
      }
      if (input.isFile()) return End::kEnded;
      *why = "the input ended";
      return End::kLost;
    }
    if (stats != nullptr) {
      stats->received(packet.streamIndex == input.videoIndex() ? ProgramStats::kVideo : ProgramStats::kAudio,
                      packet.size, monotonicNs());
    }
    int64_t time = packet.hasDts ? packet.dts : packet.hasPts ? packet.pts : mLastOut - mOffset;
    if (!mRebase) {
      const int64_t out = time + mOffset;
      const auto last = mLastStream.find(packet.streamIndex);
      if ((last != mLastStream.end() && out < last->second - kBackwardJump) || out > mLastOut + kForwardJump) {
        logRecord(LogLevel::kInfo, mSettings.displayName + ": the time stamps of " + url +
                                       " jumped; they go on from the last one sent");
        mRebase = true;
        mWaitKey = true;
      }
    }
    if (mRebase) {
      mOffset = (mHaveLast ? mLastOut + kRebaseGap : 0) - time;
      mLastStream.clear();
      mRebase = false;
      mPacing = false;
    }
    const int64_t out = time + mOffset;
    // Pacing: files by their own time; pulled live inputs only when they run
    // far ahead of it (a playlist's first segments, say); real-time inputs
    // not at all.
    const int64_t now = monotonicNs();
    if (!mPacing) {
      mPaceOrigin = now;
      mPaceFirst = out;
      mPacing = true;
    }
    const int64_t due = mPaceOrigin + ptsToNs(out - mPaceFirst);
    // A live input may be a little ahead (its packets come in bursts): a
    // sleep for that would cost a wake-up per frame and gain nothing.
    const int64_t slack = pacedAlways ? 0 : kLiveSlackNs;
    if (now - due > kMaxLateNs || (!pacedAlways && due - now > kMaxEarlyNs)) {
      mPaceOrigin = now;
      mPaceFirst = out;
    } else if (paced && due - now > slack) {
      mFlow->flush();
      if (!sleepFor(due - now - slack)) return End::kStopped;
    }
    mLastStream[packet.streamIndex] = std::max(out, mLastStream[packet.streamIndex]);
    mLastOut = mHaveLast ? std::max(mLastOut, out) : out;
    mHaveLast = true;
    MediaPacket shifted = packet;
    shifted.pts = (packet.hasPts ? packet.pts : time) + mOffset;
    if (packet.streamIndex == input.videoIndex() && packet.key) checkParameterSets(shifted, url);
    publishFrame(shifted, input.videoIndex());
  }
}

void LiveIngest::publishProfile(const LiveInput& input, const std::string& source) {
  if (mHaveProfile && sameStreams(mStreams, input.streams())) return;
  mStreams = input.streams();
  mHaveProfile = true;
  tellVideoStream();
  std::vector<uint8_t> message = fileProfileMessage(mSettings.displayName, publicInputName(source), mStreams);
  if (message.empty()) return;
  mWaitKey = true;
  mFlow->publishProfile(std::make_shared<const std::vector<uint8_t>>(std::move(message)));
}

void LiveIngest::checkParameterSets(const MediaPacket& packet, const std::string& source) {
  for (MediaStreamInfo& info : mStreams) {
    if (info.index != packet.streamIndex || !info.video) continue;
    const uint32_t codec = info.words[kVideoCodec];
    if (codec != fourcc("H264") && codec != fourcc("HEVC")) return;
    const bool hevc = codec == fourcc("HEVC");
    std::vector<uint8_t> sets = parameterSets(packet.data, packet.size, hevc);
    // The probe's extra data may hold more (SEI) or other start codes.
    if (sets.empty() || sets == info.extra || sets == parameterSets(info.extra.data(), info.extra.size(), hevc)) {
      return;
    }
    uint32_t width = info.words[kVideoWidth], height = info.words[kVideoHeight];
    pictureSize(codec, packet.data, packet.size, &width, &height);
    const bool firstSets = info.extra.empty();
    info.extra = std::move(sets);
    info.words[kVideoWidth] = width;
    info.words[kVideoHeight] = height;
    tellVideoStream();
    std::vector<uint8_t> message = fileProfileMessage(mSettings.displayName, publicInputName(source), mStreams);
    if (message.empty()) return;
    if (!firstSets) {
      logRecord(LogLevel::kInfo, mSettings.displayName + ": the video of " + source + " changed to " +
                                     std::to_string(width) + "x" + std::to_string(height) + "; a new profile");
    }
    mFlow->publishProfile(std::make_shared<const std::vector<uint8_t>>(std::move(message)));
    return;
  }
}

void LiveIngest::publishFrame(const MediaPacket& packet, uint32_t videoIndex) {
  const bool videoKey = packet.streamIndex == videoIndex && packet.key;
  if (mWaitKey) {
    if (!videoKey) return;
    mWaitKey = false;
  }
  if (packet.size > kMaxFrameData) {
    if (!mWarnedLarge) {
      logRecord(LogLevel::kWarning, mSettings.displayName + ": packets over " + std::to_string(kMaxFrameData) +
                                        " bytes are left out");
      mWarnedLarge = true;
    }
    if (videoKey) mWaitKey = true;
    return;
  }
  // Built in one pass, the data copied once and nothing zeroed first.
  const uint32_t length = Pelvane::Ortolan::kFrameMessageMinLength + packet.size;
  std::shared_ptr<std::vector<uint8_t>> message = mPool->take(length);
  uint8_t head[12];
  putU32(head, length);
  putU32(head + 4, 5);
  putU32(head + 8, packet.size);
  message->insert(message->end(), head, head + sizeof head);
  message->insert(message->end(), packet.data, packet.data + packet.size);
  uint8_t tail[24];
  putU64(tail, static_cast<uint64_t>(packet.pts));
  putU64(tail + 8, mSettings.stamp ? static_cast<uint64_t>(monotonicNs()) : 0);
  putU32(tail + 16, packet.key ? 1 : 0);
  putU32(tail + 20, packet.streamIndex);
  message->insert(message->end(), tail, tail + sizeof tail);
  ++mFramesThisInput;
  if (videoKey && mSettings.stats) mSettings.stats->keyFrame(message, sizeof head, packet.size, packet.pts, monotonicNs());
  mFlow->publishFrame(std::move(message), videoKey);
}

void LiveIngest::tellVideoStream() {
  if (!mSettings.stats) return;
  for (const MediaStreamInfo& info : mStreams) {
    if (!info.video) continue;
    mSettings.stats->videoStream(info.words[kVideoCodec], info.words[kVideoWidth], info.words[kVideoHeight],
                                 info.extra);
    return;
  }
}

void LiveIngest::startProbe(const std::string& primary) {
  mProbeFlag = newFlag();
  Flag flag = mProbeFlag;
  LiveInputOptions options;
  options.timeoutNs = mSettings.timeoutNs;
  options.tsProgram = mSettings.tsProgram;
  options.tapBytes = mSettings.stats && mSettings.stats->tsChecks();
  mProbe = std::thread([this, flag, primary, options] {
    int64_t delay = kFirstDelayNs;
    while (!flag->load()) {
      {
        UniqueMutexLock hold(mMutex);
        mWake.wait_for(hold.native(), std::chrono::nanoseconds(jittered(delay)), [&] { return flag->load(); });
      }
      if (flag->load()) return;
      std::string error;
      std::vector<std::string> notes;
      std::unique_ptr<LiveInput> input = LiveInput::open(primary, options, flag, &error, &notes);
      if (input) {
        MutexLock hold(mMutex);
        mProbed = std::move(input);
        return;
      }
      logRecord(LogLevel::kDebug, mSettings.displayName + ": the primary input still fails: " + error);
      delay = std::min(delay * 2, kMaxDelayNs);
    }
  });
}

void LiveIngest::endProbe() {
  if (!mProbe.joinable()) return;
  {
    MutexLock hold(mMutex);
    // The probe's input, if it made one, keeps its own flag: only a
    // probe still opening is stopped here.
    if (!mProbed) *mProbeFlag = true;
  }
  mWake.notify_all();
  mProbe.join();
}

}  // namespace agent
}  // namespace tools
