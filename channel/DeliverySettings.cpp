/*
 * Turns two environment variables into numbers, with a default when the text is not a plain
 * decimal in range. Each getter parses once, into a function-local static, so later changes to the
 * environment have no effect.
 */
#include "channel/DeliverySettings.h"

#include <cstdlib>

#include "os/SystemInfo.h"

namespace Pelvane {
namespace Ortolan {

namespace {

// A decimal count up to `most`; false for anything else.
bool parseCount(const char* text, uint32_t most, uint32_t* count) {
  if (text == nullptr || *text == '\0') return false;
  uint32_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(*c - '0');
    // Checking after each digit keeps the next multiplication from wrapping: with the larger
    // limit, 262144, value reaches at most 2621449.
    if (value > most) return false;
  }
  *count = value;
  return true;
}

}  // namespace

uint32_t DeliverySettings::BatchMs() {
  static const uint32_t ms = ParseBatchMs(std::getenv("ORTOLAN_DELIVERY_BATCH_MS"));
  return ms;
}

uint32_t DeliverySettings::ParseBatchMs(const char* text) {
  uint32_t ms = 0;
  return parseCount(text, kMaxBatchMs, &ms) ? ms : 0;
}

size_t DeliverySettings::StackBytes() {
  static const size_t bytes = ParseStackKib(std::getenv("ORTOLAN_DELIVERY_STACK_KIB"));
  return bytes;
}

size_t DeliverySettings::ParseStackKib(const char* text) {
  uint32_t kib = 0;
  // 63 gives the default, 64 gives 65536 bytes.
  if (!parseCount(text, kMaxStackKib, &kib) || kib < kMinStackKib) return os::hostThreadStackBytes();
  return static_cast<size_t>(kib) * 1024;
}

}  // namespace Ortolan
}  // namespace Pelvane
