#include "os/posix/ProcessMutex.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace os {
namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free, "the markers are shared between processes");

constexpr uint32_t kReadyMarker = 0x52444D58u;  // any value but 0, the state of fresh memory

// Asked of the kernel each time: an id cached per thread would go stale in a
// child made by fork.
uint32_t callingThreadId() { return static_cast<uint32_t>(::gettid()); }

// The thread sanitizer's wrapper of the timed wait records only a plain
// success as an acquisition; record a take-over too.
void noteTakeOverByTimedWait(pthread_mutex_t* mutex) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
  __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock, 0);
#else
  (void)mutex;
#endif
}

// Waits up to `milliseconds` (> 0) on the monotonic clock. The system's
// timed wait takes a wall-clock deadline, which may jump; it is only a way
// to sleep, the monotonic clock decides when the time is up.
int timedLock(pthread_mutex_t* mutex, uint32_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) return ETIMEDOUT;
    timespec until{};
    ::clock_gettime(CLOCK_REALTIME, &until);
    const int64_t ns = static_cast<int64_t>(until.tv_nsec) + remaining;
    until.tv_sec += static_cast<time_t>(ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
    const int rc = ::pthread_mutex_timedlock(mutex, &until);
    if (rc == EOWNERDEAD) noteTakeOverByTimedWait(mutex);
    if (rc != ETIMEDOUT) return rc;
  }
}

}  // namespace

bool ProcessMutex::init() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(mNative), "system mutex does not fit");
  static_assert(alignof(pthread_mutex_t) <= 8, "system mutex needs a stricter alignment");
  if (isReady()) return false;
  pthread_mutexattr_t attr;
  if (::pthread_mutexattr_init(&attr) != 0) return false;
  const bool ok = ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                  ::pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(mNative), &attr) == 0;
  ::pthread_mutexattr_destroy(&attr);
  if (ok) mReady.store(kReadyMarker, std::memory_order_release);
  return ok;
}

bool ProcessMutex::isReady() const { return mReady.load(std::memory_order_acquire) == kReadyMarker; }

int32_t ProcessMutex::lock(uint32_t milliseconds) {
  if (!isReady()) return -2;
  auto* mutex = reinterpret_cast<pthread_mutex_t*>(mNative);
  int rc;
  if (milliseconds == kInfinite) {
    rc = ::pthread_mutex_lock(mutex);
  } else {
    rc = ::pthread_mutex_trylock(mutex);
    if (rc == EBUSY) rc = milliseconds == 0 ? ETIMEDOUT : timedLock(mutex, milliseconds);
  }
  if (rc == EOWNERDEAD) {
    // The holder died inside its critical section. What it guarded is plain
    // data that stays usable, so take the mutex over.
    rc = ::pthread_mutex_consistent(mutex);
    if (rc != 0) ::pthread_mutex_unlock(mutex);
  }
  if (rc == 0) {
    mOwner.store(callingThreadId(), std::memory_order_relaxed);
    return 0;
  }
  return rc == ETIMEDOUT ? -1 : -2;
}

bool ProcessMutex::unlock() {
  // The system mutex refuses a thread that does not hold it as well; asking
  // first keeps such calls away from it (and from sanitizers' complaints).
  if (!isReady() || mOwner.load(std::memory_order_relaxed) != callingThreadId()) return false;
  mOwner.store(0, std::memory_order_relaxed);
  if (::pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(mNative)) == 0) return true;
  // A stale owner id that happens to be ours: it is still held by another.
  return false;
}

}  // namespace os
