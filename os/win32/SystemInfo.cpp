#include "os/SystemInfo.h"

#include <windows.h>

namespace os {

uint32_t currentThreadId() { return static_cast<uint32_t>(::GetCurrentThreadId()); }

uint32_t currentProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

uint32_t tickCountMs() { return static_cast<uint32_t>(::GetTickCount()); }

}  // namespace os
