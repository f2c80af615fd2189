#pragma once
// One opened live input: any libavformat URL or a file path, demuxed with
// every wait bounded. An interrupt callback ends an open, a probe or a read
// that has had no packet for the timeout, or once the stop flag is set; the
// probe reads at most a few megabytes. Video H.264 and HEVC come out as
// Annex B with their parameter sets in front of every key frame.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LiveByteTap.h"
#include "MediaFile.h"

namespace tools {
namespace agent {

class LocalInput;

struct LiveInputOptions {
  int64_t timeoutNs = 5000000000;  // without a packet: the input is lost
  std::optional<int> tsProgram;    // the program number inside a TS
  bool tapBytes = false;           // read a tappable URL through a LiveByteTap
};

// True for the forms in which the sender calls us (SRT mode=listener, RTMP
// or TCP listen=1): their open waits for the caller as long as it takes.
bool isListenerUrl(const std::string& url);
// True for the protocols whose sender sets the pace (UDP, RTP, SRT, RTMP,
// RTSP, TCP): what comes faster than its time stamps was held up on the
// way, not sent early.
bool isRealTimeUrl(const std::string& url);

// Used by one thread at a time (the program's ingest); the stream list and
// the video index are constant after open(). The stop flag is the owner's:
// set from any thread, read by the interrupt callback.
class LiveInput {
 public:
  enum class ReadResult { kPacket, kEnd, kError };

  // Null, with the reason in *error, when the input cannot be opened within
  // the timeout, stop was set, or nothing in it can be served (no video
  // stream with a format word). Streams left out are told in *notes.
  static std::unique_ptr<LiveInput> open(const std::string& url, const LiveInputOptions& options,
                                         std::shared_ptr<const std::atomic<bool>> stop, std::string* error,
                                         std::vector<std::string>* notes);
  ~LiveInput();
  LiveInput(const LiveInput&) = delete;
  LiveInput& operator=(const LiveInput&) = delete;

  const std::vector<MediaStreamInfo>& streams() const { return mInfos; }
  uint32_t videoIndex() const { return mVideoIndex; }
  // The next packet of one of streams(); kError with the reason when the
  // timeout passed, the stop flag was set or the input failed.
  ReadResult read(MediaPacket* packet, std::string* error);
  // True for a seekable file: the ingest paces it by its time stamps.
  bool isFile() const { return mIsFile; }
  bool rewind();
  // True when the input is an MPEG-TS read through a byte tap: sink then
  // sees every byte of it from the next read on.
  bool transportStream() const { return mTransportStream; }
  void tapBytes(LiveByteTap::Sink sink);
  // Called within read(), on its thread, each time the demuxer is about to
  // ask the input for more bytes, which may wait: what the reads before made
  // can go out then.
  void beforeInputRead(std::function<void()> hook) { mBeforeInputRead = std::move(hook); }

 private:
  struct Stream;

  LiveInput(std::shared_ptr<const std::atomic<bool>> stop, int64_t timeoutNs);
  static int interrupted(void* self);
  bool receiveFiltered(uint32_t stream);
  void describe(uint32_t stream, MediaPacket* packet);

  const std::shared_ptr<const std::atomic<bool>> mStop;
  const int64_t mTimeoutNs;
  std::atomic<int64_t> mDeadlineNs{0};  // read by the interrupt callback
  std::atomic<int64_t> mProbeBudget{0};  // bytes the probe may read; 0 after it
  // What the interrupt callback watches: the context being opened, then
  // mFormat's. Not changed while libavformat's own reader threads (UDP's),
  // which call the callback too, run.
  const AVFormatContext* mWatched = nullptr;
  std::atomic<int64_t> mBytesSeen{0};
  std::unique_ptr<AVFormatContext, FormatCloser> mFormat;
  std::unique_ptr<AVPacket, PacketFreer> mPacket;
  std::vector<Stream> mStreams;  // by stream index; unused ones inactive
  std::vector<MediaStreamInfo> mInfos;
  std::vector<uint8_t> mWithHeaders;  // a key frame with its parameter sets put in front
  uint32_t mVideoIndex = 0;
  int64_t mPendingFilter = -1;
  bool mIsFile = false;
  std::unique_ptr<LocalInput> mLocal;  // a path's file or FIFO
  std::unique_ptr<LiveByteTap> mTap;  // mFormat's byte stream, when tapped
  bool mTransportStream = false;
  std::function<void()> mBeforeInputRead;
};

// The parameter-set NAL units (H.264 SPS/PPS, HEVC VPS/SPS/PPS) in Annex B
// data, each with a 4-byte start code, in their order.
std::vector<uint8_t> parameterSets(const uint8_t* data, size_t size, bool hevc);

}  // namespace agent
}  // namespace tools
