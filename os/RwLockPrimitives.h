#pragma once
// The two locks a reader/writer lock of the core can stand on: the system's
// slim reader/writer lock, reached through functions looked up at run time
// in an already loaded system library (the C library; on Windows Kernel32),
// and a plain mutex (on Windows a critical section) for systems where any of
// those functions is missing. Each lives in storage allocated on its own,
// so that it never moves.
//
// Neither is recursive. Thread-safe: the look-up runs once per process and
// is safe against concurrent first use.

#include <memory>

namespace os {

struct SlimRwLock;  // defined by the backend
struct PlainMutex;  // defined by the backend

struct SlimRwLockDeleter {
  void operator()(SlimRwLock* lock) const;
};
struct PlainMutexDeleter {
  void operator()(PlainMutex* mutex) const;
};
using SlimRwLockPtr = std::unique_ptr<SlimRwLock, SlimRwLockDeleter>;
using PlainMutexPtr = std::unique_ptr<PlainMutex, PlainMutexDeleter>;

// True when every function of the slim lock was found (and no test forces
// them missing).
bool slimRwLockAvailable();

// A new slim lock, or null when slimRwLockAvailable() is false. Throws
// std::bad_alloc when its storage cannot be allocated and std::system_error
// when the system cannot set it up.
SlimRwLockPtr newSlimRwLock();
void lockShared(SlimRwLock& lock);
void unlockShared(SlimRwLock& lock);
void lockExclusive(SlimRwLock& lock);
void unlockExclusive(SlimRwLock& lock);

// A new plain mutex. Throws as newSlimRwLock().
PlainMutexPtr newPlainMutex();
void lock(PlainMutex& mutex);
void unlock(PlainMutex& mutex);

// For tests only: while `missing` is true, slimRwLockAvailable() reports the
// slim lock's functions missing, as on a system without them, so new locks
// take the fallback. Slim locks made earlier keep working.
void forceSlimRwLockMissingForTesting(bool missing);

}  // namespace os
