#include "LiveInput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <cstring>
#include <limits>

#include "Clock.h"
#include "LocalInput.h"
#include "UdpBuffer.h"

namespace tools {
namespace agent {
namespace {

// The probe looks at no more than this, however the input looks: a huge
// file or an endless device cannot make it grow.
constexpr int64_t kProbeSize = 5000000;
constexpr int64_t kAnalyzeMicroseconds = 3000000;
constexpr int64_t kProbeBudgetBytes = 32 << 20;

// The input whose read() runs on this thread: the interrupt callback also
// runs on the threads of libavformat's own readers (UDP's).
thread_local const void* tReading = nullptr;

struct DictionaryFreer {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

bool isUrl(const std::string& input) {
  return input.find("://") != std::string::npos || input.rfind("pipe:", 0) == 0;
}

// H.264 NAL types 7 (SPS) and 8 (PPS); HEVC 32 to 34 (VPS, SPS, PPS).
bool isParameterSet(int type, bool hevc) { return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8; }
bool isSlice(int type, bool hevc) { return hevc ? type <= 31 : type >= 1 && type <= 5; }
int nalType(uint8_t first, bool hevc) { return hevc ? (first >> 1) & 0x3F : first & 0x1F; }

constexpr size_t kNoUnit = std::numeric_limits<size_t>::max();

// Where the payload of the NAL unit after `from` starts, past its start
// code; kNoUnit when there is none.
size_t nextUnit(const uint8_t* data, size_t size, size_t from) {
  for (size_t i = from; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i + 3;
  }
  return kNoUnit;
}

// Each NAL unit's payload [begin, end) in turn, until visit returns false.
// stopsAt(first byte) tells, before the unit's end is looked for, that visit
// would stop there: a key frame's slices are not scanned through.
template <typename StopsAt, typename Visit>
void forEachNal(const uint8_t* data, size_t size, StopsAt stopsAt, Visit visit) {
  size_t begin = nextUnit(data, size, 0);
  while (begin != kNoUnit) {
    // A unit whose first byte is 0 may be empty: its end decides.
    if (begin < size && data[begin] != 0 && stopsAt(data[begin])) return;
    const size_t next = nextUnit(data, size, begin);
    size_t end = next != kNoUnit ? next - 3 : size;
    // A 4-byte start code's leading zero belongs to the next one.
    while (end > begin && data[end - 1] == 0) --end;
    if (!visit(begin, end)) return;
    begin = next;
  }
}

// True when the key frame's units before its first slice hold a sequence
// parameter set.
bool hasSequenceHeader(const uint8_t* data, size_t size, bool hevc) {
  bool found = false;
  // Only the units before the first slice are looked at: the rest is the
  // picture itself.
  size_t i = 0;
  while (i + 4 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const int type = nalType(data[i + 3], hevc);
      if (isSlice(type, hevc)) break;
      if ((hevc && type == 33) || (!hevc && type == 7)) {
        found = true;
        break;
      }
      i += 3;
    } else {
      ++i;
    }
  }
  return found;
}

// What the Annex B filters take for Annex B input, which they pass as it
// is: no extra data, or extra data that starts with a start code.
bool annexBAlready(const AVCodecParameters& codec) {
  const uint8_t* extra = codec.extradata;
  const int size = codec.extradata_size;
  return size <= 0 || extra == nullptr || (size >= 3 && extra[0] == 0 && extra[1] == 0 && extra[2] == 1) ||
         (size >= 4 && extra[0] == 0 && extra[1] == 0 && extra[2] == 0 && extra[3] == 1);
}

// RTMP takes no options in its URL: "?listen=1" (an encoder pushes to us)
// becomes the protocol's own option.
std::string rtmpListen(const std::string& url, AVDictionary** settings) {
  if (url.rfind("rtmp://", 0) != 0) return url;
  const size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::string kept;
  bool listen = false;
  size_t from = query + 1;
  while (from <= url.size()) {
    size_t end = url.find('&', from);
    if (end == std::string::npos) end = url.size();
    const std::string item = url.substr(from, end - from);
    if (item == "listen=1") {
      listen = true;
    } else if (!item.empty()) {
      kept += (kept.empty() ? "?" : "&") + item;
    }
    from = end + 1;
  }
  if (!listen) return url;
  av_dict_set(settings, "listen", "1", 0);
  return url.substr(0, query) + kept;
}

// The interrupt callback ends a wait for data with AVERROR_EXIT, which
// libavformat calls an "immediate exit requested".
std::string openFailure(int result, int64_t timeoutNs) {
  if (result != AVERROR_EXIT) return avErrorText(result);
  return "no data for " + std::to_string(timeoutNs / 1000000000.0).substr(0, 4) + " s";
}

}  // namespace

bool isListenerUrl(const std::string& url) {
  const size_t query = url.find('?');
  if (query == std::string::npos) return false;
  const std::string options = "&" + url.substr(query + 1) + "&";
  return options.find("&mode=listener&") != std::string::npos || options.find("&listen=1&") != std::string::npos;
}

bool isRealTimeUrl(const std::string& url) {
  for (const char* scheme : {"udp://", "rtp://", "srt://", "rtmp://", "rtsp://", "tcp://"}) {
    if (url.rfind(scheme, 0) == 0) return true;
  }
  return false;
}

std::vector<uint8_t> parameterSets(const uint8_t* data, size_t size, bool hevc) {
  std::vector<uint8_t> sets;
  const auto slice = [hevc](uint8_t first) { return isSlice(nalType(first, hevc), hevc); };
  forEachNal(data, size, slice, [&](size_t begin, size_t end) {
    if (begin >= end) return true;
    const int type = nalType(data[begin], hevc);
    if (isSlice(type, hevc)) return false;
    if (isParameterSet(type, hevc)) {
      static const uint8_t kStart[4] = {0, 0, 0, 1};
      sets.insert(sets.end(), kStart, kStart + 4);
      sets.insert(sets.end(), data + begin, data + end);
    }
    return true;
  });
  return sets;
}

struct LiveInput::Stream {
  bool active = false;
  bool annexB = false;  // H.264 or HEVC: parameter sets before key frames
  bool hevc = false;
  AVRational timeBase{1, 90000};
  std::unique_ptr<AVBSFContext, FilterFreer> filter;
};

LiveInput::LiveInput(std::shared_ptr<const std::atomic<bool>> stop, int64_t timeoutNs)
    : mStop(std::move(stop)), mTimeoutNs(timeoutNs) {}

LiveInput::~LiveInput() {
  // What reads the FIFO goes before the FIFO.
  mFormat.reset();
  // The demuxer read from it: it goes after the demuxer.
  mTap.reset();
  mLocal.reset();
}

int LiveInput::interrupted(void* opaque) {
  auto* self = static_cast<LiveInput*>(opaque);
  if (self->mStop->load()) return 1;
  if (tReading == self && self->mBeforeInputRead) self->mBeforeInputRead();
  const int64_t budget = self->mProbeBudget.load();
  const AVFormatContext* format = self->mWatched;
  if (budget > 0 && format != nullptr && format->pb != nullptr && format->pb->bytes_read > budget) return 1;
  const int64_t now = monotonicNs();
  // Data coming in is what keeps an input alive, whatever the demuxer makes
  // of it yet.
  if (format != nullptr && format->pb != nullptr && format->pb->bytes_read != self->mBytesSeen.load()) {
    self->mBytesSeen = format->pb->bytes_read;
    self->mDeadlineNs = now + self->mTimeoutNs;
  }
  return now > self->mDeadlineNs.load() ? 1 : 0;
}

std::unique_ptr<LiveInput> LiveInput::open(const std::string& url, const LiveInputOptions& options,
                                           std::shared_ptr<const std::atomic<bool>> stop, std::string* error,
                                           std::vector<std::string>* notes) {
  std::unique_ptr<LiveInput> input(new LiveInput(stop, options.timeoutNs));
  std::string target = url;
  if (!isUrl(url) && url.rfind("file:", 0) != 0) {
    input->mLocal = LocalInput::open(url, error);
    if (!input->mLocal) return nullptr;
    target = input->mLocal->url();
    input->mIsFile = input->mLocal->isFile();
  }
  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  format->interrupt_callback.callback = &LiveInput::interrupted;
  format->interrupt_callback.opaque = input.get();
  format->probesize = kProbeSize;
  format->max_analyze_duration = kAnalyzeMicroseconds;
  format->flags |= AVFMT_FLAG_DISCARD_CORRUPT;
  AVDictionary* raw = nullptr;
  // A UDP burst the reader cannot take at once is dropped, not fatal.
  av_dict_set(&raw, "overrun_nonfatal", "1", 0);
  if (udpBufferLeftToUs(url) && udpReceiveBufferGranted(kUdpReceiveBufferBytes)) {
    av_dict_set(&raw, "fifo_size", "0", 0);
    av_dict_set_int(&raw, "buffer_size", kUdpReceiveBufferBytes, 0);
  }
  av_dict_set_int(&raw, "rw_timeout", options.timeoutNs / 1000, 0);
  target = rtmpListen(target, &raw);
  std::unique_ptr<AVDictionary, DictionaryFreer> settings(raw);
  input->mProbeBudget = kProbeBudgetBytes;
  // A listener waits for its caller; its first bytes start the timeout.
  input->mDeadlineNs =
      isListenerUrl(url) ? std::numeric_limits<int64_t>::max() : monotonicNs() + options.timeoutNs;
  raw = settings.release();
  input->mWatched = format;
  int result = 0;
  if (options.tapBytes && tappableUrl(url)) {
    const AVIOInterruptCB interrupt{&LiveInput::interrupted, input.get()};
    input->mTap = LiveByteTap::open(target, interrupt, &raw, &result);
    if (!input->mTap) {
      input->mWatched = nullptr;
      avformat_free_context(format);
      settings.reset(raw);
      *error = stop->load() ? "stopped" : "cannot open " + url + ": " + openFailure(result, options.timeoutNs);
      return nullptr;
    }
    format->pb = input->mTap->io();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  result = avformat_open_input(&format, target.c_str(), nullptr, &raw);
  settings.reset(raw);
  if (result < 0) {
    input->mWatched = nullptr;
    // avformat_open_input frees the context on failure.
    *error = stop->load() ? "stopped" : "cannot open " + url + ": " + openFailure(result, options.timeoutNs);
    return nullptr;
  }
  input->mFormat.reset(format);
  // Without a byte stream to watch (RTSP), the probe's analysis time comes
  // on top of the wait for data.
  input->mDeadlineNs = monotonicNs() + options.timeoutNs + (format->pb == nullptr ? kAnalyzeMicroseconds * 1000 : 0);
  result = avformat_find_stream_info(format, nullptr);
  input->mProbeBudget = 0;
  if (result < 0) {
    const bool overBudget = format->pb != nullptr && format->pb->bytes_read > kProbeBudgetBytes;
    *error = stop->load() ? "stopped"
                          : "cannot read the streams of " + url + ": " +
                                (overBudget ? "no streams found in the first " +
                                                  std::to_string(kProbeBudgetBytes >> 20) + " MB"
                                            : openFailure(result, options.timeoutNs));
    return nullptr;
  }
  input->mTransportStream = input->mTap && std::strcmp(format->iformat->name, "mpegts") == 0;
  input->mPacket.reset(av_packet_alloc());
  if (!input->mPacket) {
    *error = "out of memory";
    return nullptr;
  }

  // Which streams belong to the program served.
  std::vector<bool> chosen(format->nb_streams, true);
  const AVProgram* program = nullptr;
  if (options.tsProgram) {
    std::string numbers;
    for (unsigned p = 0; p < format->nb_programs; ++p) {
      if (format->programs[p]->program_num == *options.tsProgram) program = format->programs[p];
      numbers += (numbers.empty() ? "" : ", ") + std::to_string(format->programs[p]->program_num);
    }
    if (program == nullptr) {
      *error = "no program " + std::to_string(*options.tsProgram) + " in " + url +
               (numbers.empty() ? " (it has no program table)" : " (its programs: " + numbers + ")");
      return nullptr;
    }
  } else if (format->nb_programs > 1) {
    program = format->programs[0];
    notes->push_back("several programs in " + url + ", serving the first, " +
                     std::to_string(program->program_num) + " (ts_program chooses another)");
  }
  if (program != nullptr) {
    std::fill(chosen.begin(), chosen.end(), false);
    for (unsigned k = 0; k < program->nb_stream_indexes; ++k) {
      if (program->stream_index[k] < chosen.size()) chosen[program->stream_index[k]] = true;
    }
  }

  input->mStreams.resize(format->nb_streams);
  bool haveVideo = false;
  std::string videoSeen;
  for (uint32_t i = 0; i < format->nb_streams; ++i) {
    AVStream* stream = format->streams[i];
    const AVCodecParameters* codec = stream->codecpar;
    const bool video = codec->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
    const bool audio = codec->codec_type == AVMEDIA_TYPE_AUDIO;
    bool use = chosen[i] && (video || audio) && i <= kMaxStreamIndex;
    if (use && video) {
      if (codecFormatWord(codec->codec_id) == 0) {
        videoSeen += (videoSeen.empty() ? "" : ", ") + std::string(avcodec_get_name(codec->codec_id));
        use = false;
      } else if (haveVideo) {
        notes->push_back("video stream " + std::to_string(i) + " of " + url + " left out: one video stream is served");
        use = false;
      }
    } else if (use && audio && codecFormatWord(codec->codec_id) == 0) {
      notes->push_back("audio stream " + std::to_string(i) + " (" + avcodec_get_name(codec->codec_id) + ") of " +
                       url + " left out: the profile cannot describe it");
      use = false;
    }
    if (!use) {
      // Not demuxed further: costs nothing.
      stream->discard = AVDISCARD_ALL;
      continue;
    }
    Stream& own = input->mStreams[i];
    own.timeBase = stream->time_base;
    const AVCodecParameters* described = codec;
    const char* name = annexBFilterName(codec->codec_id);
    if (name != nullptr) {
      own.annexB = true;
      own.hevc = codec->codec_id == AV_CODEC_ID_HEVC;
    }
    // An MPEG-TS, say, carries Annex B already: the filter would only pass
    // each packet through, at two allocations a packet.
    if (name != nullptr && !annexBAlready(*codec)) {
      const AVBitStreamFilter* kind = av_bsf_get_by_name(name);
      AVBSFContext* filter = nullptr;
      if (kind == nullptr || av_bsf_alloc(kind, &filter) < 0) {
        *error = std::string("no bitstream filter ") + name;
        return nullptr;
      }
      own.filter.reset(filter);
      filter->time_base_in = stream->time_base;
      if ((result = avcodec_parameters_copy(filter->par_in, codec)) < 0 || (result = av_bsf_init(filter)) < 0) {
        *error = std::string("cannot set up ") + name + " for " + url + ": " + avErrorText(result);
        return nullptr;
      }
      described = filter->par_out;
      own.timeBase = filter->time_base_out;
    }
    own.active = true;
    MediaStreamInfo info;
    describeStream(*stream, *described, i, &info);
    if (video) {
      haveVideo = true;
      input->mVideoIndex = i;
    }
    input->mInfos.push_back(std::move(info));
  }
  if (!haveVideo) {
    *error = "nothing to serve in " + url + ": " +
             (videoSeen.empty() ? std::string("no video stream")
                                : "its video (" + videoSeen + ") has no format word") +
             "; a program needs H.264, HEVC, MPEG-4 part 2 or MPEG-2 video";
    return nullptr;
  }
  return input;
}

bool LiveInput::receiveFiltered(uint32_t stream) {
  av_packet_unref(mPacket.get());
  return av_bsf_receive_packet(mStreams[stream].filter.get(), mPacket.get()) == 0;
}

LiveInput::ReadResult LiveInput::read(MediaPacket* packet, std::string* error) {
  if (mPendingFilter >= 0) {
    const uint32_t stream = static_cast<uint32_t>(mPendingFilter);
    if (receiveFiltered(stream)) {
      describe(stream, packet);
      return ReadResult::kPacket;
    }
    mPendingFilter = -1;
  }
  struct Reading {
    explicit Reading(const LiveInput* input) { tReading = input; }
    ~Reading() { tReading = nullptr; }
  } reading(this);
  // Bounded by the deadline: every round that yields nothing takes time
  // from it.
  for (;;) {
    av_packet_unref(mPacket.get());
    mDeadlineNs = monotonicNs() + mTimeoutNs;
    const int result = av_read_frame(mFormat.get(), mPacket.get());
    if (result == AVERROR_EOF) return ReadResult::kEnd;
    if (result < 0) {
      if (mStop->load()) {
        *error = "stopped";
      } else if (result == AVERROR_EXIT) {
        *error = "no data for " + std::to_string(mTimeoutNs / 1000000000.0).substr(0, 4) + " s";
      } else {
        *error = avErrorText(result);
      }
      return ReadResult::kError;
    }
    const uint32_t stream = static_cast<uint32_t>(mPacket->stream_index);
    if (stream >= mStreams.size() || !mStreams[stream].active) continue;
    AVBSFContext* filter = mStreams[stream].filter.get();
    if (filter == nullptr) {
      describe(stream, packet);
      return ReadResult::kPacket;
    }
    if (av_bsf_send_packet(filter, mPacket.get()) < 0) {
      // A broken packet: the filter drops it, the flow goes on.
      av_bsf_flush(filter);
      continue;
    }
    if (receiveFiltered(stream)) {
      mPendingFilter = stream;
      describe(stream, packet);
      return ReadResult::kPacket;
    }
  }
}

void LiveInput::tapBytes(LiveByteTap::Sink sink) {
  if (mTap) mTap->setSink(std::move(sink));
}

bool LiveInput::rewind() {
  if (!mIsFile || av_seek_frame(mFormat.get(), -1, 0, AVSEEK_FLAG_BACKWARD) < 0) return false;
  for (Stream& stream : mStreams) {
    if (stream.filter) av_bsf_flush(stream.filter.get());
  }
  av_packet_unref(mPacket.get());
  mPendingFilter = -1;
  return true;
}

void LiveInput::describe(uint32_t stream, MediaPacket* packet) {
  const AVPacket& p = *mPacket;
  const Stream& own = mStreams[stream];
  describePacket(p, own.timeBase, stream, packet);
  if (own.annexB && packet->key && packet->size > 0 && !hasSequenceHeader(p.data, p.size, own.hevc)) {
    // Receivers start at any key frame: each must carry what decodes it.
    for (const MediaStreamInfo& info : mInfos) {
      if (info.index != stream || info.extra.empty()) continue;
      mWithHeaders.assign(info.extra.begin(), info.extra.end());
      mWithHeaders.insert(mWithHeaders.end(), p.data, p.data + p.size);
      packet->data = mWithHeaders.data();
      packet->size = static_cast<uint32_t>(mWithHeaders.size());
    }
  }
}

}  // namespace agent
}  // namespace tools
