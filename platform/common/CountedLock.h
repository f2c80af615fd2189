#pragma once
// A scoped hold of a BoostMutex that the calling thread's HeldLocks count
// includes; native() serves condition-variable waits.

#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "platform/common/BoostMutex.h"
#include "platform/common/HeldLocks.h"
#include "platform/common/ThreadAnnotations.h"

class SCOPED_CAPABILITY CountedLock {
 public:
  explicit CountedLock(BoostMutex& mutex) ACQUIRE(mutex) : mLock(mutex) { HeldLocks::Acquired(); }
  ~CountedLock() RELEASE() {
    if (mLock.owns_lock()) HeldLocks::Released();
  }

  CountedLock(const CountedLock&) = delete;
  CountedLock& operator=(const CountedLock&) = delete;

  void unlock() RELEASE() {
    mLock.unlock();
    HeldLocks::Released();
  }
  // Takes the mutex again after unlock().
  void lock() ACQUIRE() {
    mLock.lock();
    HeldLocks::Acquired();
  }

  boost::unique_lock<boost::mutex>& native() { return mLock.native(); }

 private:
  UniqueMutexLock<boost::mutex> mLock;
};
