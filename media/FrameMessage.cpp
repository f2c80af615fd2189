#include "media/FrameMessage.h"

#include <cstring>

#include "media/WireBytes.h"

namespace Pelvane {
namespace Ortolan {
namespace {

constexpr uint32_t kDataLengthAt = 8;
constexpr uint32_t kDataAt = 12;
// The result must stay a positive int32_t.
constexpr uint32_t kMaxDataLength = INT32_MAX - kFrameMessageMinLength;

}  // namespace

int32_t ReadFrameMessage(const uint8_t* message, uint32_t length, iptv::IFrame* frame) {
  if (message == nullptr || length < kFrameMessageMinLength) {
    return -1;
  }
  if (frame == nullptr) {
    return -2;
  }
  const uint32_t dataLength = wire::LoadU32(message + kDataLengthAt);
  if (dataLength > length - kFrameMessageMinLength || dataLength > kMaxDataLength) {
    return -1;
  }
  frame->SetSize(dataLength);
  uint8_t* data = frame->Allocate(dataLength);
  if (data == nullptr) {
    return -3;
  }
  if (dataLength != 0) {
    std::memcpy(data, message + kDataAt, dataLength);
  }
  const uint8_t* trailer = message + kDataAt + dataLength;
  frame->SetPts(wire::LoadI64(trailer));
  frame->SetAux64(wire::LoadI64(trailer + 8));
  frame->SetFlags(wire::LoadU32(trailer + 16));
  frame->SetStreamNum(wire::LoadU32(trailer + 20));
  return static_cast<int32_t>(kFrameMessageMinLength + dataLength);
}

}  // namespace Ortolan
}  // namespace Pelvane
