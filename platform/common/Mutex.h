#pragma once
// The standard and Boost mutexes, and their lock guards, as the thread-safety
// analysis sees them: Mutex<std::mutex>, Mutex<boost::mutex> and
// SharedMutex<std::shared_mutex> lock exactly as the type they hold, and
// MutexLock, UniqueMutexLock and SharedMutexLock hold them as
// std::lock_guard, std::unique_lock and std::shared_lock would. Everything is
// inline; under GCC the annotations are empty.

#include <mutex>
#include <shared_mutex>

#include "platform/common/ThreadAnnotations.h"

// The unique lock a condition variable of the native mutex waits with.
// Boost's is declared beside Mutex<boost::mutex> (BoostMutex.h).
template <class Native>
struct NativeUniqueLock {
  using type = std::unique_lock<Native>;
};

template <class Native>
class CAPABILITY("mutex") Mutex {
 public:
  // Constant-initialised where the native mutex is (std::mutex), so that
  // objects with static storage may lock it at any time.
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mNative.lock(); }
  void unlock() RELEASE() { mNative.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mNative.try_lock(); }

 private:
  template <class>
  friend class UniqueMutexLock;
  Native mNative;
};

template <class Native>
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mNative.lock(); }
  void unlock() RELEASE() { mNative.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mNative.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mNative.unlock_shared(); }

 private:
  Native mNative;
};

// Holds any of the locks above (or any type with lock() and unlock())
// exclusively for its scope.
template <class Lockable>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Lockable& mutex) ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
  ~MutexLock() RELEASE() { mMutex.unlock(); }

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Lockable& mMutex;
};

// Holds a SharedMutex shared for its scope.
template <class Native>
class SCOPED_CAPABILITY SharedMutexLock {
 public:
  explicit SharedMutexLock(SharedMutex<Native>& mutex) ACQUIRE_SHARED(mutex) : mMutex(mutex) {
    mMutex.lock_shared();
  }
  ~SharedMutexLock() RELEASE() { mMutex.unlock_shared(); }

  SharedMutexLock(const SharedMutexLock&) = delete;
  SharedMutexLock& operator=(const SharedMutexLock&) = delete;

 private:
  SharedMutex<Native>& mMutex;
};

// Holds a Mutex for its scope, may give it up and take it again, and lends
// its native unique lock to condition-variable waits: a wait gives the mutex
// up and takes it again before it returns, so to the analysis it stays held.
// A predicate that reads guarded members says so: [&]() REQUIRES(m) {...}.
template <class Native>
class SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex<Native>& mutex) ACQUIRE(mutex) : mLock(mutex.mNative) {}
  ~UniqueMutexLock() RELEASE() {}

  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void unlock() RELEASE() { mLock.unlock(); }
  void lock() ACQUIRE() { mLock.lock(); }
  bool owns_lock() const { return mLock.owns_lock(); }

  typename NativeUniqueLock<Native>::type& native() { return mLock; }

 private:
  typename NativeUniqueLock<Native>::type mLock;
};
