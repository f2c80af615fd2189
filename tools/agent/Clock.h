#pragma once

#include <cstdint>

namespace tools {
namespace agent {

// The monotonic clock in nanoseconds (CLOCK_MONOTONIC on Linux, the
// performance counter on Windows): the clock of the pacing and of --stamp,
// the one the host reads too.
int64_t monotonicNs();

}  // namespace agent
}  // namespace tools
