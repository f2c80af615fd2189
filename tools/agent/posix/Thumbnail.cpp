/*
 * Turns one encoded key frame into a small JPEG. decode() opens a decoder for the codec tag, feeds
 * it the single frame and takes the picture out; make() then scales that to at most kMaxWidth,
 * converts it to full-range 4:2:0 and runs it through libavcodec's MJPEG encoder. Codec contexts,
 * frames and packets live in owning pointers, so an early return frees them. A failed step writes
 * its reason to *error and ends the work.
 */
#include "Thumbnail.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <memory>

#include "MediaFile.h"
#include "common/CodecTags.h"

namespace tools {
namespace agent {
namespace {

// JPEG quality on the encoder's scale (2 best, 31 worst).
constexpr int kQuality = 5;

struct CodecFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScaleFreer {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

// Returns false so that a caller can report and leave in one statement; a code of 0 leaves out the
// library's own text.
bool fail(std::string* error, const std::string& what, int code = 0) {
  *error = code == 0 ? what : what + ": " + avErrorText(code);
  return false;
}

bool decode(uint32_t tag, const std::vector<uint8_t>& extra, const uint8_t* data, size_t size, Frame* picture,
            std::string* error) {
  const AVCodecID id = codecOfTag(tag);
  const AVCodec* decoder = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
  if (decoder == nullptr) return fail(error, "no decoder for this program's video");
  Codec context(avcodec_alloc_context3(decoder));
  Packet packet(av_packet_alloc());
  Frame frame(av_frame_alloc());
  if (!context || !packet || !frame) return fail(error, "out of memory");
  context->thread_count = 1;
  if (!extra.empty()) {
    // Must come from libav's allocator, because avcodec_free_context frees it with the context.
    // The zeroed padding is there for bitstream readers that read past the end.
    context->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context->extradata == nullptr) return fail(error, "out of memory");
    std::memcpy(context->extradata, extra.data(), extra.size());
    context->extradata_size = static_cast<int>(extra.size());
  }
  int result = avcodec_open2(context.get(), decoder, nullptr);
  if (result < 0) return fail(error, "cannot open the decoder", result);
  // The packet gets its own padded copy, so the caller's data needs no padding and stays
  // untouched.
  if ((result = av_new_packet(packet.get(), static_cast<int>(size))) < 0) return fail(error, "out of memory", result);
  std::memcpy(packet->data, data, size);
  packet->flags |= AV_PKT_FLAG_KEY;
  if ((result = avcodec_send_packet(context.get(), packet.get())) < 0) {
    return fail(error, "the key frame does not decode", result);
  }
  // The null packet starts draining: a decoder that holds pictures back for reordering would
  // otherwise ask for more input instead of giving up its only one.
  avcodec_send_packet(context.get(), nullptr);
  if ((result = avcodec_receive_frame(context.get(), frame.get())) < 0) {
    return fail(error, "the key frame gave no picture", result);
  }
  *picture = std::move(frame);
  return true;
}

}  // namespace

bool Thumbnail::make(uint32_t codec, const std::vector<uint8_t>& extra, const uint8_t* data, size_t size,
                     ThumbnailImage* image, std::string* error) {
  Frame picture;
  if (!decode(codec, extra, data, size, &picture, error)) return false;
  const int width = picture->width, height = picture->height;
  if (width <= 0 || height <= 0) return fail(error, "the picture has no size");
  // A picture no wider than kMaxWidth keeps its size; nothing is enlarged.
  int outWidth = width, outHeight = height;
  if (width > kMaxWidth) {
    outWidth = kMaxWidth;
    // Keeps the aspect ratio, rounding down. The product is taken in 64 bits because it may not
    // fit an int before the division.
    outHeight = static_cast<int>(static_cast<int64_t>(height) * kMaxWidth / width);
  }
  // The encoder's 4:2:0 wants even sizes.
  outWidth = std::max(2, outWidth & ~1);
  // Clearing the low bit rounds down to even, 135 to 134. A height of 1 becomes 0, which the lower
  // bound lifts to 2.
  outHeight = std::max(2, outHeight & ~1);

  const std::unique_ptr<SwsContext, ScaleFreer> scale(
      sws_getContext(width, height, static_cast<AVPixelFormat>(picture->format), outWidth, outHeight,
                     AV_PIX_FMT_YUVJ420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
  Frame scaled(av_frame_alloc());
  if (!scale || !scaled) return fail(error, "cannot scale the picture");
  scaled->format = AV_PIX_FMT_YUVJ420P;
  scaled->width = outWidth;
  scaled->height = outHeight;
  // Allocates by the format, width and height set above, so those must come first.
  int result = av_frame_get_buffer(scaled.get(), 0);
  if (result < 0) return fail(error, "out of memory", result);
  sws_scale(scale.get(), picture->data, picture->linesize, 0, height, scaled->data, scaled->linesize);

  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (encoder == nullptr) return fail(error, "no JPEG encoder in this libavcodec");
  Codec context(avcodec_alloc_context3(encoder));
  Packet packet(av_packet_alloc());
  if (!context || !packet) return fail(error, "out of memory");
  context->width = outWidth;
  context->height = outHeight;
  context->pix_fmt = AV_PIX_FMT_YUVJ420P;
  // The encoder does not open without a time base; for a single picture its value has no effect on
  // the image.
  context->time_base = AVRational{1, 25};
  context->flags |= AV_CODEC_FLAG_QSCALE;
  // Fixed quality is given in lambda units, FF_QP2LAMBDA (118) to a quantizer step: 5 * 118 = 590.
  // The frame carries it too, as the encoder reads the quality from there.
  context->global_quality = FF_QP2LAMBDA * kQuality;
  scaled->quality = context->global_quality;
  if ((result = avcodec_open2(context.get(), encoder, nullptr)) < 0) {
    return fail(error, "cannot open the JPEG encoder", result);
  }
  // MJPEG codes each picture by itself, so the packet is ready without a flush.
  if ((result = avcodec_send_frame(context.get(), scaled.get())) < 0 ||
      (result = avcodec_receive_packet(context.get(), packet.get())) < 0) {
    return fail(error, "cannot encode the picture", result);
  }
  // The image is written only after every step has worked; on failure it keeps what it held.
  image->jpeg.assign(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
  image->width = outWidth;
  image->height = outHeight;
  return true;
}

}  // namespace agent
}  // namespace tools
