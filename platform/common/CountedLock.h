#pragma once
// A scoped hold of a Mutex<boost::mutex> or Mutex<std::mutex> that the
// calling thread's HeldLocks count includes; native() serves
// condition-variable waits (boost::condition_variable's for the first,
// std::condition_variable's for the second).

#include <mutex>

#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "platform/common/BoostMutex.h"
#include "platform/common/HeldLocks.h"
#include "platform/common/ThreadAnnotations.h"

template <class Native>
class SCOPED_CAPABILITY CountedLock {
 public:
  explicit CountedLock(Mutex<Native>& mutex) ACQUIRE(mutex) : mLock(mutex) { HeldLocks::Acquired(); }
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

  typename NativeUniqueLock<Native>::type& native() { return mLock.native(); }

 private:
  UniqueMutexLock<Native> mLock;
};
