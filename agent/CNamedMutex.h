#pragma once
// A mutex of the whole machine, found by name: every process that creates
// the same name locks the same mutex. A name "Global\X" is the object "/X"
// on POSIX and stays as it is on Windows (see ObjectNames.h). A holder that
// died is taken over by the next lock().
// POSIX: not recursive, a second lock() by the holding thread fails with -2.
// Windows: recursive like the system's mutex; each lock() needs an unlock().
//
// Thread-safe: create() runs under mGuard; lock() and unlock() may run on
// other threads at the same time, and lock() waits without holding mGuard.
// The object must outlive those calls.

#include <atomic>
#include <cstdint>
#include <string>

#include "os/NamedRobustMutex.h"
#include "platform/common/Lock.h"

namespace Pelvane {
namespace Ortolan {

class CNamedMutex {
 public:
  // Wait value of lock() that never times out.
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  CNamedMutex();
  // Releases the mutex if the calling thread holds it, then closes it.
  ~CNamedMutex();

  CNamedMutex(const CNamedMutex&) = delete;
  CNamedMutex& operator=(const CNamedMutex&) = delete;

  // 1 when a mutex of that name existed and was opened, 0 when it was
  // created now, -1 when this object created one already or the system
  // refused.
  int32_t create(const std::string& name);
  bool isCreated();

  // 0 when acquired (also when taken over from a holder that died), -1 when
  // `milliseconds` passed first (kInfinite waits without limit), -2 when
  // nothing was created or the wait failed otherwise.
  int32_t lock(uint32_t milliseconds);
  // No effect unless created and held by the calling thread.
  void unlock();

 private:
  std::atomic<bool> mCreated;    // set once, under mGuard
  CLock mGuard;                  // serialises create()
  os::NamedRobustMutex mHandle;  // thread-safe itself; created under mGuard
};

// Releases a CNamedMutex at the end of a scope. It does not lock: lock()
// first, then set up the guard.
class CNamedMutexGuard {
 public:
  // `mutex` may be null; then nothing happens.
  explicit CNamedMutexGuard(CNamedMutex* mutex);
  ~CNamedMutexGuard();

  CNamedMutexGuard(const CNamedMutexGuard&) = delete;
  CNamedMutexGuard& operator=(const CNamedMutexGuard&) = delete;

 private:
  CNamedMutex* const mMutex;  // constant after construction
};

}  // namespace Ortolan
}  // namespace Pelvane
