#pragma once

#include <chrono>

namespace testhost {

// Whole milliseconds on the steady clock since start.
inline long msSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace testhost
