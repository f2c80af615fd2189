#pragma once

#include <cstdint>

namespace tools {
namespace agent {

// std::chrono::steady_clock in nanoseconds: the clock of the pacing and of
// --stamp, the same one the Windows host reads.
int64_t monotonicNs();

}  // namespace agent
}  // namespace tools
