#pragma once
// A machine-wide mutex found by name. Every process that creates the same
// name locks the same mutex; a holder that died is taken over by the next
// lock().
//
// POSIX: a NamedSharedBlock that holds one ProcessMutex, named "/X". The name
// lives while some process has it created (see NamedSharedBlock for the
// protocol), and is readable and writable by every account. Not recursive.
// Windows: the system's named mutex ("X", or "Global\X" machine-wide), with
// default security. Recursive, as the system's mutex is: a holder's second
// lock() succeeds and needs an unlock() of its own.
//
// Thread-safe: create() is serialised by mCreateGuard and publishes the
// mutex through mMutex, so lock() and unlock() may run on other threads at
// the same time. The object must outlive those calls.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "os/NamedSharedBlock.h"
#include "os/ProcessMutex.h"
#include "platform/common/Mutex.h"

namespace os {

class NamedRobustMutex {
 public:
  NamedRobustMutex();
  // Detaches; the caller must not hold the mutex.
  ~NamedRobustMutex();

  NamedRobustMutex(const NamedRobustMutex&) = delete;
  NamedRobustMutex& operator=(const NamedRobustMutex&) = delete;

  // 0 when the mutex was created now, 1 when it existed and was opened, -1
  // when this object created one already or the system refused (see
  // NamedSharedBlock::open() for valid names).
  int32_t create(const std::string& name);
  bool isCreated() const;

  // As ProcessMutex::lock(); -2 when nothing was created. Windows: 0 also
  // for a mutex its holder abandoned.
  int32_t lock(uint32_t milliseconds);
  // No effect when nothing was created or the caller does not hold it.
  void unlock();

 private:
  Mutex<std::mutex> mCreateGuard;
#ifdef _WIN32
  std::atomic<void*> mHandle;  // the mutex's HANDLE; null until create() succeeds, then constant
#else
  NamedSharedBlock mBlock GUARDED_BY(mCreateGuard);
  std::atomic<ProcessMutex*> mMutex;  // null until create() succeeds; then constant
#endif
};

}  // namespace os
