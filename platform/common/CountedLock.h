#pragma once
// A scoped hold of a boost::mutex that the calling thread's HeldLocks count
// includes; native() serves condition-variable waits.

#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "platform/common/HeldLocks.h"

class CountedLock {
 public:
  explicit CountedLock(boost::mutex& mutex) : mLock(mutex) { HeldLocks::Acquired(); }
  ~CountedLock() {
    if (mLock.owns_lock()) HeldLocks::Released();
  }

  CountedLock(const CountedLock&) = delete;
  CountedLock& operator=(const CountedLock&) = delete;

  void unlock() {
    mLock.unlock();
    HeldLocks::Released();
  }
  // Takes the mutex again after unlock().
  void lock() {
    mLock.lock();
    HeldLocks::Acquired();
  }

  boost::unique_lock<boost::mutex>& native() { return mLock; }

 private:
  boost::unique_lock<boost::mutex> mLock;
};
