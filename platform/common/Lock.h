#pragma once
// A non-recursive mutual-exclusion object. Take it through CAutoLock, so
// that no path can leave it held.

#include <boost/thread/mutex.hpp>

class CLock {
 public:
  CLock();
  ~CLock();

  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;

  // Blocks until the calling thread holds the lock. Not recursive: a thread
  // that takes it again while holding it deadlocks.
  void lock();
  // Releases the lock; only the holding thread may call it.
  void unlock();

 private:
  boost::mutex mMutex;
};
