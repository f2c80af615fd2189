#pragma once
// Process and clock facts the core needs, kept behind one small interface so
// that another platform's backend can stand beside the POSIX one.

#include <cstdint>

namespace os {

// The operating system's id of the calling thread.
uint32_t currentThreadId();

// A monotonic millisecond tick count; wraps at 32 bits.
uint32_t tickCountMs();

}  // namespace os
