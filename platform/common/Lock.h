#pragma once
// A non-recursive mutual-exclusion object. Take it through CAutoLock, so
// that no path can leave it held.

#include <boost/thread/mutex.hpp>

#include "platform/common/ThreadAnnotations.h"

class CAPABILITY("mutex") CLock {
 public:
  CLock();
  ~CLock();

  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;

  // Blocks until the calling thread holds the lock. Not recursive: a thread
  // that takes it again while holding it deadlocks.
  void lock() ACQUIRE();
  // Releases the lock; only the holding thread may call it.
  void unlock() RELEASE();

 private:
  boost::mutex mMutex;
};
