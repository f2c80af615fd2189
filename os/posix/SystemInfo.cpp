#include "os/SystemInfo.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "platform/common/ThreadLocal.h"

namespace os {

namespace {

// Trivially destructible, so it does not pin the plug-in against unloading.
ORTOLAN_THREAD_LOCAL uint32_t tThreadId = 0;

// The forking thread goes on in the child under an id of its own; no other
// thread comes along.
struct ForgetIdInChild {
  ForgetIdInChild() { ::pthread_atfork(nullptr, nullptr, [] { tThreadId = 0; }); }
} gForgetIdInChild;

}  // namespace

uint32_t currentThreadId() {
  if (tThreadId == 0) tThreadId = static_cast<uint32_t>(::gettid());
  return tThreadId;
}

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t tickCountMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

size_t hostThreadStackBytes() { return 1024 * 1024; }

int32_t outOfMemoryError() { return ENOMEM; }

int32_t threadStartError(int32_t libraryError) { return libraryError; }

}  // namespace os
