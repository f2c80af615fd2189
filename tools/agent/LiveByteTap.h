#pragma once
// The bytes of a live input as they arrive, before the demuxer sees them:
// the input's URL is opened as a byte stream of its own, and the demuxer
// reads it through a custom AVIO context whose read callback hands every
// piece to a sink first (the transport checks of an MPEG-TS input).
//
// Used by the thread that reads the input; the sink is that thread's too.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct AVDictionary;
struct AVIOContext;
struct AVIOInterruptCB;

namespace tools {
namespace agent {

// True for the inputs whose bytes are the stream as sent: UDP, SRT and TCP.
// (RTP carries its own headers, HLS and RTSP are not one byte stream.)
bool tappableUrl(const std::string& url);

class LiveByteTap {
 public:
  using Sink = std::function<void(const uint8_t*, size_t)>;

  // Opens url for reading with the interrupt callback and options (the
  // ones it used are taken out); null with libavformat's error in *result.
  static std::unique_ptr<LiveByteTap> open(const std::string& url, const AVIOInterruptCB& interrupt,
                                           AVDictionary** options, int* result);
  ~LiveByteTap();
  LiveByteTap(const LiveByteTap&) = delete;
  LiveByteTap& operator=(const LiveByteTap&) = delete;

  // What the demuxer reads from: AVFormatContext::pb with
  // AVFMT_FLAG_CUSTOM_IO.
  AVIOContext* io() const { return mOuter; }
  // Empty: the bytes pass untouched.
  void setSink(Sink sink) { mSink = std::move(sink); }

 private:
  LiveByteTap() = default;
  static int read(void* opaque, uint8_t* buffer, int size);

  AVIOContext* mInner = nullptr;  // the URL's own
  AVIOContext* mOuter = nullptr;
  Sink mSink;
};

}  // namespace agent
}  // namespace tools
