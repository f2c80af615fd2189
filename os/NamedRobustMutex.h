#pragma once
// A machine-wide mutex found by name. Every process that creates the same
// name locks the same mutex; a holder that died is taken over by the next
// lock().
//
// POSIX: the lock byte of a NamedSharedBlock named "/X" that has no content,
// an open-file-description lock the kernel drops when its holder dies (see
// NamedSharedBlock for the protocol). Nothing is mapped, so an account that
// shrinks, fills or replaces the object cannot fault a process that uses it
// (a replaced one splits the lock between old and new users; only its owner
// or root may replace it).
// The name lives while some process has it created, and is readable and
// writable by every account. Not recursive: a holder's second lock() gets -2.
// The threads of one process take turns in front of the system's lock, which
// excludes only other descriptors. A child made by fork that locks an object
// it inherited locks as a process of its own: it holds nothing its parent
// held, and waits for its parent like any other process.
// Windows: the system's named mutex ("X", or "Global\X" machine-wide), with
// default security. Recursive, as the system's mutex is: a holder's second
// lock() succeeds and needs an unlock() of its own.
//
// Thread-safe: create() is serialised by mCreateGuard and publishes the
// system's mutex through mMutex, so lock() and unlock() may run on other
// threads at the same time. The object must outlive those calls.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/common/Mutex.h"

namespace os {

class NamedRobustMutex {
 public:
  // A wait for lock() without limit.
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  NamedRobustMutex();
  // Detaches; the caller must not hold the mutex.
  ~NamedRobustMutex();

  NamedRobustMutex(const NamedRobustMutex&) = delete;
  NamedRobustMutex& operator=(const NamedRobustMutex&) = delete;

  // 0 when the mutex was created now, 1 when it existed and was opened, -1
  // when this object created one already or the system refused (POSIX: see
  // NamedSharedBlock::open() for valid names).
  int32_t create(const std::string& name);
  bool isCreated() const;

  // 0 once held, -1 when `milliseconds` passed first (kInfinite waits
  // without limit), -2 when nothing was created or the system failed. A
  // holder that died leaves the mutex to the next lock(), which gets 0.
  int32_t lock(uint32_t milliseconds);
  // No effect when nothing was created or the caller does not hold it.
  void unlock();

 private:
  Mutex<std::mutex> mCreateGuard;
  // Each system's own (posix/, win32/): where the mutex lives.
  struct State;
  const std::unique_ptr<State> mState PT_GUARDED_BY(mCreateGuard);
  // The system's mutex (POSIX: mState itself, whose lock state guards
  // itself; Windows: its HANDLE); null until create() succeeds, then
  // constant.
  std::atomic<void*> mMutex;
};

}  // namespace os
