#pragma once
// Process and clock facts the core needs, kept behind one small interface so
// that another platform's backend can stand beside the POSIX one.

#include <cstdint>

namespace os {

// The operating system's id of the calling thread.
uint32_t currentThreadId();

// The operating system's id of the calling process; asked each time, so a
// child made by fork sees its own.
uint32_t currentProcessId();

// A monotonic millisecond tick count; wraps at 32 bits.
uint32_t tickCountMs();

}  // namespace os
