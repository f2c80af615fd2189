#pragma once
// Scope guard over a CLock: held from construction to destruction.

#include "platform/common/Lock.h"

class SCOPED_CAPABILITY CAutoLock {
 public:
  // Blocks until the calling thread holds *lock. lock must not be null and
  // must outlive this guard.
  explicit CAutoLock(CLock* lock) ACQUIRE(lock);
  // Releases the lock.
  ~CAutoLock() RELEASE();

  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CLock* const mLock;  // constant after construction
};
