#pragma once
// A media file opened for demuxing: its audio and video streams, and their
// packets one by one, H.264 and HEVC converted to Annex B on the way.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVBSFContext;
struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;
struct AVRational;
struct AVStream;

namespace tools {
namespace agent {

// What the profile tells of one stream (format word layout in
// ProfileBuilder.h).
struct MediaStreamInfo {
  uint32_t index = 0;  // stream index in the file, the frames' stream number
  bool video = false;  // else audio
  uint32_t words[8] = {};
  std::vector<uint8_t> extra;
};

// The codec's format word (FormatWords.h), 0 when the profile has none.
uint32_t codecFormatWord(int codecId);
// The filter that turns length-prefixed NAL units into Annex B, if the codec
// has one.
const char* annexBFilterName(int codecId);
std::string avErrorText(int code);
// The profile's view of stream, whose packets come out as described says
// (a bitstream filter's output parameters, or the stream's own).
void describeStream(const AVStream& stream, const AVCodecParameters& described, uint32_t index,
                    MediaStreamInfo* info);

// One packet; data stays valid until the next read. Times in 90 kHz units.
struct MediaPacket {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t streamIndex = 0;
  bool key = false;
  bool hasPts = false;
  int64_t pts = 0;
  bool hasDts = false;
  int64_t dts = 0;
  int64_t duration = 0;  // 0 when unknown
};

// A profile's stream number has 8 bits: streams past this are left out.
inline constexpr uint32_t kMaxStreamIndex = 255;

// For unique_ptrs of libav's objects.
struct FilterFreer {
  void operator()(AVBSFContext* filter) const;
};
struct FormatCloser {
  void operator()(AVFormatContext* format) const;
};
struct PacketFreer {
  void operator()(AVPacket* packet) const;
};

// `from` as a packet of `stream`, its times from timeBase to 90 kHz; the
// data points into `from`.
void describePacket(const AVPacket& from, const AVRational& timeBase, uint32_t stream, MediaPacket* packet);

// Used by one thread; the stream list is constant after open().
class MediaFile {
 public:
  enum class ReadResult { kPacket, kEnd, kError };

  // Null, with the reason in *error, when the file cannot be read, has no
  // video stream, or its video codec has no format word.
  static std::unique_ptr<MediaFile> open(const std::string& path, std::string* error);
  ~MediaFile();
  MediaFile(const MediaFile&) = delete;
  MediaFile& operator=(const MediaFile&) = delete;

  const std::vector<MediaStreamInfo>& streams() const { return mInfos; }
  // The next packet of one of streams(), in file order.
  ReadResult read(MediaPacket* packet);
  // Back to the first packet; false when the file cannot seek.
  bool rewind();

 private:
  struct Stream;

  MediaFile();
  // Moves the next output of stream's filter into mPacket; false when it
  // holds none now.
  bool receiveFiltered(uint32_t stream);
  // Fills *packet from mPacket, which belongs to stream.
  void describe(uint32_t stream, MediaPacket* packet) const;

  std::unique_ptr<AVFormatContext, FormatCloser> mFormat;
  std::unique_ptr<AVPacket, PacketFreer> mPacket;
  std::vector<Stream> mStreams;  // by stream index; unused ones inactive
  std::vector<MediaStreamInfo> mInfos;
  // A filter that may hold more output than it has given.
  int64_t mPendingFilter = -1;
  // At the end of the demuxer: the filters are drained, from this index on.
  bool mDemuxEnded = false;
  uint32_t mDrainFrom = 0;
};

}  // namespace agent
}  // namespace tools
