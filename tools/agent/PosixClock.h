#pragma once

#include <cstdint>

namespace tools {
namespace agent {

// CLOCK_MONOTONIC in nanoseconds: the clock of the pacing and of --stamp.
int64_t monotonicNs();

}  // namespace agent
}  // namespace tools
