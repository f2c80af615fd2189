#pragma once
// count * numerator / denominator, rounded down, for the tools' clocks
// (frame numbers to nanoseconds or 90 kHz ticks) without an integer wider
// than 64 bits, which 32-bit targets lack.

#include <cstdint>
#include <limits>

namespace tools {

// Exact for numerator below 2^32 and denominator above 0: with
// count = q * denominator + r, the product splits into q * numerator and
// r * numerator / denominator, and r * numerator < 2^64. A result beyond
// int64 saturates at its maximum; denominator 0 gives 0.
inline int64_t scaleCount(uint64_t count, uint32_t numerator, uint32_t denominator) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (denominator == 0) return 0;
  const uint64_t q = count / denominator;
  const uint64_t r = count % denominator;
  if (numerator != 0 && q > kMax / numerator) return std::numeric_limits<int64_t>::max();
  const uint64_t whole = q * numerator;
  const uint64_t part = r * numerator / denominator;
  if (part > kMax - whole) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(whole + part);
}

}  // namespace tools
