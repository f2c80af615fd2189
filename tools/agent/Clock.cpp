/*
 * Steady-clock nanoseconds: a change of the wall clock cannot move a deadline computed from them.
 */
#include "Clock.h"

#include <chrono>

namespace tools {
namespace agent {

int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace agent
}  // namespace tools
