#include "os/SystemInfo.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace os {

uint32_t currentThreadId() {
  // The tid never changes for a thread; ask the kernel once.
  thread_local const uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  return tid;
}

uint32_t tickCountMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace os
