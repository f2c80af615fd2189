/*
 * Answers process, thread, tick and error queries, mostly from Win32 calls.
 */
#include "os/SystemInfo.h"

#include <windows.h>

namespace os {

uint32_t currentThreadId() { return static_cast<uint32_t>(::GetCurrentThreadId()); }

uint32_t currentProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

// Wraps to 0 after about 49.7 days.
uint32_t tickCountMs() { return static_cast<uint32_t>(::GetTickCount()); }

size_t hostThreadStackBytes() { return 0; }

int32_t outOfMemoryError() { return ERROR_NOT_ENOUGH_MEMORY; }

// The argument is unused: the last error counts, so call this straight after the failure.
int32_t threadStartError(int32_t) {
  const DWORD error = ::GetLastError();
  return error != ERROR_SUCCESS ? static_cast<int32_t>(error) : ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace os
