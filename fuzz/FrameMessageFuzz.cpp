// Any bytes as a type-5 message: reading stays inside them, and a frame that
// is read writes back the very bytes it was read from.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "media/FrameMessage.h"
#include "media/MediaFrame.h"

namespace {

using Pelvane::Ortolan::MediaFrame;

struct Released {
  void operator()(MediaFrame* f) const { f->Release(); }
};

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  std::unique_ptr<MediaFrame, Released> frame(new MediaFrame());
  const int32_t used = Pelvane::Ortolan::ReadFrameMessage(
      input.empty() ? nullptr : input.data(), static_cast<uint32_t>(input.size()), frame.get());
  if (used <= 0) return 0;
  if (static_cast<size_t>(used) > input.size()) std::abort();
  std::vector<uint8_t> written(Pelvane::Ortolan::FrameMessageSize(frame->GetSize()));
  if (written.size() != static_cast<size_t>(used) ||
      !Pelvane::Ortolan::WriteFrameMessage(*frame, written.data(), static_cast<uint32_t>(written.size()))) {
    std::abort();
  }
  // The envelope is the writer's own; everything after it is the input's.
  if (le32(written.data()) != static_cast<uint32_t>(used) || le32(written.data() + 4) != 5 ||
      std::memcmp(written.data() + 8, input.data() + 8, written.size() - 8) != 0) {
    std::abort();
  }
  return 0;
}

std::vector<std::vector<uint8_t>> OrtolanFuzzSeeds() {
  MediaFrame* frame = new MediaFrame();
  uint8_t* bytes = frame->Allocate(5);
  std::memcpy(bytes, "\x00\x00\x00\x01\x65", 5);
  frame->SetPts(0x123456789);
  frame->SetFlags(1);
  frame->SetStreamNum(2);
  std::vector<uint8_t> seed(Pelvane::Ortolan::FrameMessageSize(5));
  Pelvane::Ortolan::WriteFrameMessage(*frame, seed.data(), static_cast<uint32_t>(seed.size()));
  frame->Release();
  return {seed};
}
