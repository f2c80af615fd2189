#include "os/SystemInfo.h"

#include <time.h>
#include <unistd.h>

namespace os {

uint32_t currentThreadId() {
  // Not cached: a child forked without exec must not report its parent's id.
  return static_cast<uint32_t>(::gettid());
}

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t tickCountMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace os
