#pragma once
// Reading a type-5 pipe message into a frame. Layout, little-endian without
// padding, offsets from the message start:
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

}  // namespace Ortolan
}  // namespace Pelvane
