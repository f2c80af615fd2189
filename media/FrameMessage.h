#pragma once
// Reading a type-5 pipe message into a frame, and writing one from a frame.
// Layout, little-endian without padding, offsets from the message start:
//
//   0 length L, 4 type (the envelope), 8 data length n, 12 n data bytes,
//   12+n pts (i64), 20+n aux value (i64), 28+n flags (u32),
//   32+n stream number (u32); bytes after 36+n are ignored.

#include <cstdint>

#include "iptv/IFrame.h"

namespace Pelvane {
namespace Ortolan {

// Size of a type-5 message with no frame data.
inline constexpr uint32_t kFrameMessageMinLength = 36;

// Fills frame from the whole message of length bytes (the envelope's length
// field is not consulted). Returns the bytes used, 36 + n, when the frame is
// complete; -1 when message is null or too short for what it declares,
// with the frame untouched; -2 when frame is null; -3 when the data buffer
// cannot be had.
int32_t ReadFrameMessage(const uint8_t* message, uint32_t length, iptv::IFrame* frame);

// The most frame data a message can carry: its length must stay a positive
// int32_t.
inline constexpr uint32_t kMaxFrameDataLength = INT32_MAX - kFrameMessageMinLength;

// Length of the type-5 message that carries dataLength bytes of frame data,
// 36 + dataLength; 0 when dataLength is above kMaxFrameDataLength.
uint32_t FrameMessageSize(uint32_t dataLength);

// Writes the whole message for frame, envelope included, at out: the exact
// inverse of ReadFrameMessage. False, with nothing written, when capacity is
// below FrameMessageSize(frame.GetSize()), the size is above
// kMaxFrameDataLength, or the frame has a size but no data.
bool WriteFrameMessage(const iptv::IFrame& frame, uint8_t* out, uint32_t capacity);

}  // namespace Ortolan
}  // namespace Pelvane
