/*
 * Converts between frame objects and type-5 pipe messages. Reading checks the lengths before it
 * touches the frame, then copies the data and loads the fixed trailer behind it. Writing follows
 * the same layout and settles the total size first, so a refusal leaves the output as it was.
 */
#include "media/FrameMessage.h"

#include <cstring>

#include "media/WireBytes.h"

namespace Pelvane {
namespace Ortolan {
namespace {

constexpr uint32_t kLengthAt = 0;
constexpr uint32_t kTypeAt = 4;
constexpr uint32_t kDataLengthAt = 8;
constexpr uint32_t kDataAt = 12;
constexpr uint32_t kFrameMessageType = 5;

}  // namespace

int32_t ReadFrameMessage(const uint8_t* message, uint32_t length, iptv::IFrame* frame) {
  if (message == nullptr || length < kFrameMessageMinLength) {
    return -1;
  }
  if (frame == nullptr) {
    return -2;
  }
  const uint32_t dataLength = wire::LoadU32(message + kDataLengthAt);
  // length is at least 36 here, so the subtraction cannot wrap: a 40-byte message admits at most 4
  // data bytes. The second test keeps the returned 36 + n within int32_t.
  if (dataLength > length - kFrameMessageMinLength || dataLength > kMaxFrameDataLength) {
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
  // The trailer moves with the data: for n = 10 it starts at 22, with aux at 30, flags at 38 and
  // stream number at 42, and ends at 46 = 36 + 10.
  const uint8_t* trailer = message + kDataAt + dataLength;
  frame->SetPts(wire::LoadI64(trailer));
  frame->SetAux64(wire::LoadI64(trailer + 8));
  frame->SetFlags(wire::LoadU32(trailer + 16));
  frame->SetStreamNum(wire::LoadU32(trailer + 20));
  return static_cast<int32_t>(kFrameMessageMinLength + dataLength);
}

uint32_t FrameMessageSize(uint32_t dataLength) {
  // 0 can signal refusal because a real message has at least 36 bytes.
  return dataLength > kMaxFrameDataLength ? 0 : kFrameMessageMinLength + dataLength;
}

bool WriteFrameMessage(const iptv::IFrame& frame, uint8_t* out, uint32_t capacity) {
  const uint32_t dataLength = frame.GetSize();
  const uint32_t length = FrameMessageSize(dataLength);
  const uint8_t* data = frame.GetData();
  if (out == nullptr || length == 0 || capacity < length || (dataLength != 0 && data == nullptr)) {
    return false;
  }
  wire::StoreU32(out + kLengthAt, length);
  wire::StoreU32(out + kTypeAt, kFrameMessageType);
  wire::StoreU32(out + kDataLengthAt, dataLength);
  if (dataLength != 0) {
    std::memcpy(out + kDataAt, data, dataLength);
  }
  uint8_t* trailer = out + kDataAt + dataLength;
  wire::StoreI64(trailer, frame.GetPts());
  wire::StoreI64(trailer + 8, frame.GetAux64());
  wire::StoreU32(trailer + 16, frame.GetFlags());
  wire::StoreU32(trailer + 20, frame.GetStreamNum());
  return true;
}

}  // namespace Ortolan
}  // namespace Pelvane
