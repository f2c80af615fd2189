#pragma once
// A number given on a tool's command line: the whole text, finite, within
// [low, high], and a whole number when asked for one.

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tools {

inline bool parseNumber(const char* text, double low, double high, bool integer, double* out) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value < low || value > high) {
    return false;
  }
  if (integer && value != std::floor(value)) return false;
  *out = value;
  return true;
}

}  // namespace tools
