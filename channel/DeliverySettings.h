#pragma once
// The delivery threads' settings from the host's environment, read once per
// process (the module takes no files or registry): how long a thread may
// gather items before it delivers them, and its stack.

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"

namespace Pelvane {
namespace Ortolan {

class ORTOLAN_API DeliverySettings {
 public:
  // ORTOLAN_DELIVERY_BATCH_MS: a thread is woken at most once per this many
  // milliseconds; 0 (the default) wakes it at every item.
  static uint32_t BatchMs();
  // A decimal count of milliseconds up to kMaxBatchMs; anything else, or
  // none, is 0.
  static uint32_t ParseBatchMs(const char* text);
  static constexpr uint32_t kMaxBatchMs = 10000;

  // The delivery thread's stack: reserved, not committed (an idle thread
  // touches a few pages of it); the rest is room for the host's callback,
  // which may decode or mux there. By default os::hostThreadStackBytes();
  // ORTOLAN_DELIVERY_STACK_KIB sets another size.
  static size_t StackBytes();
  // A decimal count of KiB from kMinStackKib to kMaxStackKib in bytes;
  // anything else, or none, is the default.
  static size_t ParseStackKib(const char* text);
  static constexpr uint32_t kMinStackKib = 64;
  static constexpr uint32_t kMaxStackKib = 256 * 1024;
};

}  // namespace Ortolan
}  // namespace Pelvane
