#pragma once
// What one frame message may carry and the clock its times are in.

#include "agent/CReceiveThread.h"
#include "media/FrameMessage.h"

#include <cstdint>

namespace tools {
namespace agent {

// The plug-in drops the connection on a longer message.
constexpr uint32_t kMaxFrameData = static_cast<uint32_t>(Pelvane::Ortolan::CReceiveThread::kMaxMessageLength) -
                                   Pelvane::Ortolan::kFrameMessageMinLength;

constexpr uint32_t kPtsClockHz = 90000;

// ticks * 100000 / 9 without the product's overflow (and without __int128,
// which 32-bit targets lack); exact, truncated as the product's division.
constexpr int64_t ptsToNs(int64_t ticks90k) { return ticks90k / 9 * 100000 + ticks90k % 9 * 100000 / 9; }

}  // namespace agent
}  // namespace tools
