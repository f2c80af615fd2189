/*
 * Chains two AVIO contexts: libavformat opens the URL as the inner one, and the outer one, which
 * has no URL, fills its buffer through read(), which pulls from the inner and shows the piece to
 * the sink. The tap owns both contexts, so it must outlive any demuxer reading from io().
 */
#include "LiveByteTap.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace tools {
namespace agent {
namespace {

constexpr int kBufferSize = 64 * 1024;

}  // namespace

bool tappableUrl(const std::string& url) {
  for (const char* scheme : {"udp://", "srt://", "tcp://"}) {
    if (url.rfind(scheme, 0) == 0) return true;
  }
  return false;
}

std::unique_ptr<LiveByteTap> LiveByteTap::open(const std::string& url, const AVIOInterruptCB& interrupt,
                                               AVDictionary** options, int* result) {
  std::unique_ptr<LiveByteTap> tap(new LiveByteTap());
  *result = avio_open2(&tap->mInner, url.c_str(), AVIO_FLAG_READ, &interrupt, options);
  if (*result < 0) return nullptr;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (buffer == nullptr) {
    *result = AVERROR(ENOMEM);
    return nullptr;
  }
  // From here the buffer belongs to the outer context, and libavformat may replace it: the
  // destructor therefore frees mOuter->buffer, not this pointer.
  tap->mOuter = avio_alloc_context(buffer, kBufferSize, 0, tap.get(), &LiveByteTap::read, nullptr, nullptr);
  if (tap->mOuter == nullptr) {
    av_free(buffer);
    *result = AVERROR(ENOMEM);
    return nullptr;
  }
  tap->mOuter->seekable = 0;
  return tap;
}

LiveByteTap::~LiveByteTap() {
  if (mOuter != nullptr) {
    av_freep(&mOuter->buffer);
    avio_context_free(&mOuter);
  }
  avio_closep(&mInner);
}

int LiveByteTap::read(void* opaque, uint8_t* buffer, int size) {
  auto* self = static_cast<LiveByteTap*>(opaque);
  // What one receive brought (a datagram), not a full buffer: the demuxer
  // gets each piece as soon as it came.
  const int n = avio_read_partial(self->mInner, buffer, size);
  // A custom read callback reports the end as AVERROR_EOF, not 0; errors pass through without
  // reaching the sink.
  if (n == 0) return AVERROR_EOF;
  if (n > 0 && self->mSink) self->mSink(buffer, static_cast<size_t>(n));
  return n;
}

}  // namespace agent
}  // namespace tools
