#pragma once
// Process and clock facts the core needs, kept behind one small interface so
// that another platform's backend can stand beside the POSIX one.

#include <cstddef>
#include <cstdint>

namespace os {

// The operating system's id of the calling thread.
uint32_t currentThreadId();

// The operating system's id of the calling process; asked each time, so a
// child made by fork sees its own.
uint32_t currentProcessId();

// A monotonic millisecond tick count; wraps at 32 bits.
uint32_t tickCountMs();

// The stack reserve of a thread that runs a host's code, unless the host
// sets another: on Windows 0, the image's own default (what the host's other
// threads get, 1 MiB for an MSVC build); elsewhere 1 MiB, an eighth of the
// usual default, so that a thousand receivers fit a host's address space.
size_t hostThreadStackBytes();

// Records carry the system's own error numbers: errno values on POSIX
// systems, GetLastError() codes on Windows.

// "Not enough memory": ENOMEM, or ERROR_NOT_ENOUGH_MEMORY (8).
int32_t outOfMemoryError();

// Why a thread could not start, given the errno value the thread library
// reported. Called first thing after the failure: on Windows the library
// keeps only a generic errno value, so the calling thread's last error
// (CreateThread's) is taken, or ERROR_NOT_ENOUGH_MEMORY when none is set.
int32_t threadStartError(int32_t libraryError);

}  // namespace os
