/*
 * Joins the monotonic clock's seconds and nanoseconds into one 64-bit count, which setting the
 * wall clock does not move.
 */
#include "PosixClock.h"

#include <time.h>

namespace tools {
namespace agent {

int64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace agent
}  // namespace tools
